"""--on-crash: what a child that ends while the installation runs leads to."""

import os
import signal
import unittest

from claim_support import NOBODY, notice, prepare_for
from harness import (ALL_ENDED, ERROR, NAMES, RESTARTING, ROLES, STATUS, TERMINATING, E2ETest, died, error,
                     full_start, loopback_listing, status)

GAVE_UP = 7
CRASHED = 6
PORT = 8090


def no_database_log(root):
    """The line after "Mysql has died" when the fake server wrote no log."""
    return error(b"The database's log " + os.path.realpath(root.path).encode() +
                 b"/tmp/db.log cannot be read: No such file or directory\n")


def crashed(name, how):
    return error(b'[ERROR] "%s" crashed: %s\n' % (name.encode(), how.encode()))


def restarting_in(seconds, crash):
    return status(b"Restarting the installation in %d s (crash %d within 10 minutes)...\n" % (seconds, crash))


AFTER_CRASH = status(b"Restarting the installation after the crash...\n")
STOPPING_ON_CRASH = error(b"[ERROR] Stopping the installation (--on-crash=exit)\n")
START_AFTER_CRASH_FAILED = error(b"[ERROR] The start after the crash failed\n")


def gave_up(crashes):
    return error(b"[ERROR] %d crashes within 10 minutes: giving up, stopping the installation\n" % crashes)


