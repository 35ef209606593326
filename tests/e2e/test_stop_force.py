"""A stop never hangs: a stop that waits says for whom, a second Ctrl-C
forces it (SIGKILL to every child left, each named, then the launcher ends
once they have ended) while another SIGTERM or SIGHUP only joins it, and a
database that is still starting keeps its SIGTERM for as long as its start
takes. As root and as an unprivileged user."""

import itertools
import os
import signal
import unittest

from harness import (ALL_ENDED, E2ETest, NOTICE, TERMINATING, died, header, process_state, until_wait, using_port)
from stop_support import forcing, still_waiting

NOBODY = 65534
USERS = (None, NOBODY)
PORT = 8080

# (name, the scripts of the children that outlive their SIGTERM)
OUTLIVING = [
    ("the web server", {"webserver": ("ignore-term", "wait-term", "mark term taken")}),
    ("the event system and the web server", {
        "eventsystem": ("ignore-term", "wait-term", "mark term taken"),
        "webserver": ("ignore-term", "wait-term", "mark term taken"),
    }),
]
ROLE_NAME = {"mysqld": "MySQL", "eventsystem": "EventSystem", "webserver": "WebServer"}
ORDER = ("mysqld", "eventsystem", "webserver")


def gone(pid):
    return process_state(pid) is None


class StopTest(E2ETest):

    def make_root_for(self, user):
        """A root that the user owns, on a port the user may bind."""
        root = self.make_root()
        root.write("lib/launcher.ini", b"webPort=%d\n" % PORT)
        if user is not None:
            for directory, subdirectories, files in os.walk(root.path):
                for name in [directory] + [os.path.join(directory, f) for f in files]:
                    os.chown(name, user, user)
        return root

    def prefix(self, user):
        return (NOTICE if user is not None else b"") + using_port(PORT)

    def start_supervised(self, user, scenarios):
        root = self.make_root_for(user)
        for role, lines in scenarios.items():
            root.scenario(role, *lines)
        launcher = self.launch(root, user=user)
        launcher.wait_for(b"/\n\n")
        records = {role: root.wait_record(role, launcher=launcher) for role in ORDER}
        return root, launcher, records

    def assertKilled(self, record, signals=(signal.SIGTERM,)):
        """Ended by the forced stop: gone, without an end of its own, after
        exactly these signals that it could see."""
        self.assertTrue(gone(record.pid), "a forced stop leaves nothing running: %r" % record)
        record.refresh()
        self.assertIsNone(record.exit, record)
        self.assertEqual(record.signals, list(signals), record)


class StopThatWaits(StopTest):

    def test_says_for_whom_and_a_second_request_forces(self):
        for user in USERS:
            for name, scenarios in OUTLIVING:
                with self.subTest(user=user, outliving=name):
                    self.says_for_whom_and_forces(user, scenarios)

    def says_for_whom_and_forces(self, user, scenarios):
        root, launcher, records = self.start_supervised(user, scenarios)
        start = len(launcher.out)
        launcher.signal(signal.SIGINT)
        launcher.wait_for(TERMINATING, start=start)
        outliving = [role for role in ORDER if role in scenarios]
        ending = [role for role in ORDER if role not in scenarios]
        for role in outliving:
            root.wait_mark(records[role], "term taken", launcher=launcher)
        for role in ending:
            launcher.wait_for(died(ROLE_NAME[role], 0), start=start)
        # After a few seconds the stop names, in start order, each child it
        # still waits for.
        waiting = still_waiting(*[(ROLE_NAME[role], records[role].pid) for role in outliving])
        at = launcher.wait_for(waiting, start=start)
        self.assertIsNone(launcher.proc.poll(), "the stop ended while children ran")
        for role in outliving:
            self.assertIn(process_state(records[role].pid), ("S", "R"))
            self.assertOneTerm(records[role])

        launcher.signal(signal.SIGINT)
        self.assertEqual(launcher.wait_exit(), 0)
        tail = bytes(launcher.out[at:])
        kills = b"".join(forcing(ROLE_NAME[role], records[role].pid) for role in outliving)
        self.assertEqual(tail[:len(kills)], kills, "each child left named, in start order")
        # Their ends come as each is collected, then the run's last line.
        self.assertIn(tail[len(kills):], [b"".join(died(ROLE_NAME[role], 0) for role in order) + ALL_ENDED
                                          for order in itertools.permutations(outliving)])
        self.assertEqual(launcher.out.count(waiting), 1, "the stop says for whom once")
        for role in outliving:
            self.assertKilled(records[role])
        for role in ending:
            self.assertEqual(records[role].refresh().exit, 0, records[role])
            self.assertOneTerm(records[role])

    def test_the_notice_comes_once_while_the_stop_goes_on(self):
        # A child that outlives its SIGTERM and goes on writing: the notice
        # comes once, its output is relayed around it, and nothing is forced
        # without a second request.
        root, launcher, records = self.start_supervised(None, {
            "webserver": ("ignore-term", "wait-term", "wait-file sync/more", "stderr more\\n",
                          "wait-file sync/end", "exit 0")})
        webserver = records["webserver"]
        start = len(launcher.out)
        launcher.signal(signal.SIGTERM)
        waiting = still_waiting(("WebServer", webserver.pid))
        launcher.wait_for(waiting, start=start)
        root.go("more")
        launcher.wait_for(header("WebServer") + b"more\n", start=start)
        root.go("end")
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertEqual(launcher.out.count(waiting), 1)
        self.assertTrue(launcher.out.endswith(header("WebServer") + b"more\n" + died("WebServer", 0) + ALL_ENDED),
                        bytes(launcher.out[start:]))
        self.assertNotIn(b"Forcing the stop", bytes(launcher.out))
        self.assertEqual(webserver.refresh().exit, 0, webserver)
        self.assertOneTerm(webserver)


