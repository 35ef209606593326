"""SIGINT, SIGTERM and SIGHUP, once and twice, wherever they land."""

import os
import signal
import subprocess
import unittest

from harness import (ALL_ENDED, DEFAULT_TIMEOUT, E2ETest, NAME_OF, PROMPT_END, ROLES, TERMINATING, died, full_start,
                     process_state, show, status, until_wait, using_port)
from stop_support import forcing

UNTIL_WAIT = using_port(80) + until_wait()
EVENT_SYSTEM_STARTED = UNTIL_WAIT + status(b"Starting EventSystem...\n") + status(b"Started EventSystem...\n")

# The bounds only tell a prompt end from a pause that sleeps on (2.5 s) or a
# hang.
PROMPT, HANG = PROMPT_END, DEFAULT_TIMEOUT


def scripts(**lines_by_role):
    def prepare(root):
        for role, lines in lines_by_role.items():
            root.scenario(role, *lines)
    return prepare


def pid_file_that_stays(root):
    """A regular pid file that the launcher cannot remove before the spawn
    (immutable, which holds even for root): its first readiness test passes,
    so once "Waiting for MySQL startup..." is out the launcher sits in the
    pause that follows it."""
    root.write("lib/zarvo_db.pid", b"")
    path = root.file("lib/zarvo_db.pid")
    if subprocess.run(["chattr", "+i", path], stderr=subprocess.DEVNULL).returncode != 0:
        raise unittest.SkipTest("the file system of %s has no immutable files" % root.path)
    root.test.addCleanup(subprocess.run, ["chattr", "-i", path])


# name,
# how the root is prepared (the children's scripts),
# where the signal lands: the output that is there by then (expected as it is),
#   and the children whose records must be there too,
# the signal and how often it is sent at once,
# the children that were started: each gets exactly one SIGTERM (the others
#   never start), and each end is reported before "All processes terminated.",
# how long the end may take,
# the sync file that keeps the database from its pid file (None: not held).
CASES = [
    ("supervision, SIGINT", scripts(),
     (full_start(80), ROLES), (signal.SIGINT, 1),
     ROLES, HANG, None),
    ("supervision, SIGHUP", scripts(),
     (full_start(80), ROLES), (signal.SIGHUP, 1),
     ROLES, HANG, None),
    # The second signal may come while the children end: then the stop is
    # forced, each child left named and killed after its one SIGTERM.
    ("supervision, SIGINT twice", scripts(),
     (full_start(80), ROLES), (signal.SIGINT, 2),
     ROLES, HANG, None),
    ("supervision, SIGTERM twice", scripts(),
     (full_start(80), ROLES), (signal.SIGTERM, 2),
     ROLES, HANG, None),
    # A database that is still starting would lose a SIGTERM, so it gets its
    # SIGTERM only once its pid file is there; the launcher then ends.
    ("readiness wait", scripts(mysqld=["wait-file sync/ready", "pidfile", "wait-term"]),
     (UNTIL_WAIT, ("mysqld",)), (signal.SIGTERM, 1),
     ("mysqld",), PROMPT, "ready"),
    # The 2.5 s pause after the pid file: the bound tells a pause cut short
    # from one that sleeps on.
    ("pause after the database's pid file", pid_file_that_stays,
     (UNTIL_WAIT, ("mysqld",)), (signal.SIGINT, 1),
     ("mysqld",), PROMPT, None),
    # The 0.5 s pause is shorter than any bound: here the end is checked, and
    # that the web server never starts, neither while the launcher waits for
    # the others nor when a second signal ends that wait.
    ("pause after the event system's start", scripts(),
     (EVENT_SYSTEM_STARTED, ("mysqld", "eventsystem")), (signal.SIGTERM, 1),
     ("mysqld", "eventsystem"), PROMPT, None),
    ("pause after the event system's start, twice", scripts(),
     (EVENT_SYSTEM_STARTED, ("mysqld", "eventsystem")), (signal.SIGTERM, 2),
     ("mysqld", "eventsystem"), PROMPT, None),
]