def environment_of(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        return dict(entry.split(b"=", 1) for entry in f.read().split(b"\0") if b"=" in entry)


class CrashPolicy(E2ETest):

    def start(self, root, policy, user=None, extra=()):
        prepare_for(root, user, PORT)
        argv = [root.file("bin/zarvo")] + (["--on-crash=" + policy] if policy else []) + list(extra)
        launcher = self.launch(root, argv=argv, user=user)
        launcher.wait_for(loopback_listing(PORT))
        return launcher

    def wait_image(self, launcher, number, start=0):
        """The end of the number-th full start in the output."""
        return launcher.wait_for(loopback_listing(PORT), start=start, count=number)

    def crash_webserver(self, root, instance):
        root.scenario("webserver", "wait-file sync/crash%d" % instance, "exit 5", instance=instance)

    def test_restart_after_each_crash_until_it_gives_up(self):
        """The delay doubles from 1 s, the history survives every new image, the
        fifth crash gives up with the stop that waits; as root and as another user."""
        for user in (None, NOBODY):
            with self.subTest(user=user):
                root = self.make_root()
                for instance in range(1, 6):
                    self.crash_webserver(root, instance)
                launcher = self.start(root, "restart", user)
                offset = self.wait_image(launcher, 1)
                for crash, delay in zip(range(1, 5), (1, 2, 4, 8)):
                    root.go("crash%d" % crash)
                    expected = (died("WebServer", 5) + crashed("WebServer", "exit status 5")
                                + restarting_in(delay, crash) + AFTER_CRASH + TERMINATING)
                    end = launcher.wait_for(expected, start=offset)
                    self.assertBytes(launcher.out[offset:end], expected, "crash %d" % crash)
                    offset = self.wait_image(launcher, crash + 1)
                    # The same process, its arguments unchanged; the history is in its
                    # own environment, and no child gets it.
                    self.assertEqual(launcher.cmdline(),
                                     [root.file("bin/zarvo").encode(), b"--on-crash=restart"])
                    state = environment_of(launcher.pid).get(b"ZARVO_RUN_STATE", b"")
                    self.assertEqual(state.split(b",")[1:3], [b"%d" % launcher.pid, b"%d" % crash], state)
                    second = root.wait_record("webserver", instance=crash + 1, launcher=launcher)
                    self.assertEqual(second.ppid, launcher.pid)
                    self.assertNotIn(b"ZARVO_RUN_STATE", environment_of(second.pid))
                root.go("crash5")
                self.assertEqual(launcher.wait_exit(), GAVE_UP)
                tail = bytes(launcher.out[offset:])
                head = died("WebServer", 5) + crashed("WebServer", "exit status 5") + gave_up(5)
                self.assertBytes(tail[:len(head)], head, "the give-up")
                self.assertStopped(tail[len(head):], b"", "MySQL", "EventSystem", what="the stop after giving up")
                self.assertNotIn(b"Restarting", tail)

    def test_a_signal_is_named(self):
        root = self.make_root()
        root.scenario("mysqld", "pidfile", "wait-file sync/crash1", "kill-self 9", instance=1)
        launcher = self.start(root, "restart")
        offset = self.wait_image(launcher, 1)
        root.go("crash1")
        expected = died("MySQL", 0) + crashed("MySQL", "killed by SIGKILL") + restarting_in(1, 1)
        end = launcher.wait_for(expected, start=offset)
        self.assertBytes(launcher.out[offset:end], expected)
        offset = self.wait_image(launcher, 2)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertStopped(launcher.out[offset:], b"", *NAMES, what="the stop of the new image")

    def test_exit_stops_and_ends_with_its_status(self):
        root = self.make_root()
        root.scenario("eventsystem", "wait-file sync/crash", "kill-self 6")
        launcher = self.start(root, "exit")
        offset = self.wait_image(launcher, 1)
        root.go("crash")
        self.assertEqual(launcher.wait_exit(), CRASHED)
        tail = bytes(launcher.out[offset:])
        head = died("EventSystem", 0) + crashed("EventSystem", "killed by SIGABRT") + STOPPING_ON_CRASH
        self.assertBytes(tail[:len(head)], head)
        self.assertStopped(tail[len(head):], b"", "MySQL", "WebServer", what="the stop that waits")

    def test_report_is_as_without_the_option(self):
        outputs = []
        for policy in (None, "report"):
            with self.subTest(policy=policy):
                root = self.make_root()
                self.crash_webserver(root, 1)
                launcher = self.start(root, policy)
                offset = self.wait_image(launcher, 1)
                root.go("crash1")
                launcher.wait_for(died("WebServer", 5), start=offset)
                mysqld = root.wait_record("mysqld", launcher=launcher)
                launcher.signal(signal.SIGTERM)
                self.assertEqual(launcher.wait_exit(), 0)
                self.assertStopped(launcher.out, full_start(PORT) + died("WebServer", 5), "MySQL", "EventSystem")
                self.assertEqual(mysqld.refresh().signals, [signal.SIGTERM], "the others ran on")
                outputs.append(bytes(launcher.out))
        self.assertIn(outputs[1], [full_start(PORT) + died("WebServer", 5) + TERMINATING + a + b + ALL_ENDED
                                   for a, b in ((died("MySQL", 0), died("EventSystem", 0)),
                                                (died("EventSystem", 0), died("MySQL", 0)))])

    def test_ends_outside_the_running_phase_are_no_crash(self):
        """A child that ends while the run starts, stops or restarts is not a crash
        under any policy that would act on one."""
        for policy in ("restart", "exit"):
            with self.subTest(policy=policy, phase="starting"):
                # A failed first start ends as it does without the option.
                root = self.make_root()
                prepare_for(root, None, PORT)
                root.scenario("mysqld", "exit 1")
                launcher = self.launch(root, argv=[root.file("bin/zarvo"), "--on-crash=" + policy])
                self.assertEqual(launcher.wait_exit(), 2)
                self.assertNotIn(b"crash", bytes(launcher.out))
                self.assertIn(error(b"Mysql has died [1]\n"), bytes(launcher.out))
            with self.subTest(policy=policy, phase="stopping"):
                root = self.make_root()
                root.scenario("webserver", "term-exit 3")
                launcher = self.start(root, policy)
                root.wait_mark(root.wait_record("webserver", launcher=launcher), "idle", launcher=launcher)
                launcher.signal(signal.SIGTERM)
                self.assertEqual(launcher.wait_exit(), 0)
                self.assertStopped(launcher.out, full_start(PORT), "MySQL", "EventSystem", ("WebServer", 3))
            with self.subTest(policy=policy, phase="restarting"):
                root = self.make_root()
                root.scenario("eventsystem", "wait-file sync/restart", "stdout-hex 19", instance=1)
                root.scenario("webserver", "term-exit 3", instance=1)
                launcher = self.start(root, policy)
                root.wait_mark(root.wait_record("webserver", launcher=launcher), "idle", launcher=launcher)
                root.go("restart")
                offset = self.wait_image(launcher, 2)
                self.assertNotIn(b"crash", bytes(launcher.out))
                self.assertIn(died("WebServer", 3), bytes(launcher.out))
                launcher.signal(signal.SIGTERM)
                self.assertEqual(launcher.wait_exit(), 0)

    def test_a_failed_start_after_a_crash_restart_is_another_crash(self):
        root = self.make_root()
        self.crash_webserver(root, 1)
        root.scenario("mysqld", "exit 1", instance=2)
        launcher = self.start(root, "restart")
        offset = self.wait_image(launcher, 1)
        root.go("crash1")
        launcher.wait_for(AFTER_CRASH, start=offset)
        expected = (error(b"Mysql has died [1]\n") + no_database_log(root) + TERMINATING + START_AFTER_CRASH_FAILED
                    + restarting_in(2, 2))
        end = launcher.wait_for(expected, start=offset)
        self.assertIn(expected, bytes(launcher.out[offset:end]))
        offset = self.wait_image(launcher, 2)
        root.wait_record("mysqld", instance=3, launcher=launcher)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertStopped(launcher.out[offset:], b"", *NAMES, what="the third image's stop")

    def crash_into_a_long_delay(self, root, launcher):
        """Three crashes: the third one's delay is 4 s, and the run waits in it."""
        offset = self.wait_image(launcher, 1)
        for crash in (1, 2):
            root.go("crash%d" % crash)
            offset = self.wait_image(launcher, crash + 1)
        root.go("crash3")
        return launcher.wait_for(restarting_in(4, 3), start=offset)

    def test_a_request_during_the_delay_stops_at_once(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number):
                root = self.make_root()
                for instance in (1, 2, 3):
                    self.crash_webserver(root, instance)
                launcher = self.start(root, "restart")
                offset = self.crash_into_a_long_delay(root, launcher)
                launcher.signal(number)
                self.assertEqual(launcher.wait_exit(), 0)
                self.assertStopped(launcher.out[offset:], b"", "MySQL", "EventSystem", what="the stop in the delay")
                self.assertEqual(len(root.records("mysqld")), 3, "no fourth image")

    def test_a_request_during_the_delay_after_a_failed_start_stops_at_once(self):
        """No child is left while this delay runs: the wait is the launcher's own."""
        root = self.make_root()
        for instance in (1, 2):
            self.crash_webserver(root, instance)
        root.scenario("mysqld", "exit 1", instance=3)
        launcher = self.start(root, "restart")
        offset = self.wait_image(launcher, 1)
        root.go("crash1")
        offset = self.wait_image(launcher, 2)
        root.go("crash2")
        expected = (error(b"Mysql has died [1]\n") + no_database_log(root) + TERMINATING + START_AFTER_CRASH_FAILED
                    + restarting_in(4, 3))
        end = launcher.wait_for(expected, start=offset)
        root.wait_exit_record(root.wait_record("mysqld", instance=3, launcher=launcher))
        launcher.signal(signal.SIGINT)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertNotIn(AFTER_CRASH, bytes(launcher.out[end:]))
        self.assertEqual(len(root.records("mysqld")), 3, "no fourth image")

    def test_a_restart_request_during_the_delay_restarts_at_once(self):
        root = self.make_root()
        for instance in (1, 2, 3):
            self.crash_webserver(root, instance)
        root.scenario("eventsystem", "wait-file sync/restart", "stdout-hex 19", instance=3)
        launcher = self.start(root, "restart")
        offset = self.crash_into_a_long_delay(root, launcher)
        root.go("restart")
        end = self.wait_image(launcher, 4)
        middle = bytes(launcher.out[offset:end])
        self.assertTrue(middle.startswith(RESTARTING + TERMINATING), middle)
        self.assertNotIn(AFTER_CRASH, middle)
        # The request was counted as one: the history says so in the new image.
        state = environment_of(launcher.pid)[b"ZARVO_RUN_STATE"].split(b",")
        self.assertEqual((state[6], state[7], state[8]), (b"1", b"2", b"1"), state)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