class DatabaseStillStarting(StopTest):
    """A stop that lands while the database is still starting: its SIGTERM
    waits for the pid file however long that takes, the stop says so, and a
    second Ctrl-C kills the server instead."""

    def start_until_wait(self, user, mysqld):
        root = self.make_root_for(user)
        root.scenario("mysqld", *mysqld)
        launcher = self.launch(root, user=user)
        reached = self.prefix(user) + until_wait()
        launcher.wait_for(reached)
        database = root.wait_record("mysqld", launcher=launcher)
        launcher.signal(signal.SIGTERM)
        launcher.wait_for(TERMINATING, start=len(reached))
        return root, launcher, database, reached

    def test_its_sigterm_waits_as_long_as_its_start_takes(self):
        for user in USERS:
            with self.subTest(user=user):
                root, launcher, database, reached = self.start_until_wait(
                    user, ("wait-file sync/ready", "pidfile", "wait-term"))
                held = still_waiting(("MySQL", database.pid, True))
                launcher.wait_for(held, start=len(reached))
                self.assertIsNone(launcher.proc.poll())
                self.assertNoSignal(database)
                # Well past the time the hold once gave up after.
                launcher.settle(1.0)
                self.assertNoSignal(database)
                root.go("ready")
                self.assertEqual(launcher.wait_exit(), 0)
                self.assertBytes(launcher.out, reached + TERMINATING + held + died("MySQL", 0) + ALL_ENDED)
                root.wait_exit_record(database)
                self.assertOneTerm(database)
                with open(database.path, "rb") as f:
                    lines = f.read().splitlines()
                self.assertLess(lines.index(b"mark pidfile"), lines.index(b"signal 15"), database)

    def test_a_second_sigterm_or_sighup_joins_and_the_server_shuts_down_by_itself(self):
        # What a service manager's stop followed by another does: the held
        # SIGTERM still waits for the server, nothing is killed.
        for second in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(second=second.name):
                root, launcher, database, reached = self.start_until_wait(
                    None, ("wait-file sync/ready", "pidfile", "wait-term"))
                launcher.signal(second)
                launcher.wait_signals_taken(second)
                launcher.settle(0.2)
                self.assertIsNone(launcher.proc.poll(), "the second request ended the stop")
                self.assertNoSignal(database)
                root.go("ready")
                self.assertEqual(launcher.wait_exit(), 0)
                tail = bytes(launcher.out[len(reached):])
                held = still_waiting(("MySQL", database.pid, True))
                # The notice comes only if the start took long enough.
                self.assertIn(tail, [TERMINATING + notice + died("MySQL", 0) + ALL_ENDED for notice in (b"", held)])
                root.wait_exit_record(database)
                self.assertOneTerm(database)
                self.assertEqual(database.refresh().exit, 0, database)

    def test_a_second_request_kills_a_server_that_never_gets_ready(self):
        # Both before the stop has said why it waits and after.
        for user in USERS:
            for after_notice in (False, True):
                with self.subTest(user=user, after_notice=after_notice):
                    root, launcher, database, reached = self.start_until_wait(user, ("wait-term",))
                    held = still_waiting(("MySQL", database.pid, True))
                    if after_notice:
                        launcher.wait_for(held, start=len(reached))
                    launcher.signal(signal.SIGINT)
                    self.assertEqual(launcher.wait_exit(), 0)
                    notice = held if after_notice else b""
                    self.assertBytes(launcher.out, reached + TERMINATING + notice + forcing("MySQL", database.pid) +
                                     died("MySQL", 0) + ALL_ENDED)
                    # A SIGTERM now would have been lost: it never got one.
                    self.assertKilled(database, signals=())
                    self.assertEqual(root.records("eventsystem"), [], "nothing started after the request")


if __name__ == "__main__":
    unittest.main()