class Signals(E2ETest):
    """One message, one SIGTERM for each child that was started, nothing
    started after the signal, and the launcher ends once the children have;
    every pause of the start-up is cut short."""

    def test_signals_wherever_they_land(self):
        for name, prepare, (reached, reached_by), (number, times), terminated, bound, held in CASES:
            with self.subTest(name):
                root = self.make_root()
                prepare(root)
                launcher = self.launch(root)
                launcher.wait_for(reached)
                records = {role: root.wait_record(role, launcher=launcher) for role in reached_by}
                self.assertBytes(launcher.out, reached, "output when the signal is sent")
                for _ in range(times):
                    launcher.signal(number)
                if held:
                    launcher.wait_for(TERMINATING, start=len(reached))
                    self.assertIsNone(launcher.proc.poll(), "ended before the database had its SIGTERM")
                    self.assertNoSignal(records["mysqld"])
                    root.go(held)
                self.assertEqual(launcher.wait_exit(bound), 0)
                names = [NAME_OF[role] for role in terminated]
                if times == 1:
                    self.assertStopped(launcher.out, reached, *names)
                    forced = set()
                else:
                    pids = {NAME_OF[role]: root.wait_record(role, launcher=launcher).pid for role in terminated}
                    forced = self.assertStoppedOrForced(launcher.out, reached, pids)
                for role in ROLES:
                    if role not in terminated:
                        self.assertEqual(root.records(role), [], "%s started after the signal" % role)
                        continue
                    record = root.wait_record(role, launcher=launcher)
                    self.assertIsNone(process_state(record.pid), "%s outlived the launcher" % role)
                    if NAME_OF[role] not in forced:
                        root.wait_exit_record(record)
                        self.assertOneTerm(record)
                    else:
                        # Its one SIGTERM went first, but a SIGKILL right
                        # behind it may end the child before it could see it.
                        self.assertIn(record.refresh().signals, ([signal.SIGTERM], []), record)
                if held:
                    with open(records["mysqld"].path, "rb") as f:
                        lines = f.read().splitlines()
                    self.assertLess(lines.index(b"mark pidfile"), lines.index(b"signal 15"), records["mysqld"])


    def assertStoppedOrForced(self, got, before, pids):
        """`before`, the stop's message, then each child's end once and "All
        processes terminated."; the second request may have forced the stop
        first, naming each child it killed (at most once, before its end).
        Returns the names of the children it killed."""
        got = bytes(got)
        self.assertBytes(got[:len(before) + len(TERMINATING)], before + TERMINATING)
        rest = got[len(before) + len(TERMINATING):]
        lines = {died(name, 0): ("end", name) for name in pids}
        lines.update({forcing(name, pid): ("kill", name) for name, pid in pids.items()})
        seen = []
        while rest and not rest.startswith(ALL_ENDED):
            line = next((line for line in lines if rest.startswith(line)), None)
            if line is None or lines[line] in seen or (lines[line][0] == "kill" and ("end", lines[line][1]) in seen):
                self.fail("after the stop's message expected the ends of %r, each once, a kill before its end: %s"
                          % (sorted(pids), show(got[len(before):])))
            seen.append(lines[line])
            rest = rest[len(line):]
        self.assertBytes(rest, ALL_ENDED, "after every end was reported")
        self.assertEqual({name for kind, name in seen if kind == "end"}, set(pids), show(got[len(before):]))
        return {name for kind, name in seen if kind == "kill"}


class LostConsole(E2ETest):

    def test_closed_output_takes_the_children_down(self):
        # An operator's console or log pipe that goes away must not leave the
        # database running without its launcher.
        root = self.make_root()
        root.scenario("webserver", "wait-file sync/talk", "stderr hello\\n")
        launcher = self.launch(root)
        launcher.wait_for(b"/\n\n")
        records = [root.wait_record(role, launcher=launcher) for role in ROLES]
        launcher.proc.stdout.close()
        root.go("talk")
        self.assertEqual(launcher.proc.wait(PROMPT_END + 1), 0)
        for record in records:
            self.assertIsNone(process_state(record.pid), "%r outlived the launcher" % record)
            root.wait_exit_record(record)
            self.assertOneTerm(record)


if __name__ == "__main__":
    unittest.main()
