"""SIGINT and SIGTERM, once and twice, wherever they land."""

import signal
import unittest

from harness import (E2ETest, PROMPT_END, TERMINATING, full_start, status, until_wait, using_port)


class SignalsDuringSupervision(E2ETest):

    def test_one_message_one_sigterm_each(self):
        # (signal, how many times it is sent at once)
        for number, times in ((signal.SIGINT, 1), (signal.SIGINT, 2), (signal.SIGTERM, 2)):
            with self.subTest(signal=number.name, times=times):
                root = self.make_root()
                launcher = self.launch(root)
                launcher.wait_for(b"/\n\n")
                records = [root.wait_record(role, launcher=launcher) for role in ("mysqld", "eventsystem", "webserver")]
                for _ in range(times):
                    launcher.signal(number)
                self.assertEqual(launcher.wait_exit(), 0)
                # No "All processes terminated.": the launcher does not wait for the children.
                self.assertBytes(launcher.out, full_start(80) + TERMINATING)
                for record in records:
                    root.wait_exit_record(record)
                    self.assertOneTerm(record)


class LostConsole(E2ETest):

    def test_closed_output_takes_the_children_down(self):
        # An operator's console or log pipe that goes away must not leave the
        # database running without its launcher.
        root = self.make_root()
        root.scenario("webserver", "wait-file sync/talk", "stderr hello\\n")
        launcher = self.launch(root)
        launcher.wait_for(b"/\n\n")
        records = [root.wait_record(role, launcher=launcher) for role in ("mysqld", "eventsystem", "webserver")]
        launcher.proc.stdout.close()
        root.go("talk")
        self.assertEqual(launcher.proc.wait(PROMPT_END + 1), 0)
        for record in records:
            root.wait_exit_record(record)
            self.assertOneTerm(record)


class SignalsDuringStartUp(E2ETest):
    """A signal cuts every pause of the start-up short; the bound only tells
    a prompt end from a pause that sleeps on (2.5 s) or a hang."""

    def test_during_readiness_wait(self):
        # A database that is still starting would lose a SIGTERM, so it gets
        # its SIGTERM only once its pid file is there; the launcher then ends.
        root = self.make_root()
        root.scenario("mysqld", "wait-file sync/ready", "pidfile", "wait-term")
        launcher = self.launch(root)
        launcher.wait_for(until_wait())
        mysqld = root.wait_record("mysqld", launcher=launcher)
        launcher.signal(signal.SIGTERM)
        launcher.wait_for(TERMINATING)
        self.assertIsNone(launcher.proc.poll(), "ended before the database had its SIGTERM")
        self.assertNoSignal(mysqld)
        root.go("ready")
        self.assertEqual(launcher.wait_exit(PROMPT_END), 0)
        self.assertBytes(launcher.out, using_port(80) + until_wait() + TERMINATING)
        root.wait_exit_record(mysqld)
        self.assertOneTerm(mysqld)
        with open(mysqld.path, "rb") as f:
            lines = f.read().splitlines()
        self.assertLess(lines.index(b"mark pidfile"), lines.index(b"signal 15"), mysqld)

    def test_database_that_never_gets_ready(self):
        # The hold is bounded: the database gets its one SIGTERM after a few
        # seconds all the same, and nothing harder.
        root = self.make_root()
        root.scenario("mysqld", "wait-term")
        launcher = self.launch(root)
        launcher.wait_for(until_wait())
        mysqld = root.wait_record("mysqld", launcher=launcher)
        launcher.signal(signal.SIGINT)
        self.assertEqual(launcher.wait_exit(10), 0)
        self.assertBytes(launcher.out, using_port(80) + until_wait() + TERMINATING)
        root.wait_exit_record(mysqld)
        self.assertOneTerm(mysqld)

    def test_during_database_pause(self):
        root = self.make_root()
        launcher = self.launch(root)
        mysqld = root.wait_record("mysqld", launcher=launcher)
        root.wait_mark(mysqld, "pidfile", launcher=launcher)
        launcher.signal(signal.SIGINT)
        self.assertEqual(launcher.wait_exit(PROMPT_END), 0)
        self.assertBytes(launcher.out, using_port(80) + until_wait() + TERMINATING)
        root.wait_exit_record(mysqld)
        self.assertOneTerm(mysqld)

    def test_during_event_system_pause(self):
        root = self.make_root()
        launcher = self.launch(root)
        started = status(b"Starting EventSystem...\n") + status(b"Started EventSystem...\n")
        launcher.wait_for(started)
        root.wait_record("eventsystem", launcher=launcher)
        launcher.signal(signal.SIGTERM)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(PROMPT_END), 0)
        self.assertBytes(launcher.out, using_port(80) + until_wait() + started + TERMINATING)
        for role in ("mysqld", "eventsystem"):
            record = root.wait_record(role, launcher=launcher)
            root.wait_exit_record(record)
            self.assertOneTerm(record)
        self.assertEqual(root.records("webserver"), [])


if __name__ == "__main__":
    unittest.main()
