"""A stop waits for the children: whatever ends the run, no child outlives the
launcher, and each is asked to end once, with SIGTERM."""

import os
import signal
import subprocess
import unittest

from harness import (ALL_ENDED, E2ETest, PROMPT_END, RESTARTING, ROLES, TERMINATING, deadline_loop, died, header,
                     full_start, process_state)
from stop_support import forcing
from survival_support import (ALL_DIED, Console, assertChildSignalState, children_of, died_lines, gone, kill_quietly,
                              launch_console, one_of, stop_tails)

STAYS_ALIVE = ("S", "R")


class StopWaits(E2ETest):

    def start(self, **kwargs):
        root = self.make_root()
        for role, lines in kwargs.pop("scenarios", {}).items():
            root.scenario(role, *lines)
        launcher = self.launch(root, **kwargs)
        launcher.wait_for(b"/\n\n")
        self.assertBytes(launcher.out, full_start(80))
        records = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
        return root, launcher, records

    def assertEndedBeforeTheLauncher(self, record, status=0):
        """Right when the launcher has ended: the child reported its end and is reaped."""
        self.assertEqual(record.refresh().exit, status, record)
        self.assertTrue(gone(record.pid), "%r is still there (state %s)" % (record, process_state(record.pid)))

    def test_each_termination_signal(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                root, launcher, records = self.start()
                launcher.signal(number)
                self.assertEqual(launcher.wait_exit(), 0)
                one_of(self, launcher.out[len(full_start(80)):], stop_tails(ALL_DIED), "the stop")
                for record in records.values():
                    self.assertEndedBeforeTheLauncher(record)
                    self.assertOneTerm(record)

    def test_a_child_that_ignores_sigterm_keeps_the_launcher_waiting(self):
        root, launcher, records = self.start(
            scenarios={"webserver": ("ignore-term", "wait-term", "mark after-term")})
        launcher.signal(signal.SIGTERM)
        start = launcher.wait_for(TERMINATING, start=len(full_start(80)))
        webserver = records["webserver"]
        root.wait_mark(webserver, "after-term", launcher=launcher)
        launcher.wait_for(died("MySQL", 0), start=start)
        launcher.wait_for(died("EventSystem", 0), start=start)
        # The web server has counted its SIGTERM and gone on; the launcher
        # waits for it and says nothing more meanwhile.
        launcher.settle(0.4)
        self.assertIsNone(launcher.proc.poll(), "the launcher ended while a child was alive")
        one_of(self, launcher.out[start:], died_lines({"MySQL": 0, "EventSystem": 0}), "while waiting")
        self.assertOneTerm(webserver)
        self.assertIn(process_state(webserver.pid), STAYS_ALIVE)

        os.kill(webserver.pid, signal.SIGKILL)
        self.assertEqual(launcher.wait_exit(), 0)
        one_of(self, launcher.out[start:],
               [lines + died("WebServer", 0) + ALL_ENDED for lines in died_lines({"MySQL": 0, "EventSystem": 0})],
               "the end of the stop")
        self.assertTrue(gone(webserver.pid))
        self.assertOneTerm(webserver)
        for role in ("mysqld", "eventsystem"):
            self.assertOneTerm(records[role])

    def test_a_stopped_child_does_not_hold_the_stop(self):
        # A child stopped (SIGSTOP, a debugger, Ctrl-Z semantics) keeps a
        # SIGTERM pending for good; the launcher lets it go on to take it.
        root, launcher, records = self.start(scenarios={
            "webserver": ("stop-self",),
            "eventsystem": ("wait-file sync/talk", "stderr talk\\n"),
        })
        webserver = records["webserver"]
        root.wait_state(webserver, "T")
        # The pass that relays this line has looked at the stopped web server too.
        root.go("talk")
        launcher.wait_for(header("EventSystem") + b"talk\n")
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertTrue(launcher.out.endswith(ALL_ENDED), "the stop ends once the stopped child has ended")
        self.assertEndedBeforeTheLauncher(webserver)
        for record in records.values():
            self.assertOneTerm(record)

    def test_a_second_request_joins_the_stop_and_only_a_ctrl_c_forces_it(self):
        # (the first request, the second, whether the second forces the stop)
        cases = ((signal.SIGTERM, signal.SIGTERM, False), (signal.SIGINT, signal.SIGTERM, False),
                 (signal.SIGHUP, signal.SIGHUP, False), (signal.SIGTERM, signal.SIGHUP, False),
                 (signal.SIGTERM, signal.SIGINT, True), (signal.SIGINT, signal.SIGINT, True),
                 (signal.SIGHUP, signal.SIGINT, True))
        for first, second, forces in cases:
            with self.subTest(first=first.name, second=second.name):
                root, launcher, records = self.start(
                    scenarios={"webserver": ("ignore-term", "wait-term", "mark after-term", "wait-file sync/end",
                                             "exit 0")})
                webserver = records["webserver"]
                launcher.signal(first)
                start = launcher.wait_for(TERMINATING, start=len(full_start(80)))
                root.wait_mark(webserver, "after-term", launcher=launcher)
                launcher.wait_for(died("MySQL", 0), start=start)
                launcher.wait_for(died("EventSystem", 0), start=start)
                launcher.signal(second)
                if forces:
                    # SIGKILL to the child left, named, and the launcher ends
                    # once it has ended.
                    self.assertEqual(launcher.wait_exit(PROMPT_END), 0)
                    tail = forcing("WebServer", webserver.pid) + died("WebServer", 0) + ALL_ENDED
                    self.assertTrue(gone(webserver.pid), "a forced stop leaves nothing running")
                else:
                    # Taken, and the stop goes on waiting until the child
                    # ends by itself.
                    launcher.wait_signals_taken(second)
                    launcher.settle(0.2)
                    self.assertIsNone(launcher.proc.poll(), "the second request ended the stop")
                    root.go("end")
                    self.assertEqual(launcher.wait_exit(), 0)
                    tail = died("WebServer", 0) + ALL_ENDED
                    self.assertEqual(webserver.refresh().exit, 0, webserver)
                one_of(self, launcher.out[start:], [lines + tail for lines in died_lines({"MySQL": 0, "EventSystem": 0})],
                       "the end of the stop")
                self.assertOneTerm(webserver)

    def test_last_words_are_relayed(self):
        # What the children write when they end on SIGTERM is shown under their
        # headers, before their end is reported; a long farewell is read on.
        farewell = 2 * 1000 * 1000
        root, launcher, records = self.start(scenarios={
            "eventsystem": ("ignore-term", "wait-term", "stderr bye from the event system\\n", "exit 3"),
            "webserver": ("ignore-term", "wait-term", "flood-stderr %d" % farewell, "stderr \\nbye\\n", "exit 4"),
        })
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        console = Console(launcher.out, blocks=(full_start(80),))
        self.assertEqual(console.problems, [])
        self.assertEqual(console.text("EventSystem"), b"bye from the event system\n")
        self.assertBytes(console.text("WebServer"), b"x" * farewell + b"\nbye\n", "the web server's farewell")
        self.assertEqual(console.text("MySQL"), b"")
        ends = {"MySQL": 0, "EventSystem": 3, "WebServer": 4}
        own = console.own[1:]
        self.assertEqual(own[0], TERMINATING)
        self.assertEqual(own[-1], ALL_ENDED)
        self.assertIn(b"".join(own[1:-1]), died_lines(ends))
        # Each child's end is reported after its last words.
        kinds = [(kind, value[0] if kind == "section" else value) for kind, value in console.items]
        for name in ("EventSystem", "WebServer"):
            last_words = max(i for i, item in enumerate(kinds) if item == ("section", name))
            self.assertGreater(kinds.index(("own", died(name, ends[name]))), last_words, name)
        for role, status in (("mysqld", 0), ("eventsystem", 3), ("webserver", 4)):
            self.assertEndedBeforeTheLauncher(records[role], status)
            self.assertOneTerm(records[role])

    def test_first_process_of_a_pid_namespace(self):
        # As the namespace's first process the launcher takes every process
        # in it along when it ends: it must end only after the children.
        root = self.make_root()
        launcher = self.launch(root, argv=["unshare", "--pid", "--fork", "--mount-proc", root.file("bin/zarvo")])
        launcher.wait_for(b"/\n\n")
        self.assertBytes(launcher.out, full_start(80))
        records = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
        for record in records.values():
            self.assertEqual(record.ppid, 1, "the launcher is the namespace's first process")
        inner = children_of(launcher.pid)
        self.assertEqual(len(inner), 1, "unshare's one child, the launcher")
        self.addCleanup(kill_quietly, inner[0])
        os.kill(inner[0], signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        one_of(self, launcher.out[len(full_start(80)):], stop_tails(ALL_DIED), "the stop")
        for record in records.values():
            # Ended on its SIGTERM by itself, not killed with the namespace.
            self.assertEqual(record.refresh().exit, 0, record)
            self.assertOneTerm(record)


class ClosingTheTerminal(E2ETest):

    def test_hangup_of_the_controlling_terminal(self):
        root = self.make_root()
        launcher = launch_console(self, root, console="pty")
        launcher.wait_for(b"/\n\n")
        self.assertBytes(launcher.out, full_start(80))
        records = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
        # The kernel sends SIGHUP; every write to the terminal fails from now on.
        launcher.hang_up()
        try:
            status = launcher.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.fail("the launcher outlived its terminal\n%r" % [records[r].refresh() for r in ROLES])
        self.assertEqual(status, 0)
        for record in records.values():
            self.assertEqual(record.refresh().exit, 0, record)
            self.assertTrue(gone(record.pid), record)
            self.assertOneTerm(record)

    def test_started_with_sighup_ignored(self):
        # Started under nohup: SIGHUP stays ignored, in the launcher and in the children.
        root = self.make_root()
        launcher = self.launch(root, ignore=(signal.SIGHUP,))
        launcher.wait_for(b"/\n\n")
        records = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
        for record in records.values():
            assertChildSignalState(self, record, (signal.SIGHUP,))
        launcher.signal(signal.SIGHUP)
        launcher.settle(0.5)
        self.assertIsNone(launcher.proc.poll(), "SIGHUP ended the launcher")
        self.assertBytes(launcher.out, full_start(80))
        for record in records.values():
            self.assertNoSignal(record)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        one_of(self, launcher.out[len(full_start(80)):], stop_tails(ALL_DIED), "the stop")
        for record in records.values():
            self.assertOneTerm(record)


class LauncherKilled(E2ETest):

    def test_kill_9_takes_the_children_down(self):
        for restarted in (False, True):
            with self.subTest(after_a_restart=restarted):
                root = self.make_root()
                root.scenario("eventsystem", "wait-file sync/restart", "stdout-hex 19", instance=1)
                launcher = self.launch(root)
                launcher.wait_for(b"/\n\n")
                records = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
                if restarted:
                    # The children of a new run are the launcher's in the same way.
                    root.go("restart")
                    launcher.wait_for(b"/\n\n", count=2)
                    records = {role: root.wait_record(role, instance=2, launcher=launcher) for role in ROLES}
                for record in records.values():
                    self.assertEqual(record.ppid, launcher.pid)
                    self.assertEqual(record.pdeathsig, signal.SIGTERM, record)
                launcher.signal(signal.SIGKILL)
                self.assertEqual(launcher.proc.wait(5), -signal.SIGKILL)
                for record in records.values():
                    root.wait_exit_record(record, timeout=5)
                    self.assertOneTerm(record)


class CtrlCDuringARestart(E2ETest):
    """The children are ending for a restart when the user asks to stop: the
    restart becomes the stop."""

    def test_termination_request_while_the_children_end(self):
        # (signal, sent when the restart is announced or once the two others have ended)
        for number, at_once in ((signal.SIGINT, True), (signal.SIGINT, False), (signal.SIGTERM, False),
                                (signal.SIGHUP, True)):
            with self.subTest(signal=number.name, at_once=at_once):
                root = self.make_root()
                # The event system outlives its SIGTERM until the test lets it end.
                root.scenario("eventsystem", "ignore-term", "wait-file sync/restart", "stdout-hex 19",
                              "wait-file sync/end", "exit 0", instance=1)
                launcher = self.launch(root)
                launcher.wait_for(b"/\n\n")
                records = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
                root.go("restart")
                start = launcher.wait_for(full_start(80) + RESTARTING)
                if at_once:
                    launcher.signal(number)
                launcher.wait_for(TERMINATING, start=start)
                launcher.wait_for(died("MySQL", 0), start=start)
                launcher.wait_for(died("WebServer", 0), start=start)
                if not at_once:
                    launcher.signal(number)
                launcher.settle(0.4)
                self.assertIsNone(launcher.proc.poll(), "the launcher ended before the event system")
                root.go("end")
                launcher.wait_for(ALL_ENDED, start=start)
                self.assertEqual(launcher.wait_exit(5), 0)
                one_of(self, launcher.out[start:],
                       [TERMINATING + lines + died("EventSystem", 0) + ALL_ENDED
                        for lines in died_lines({"MySQL": 0, "WebServer": 0})],
                       "a restart turned into a stop")
                for role in ROLES:
                    self.assertEqual(len(root.records(role)), 1, "%s started again" % role)
                    self.assertOneTerm(records[role])


if __name__ == "__main__":
    unittest.main()
