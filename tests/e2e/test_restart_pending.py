"""While a restart is pending: signals and further requests change nothing; a failed execution."""

import os
import signal
import unittest

from harness import (ALL_ENDED, E2ETest, RESTARTING, TERMINATING, died, error, full_start)


class PendingRestart(E2ETest):

    def start(self, *event_system):
        root = self.make_root()
        # The event system outlives its SIGTERM until the test lets it end.
        root.scenario("eventsystem", "ignore-term", "wait-file sync/restart", "stdout-hex 19",
                      *event_system, "wait-file sync/end", "exit 0", instance=1)
        launcher = self.launch(root)
        launcher.wait_for(b"/\n\n")
        records = {role: root.wait_record(role, launcher=launcher) for role in ("mysqld", "eventsystem", "webserver")}
        root.go("restart")
        at = launcher.wait_for(full_start(80) + RESTARTING + TERMINATING)
        # The two others end on their SIGTERM, in either order.
        launcher.wait_for(died("MySQL", 0), start=at)
        launcher.wait_for(died("WebServer", 0), start=at)
        return root, launcher, records

    def test_signals_and_second_request_while_pending(self):
        root, launcher, records = self.start("wait-file sync/again", "stdout-hex 19")
        before = len(launcher.out)
        launcher.signal(signal.SIGTERM)
        launcher.signal(signal.SIGINT)
        # The event system holds the restart until "end", so the image that
        # takes the signals is the old one, with its hooks in place.
        launcher.wait_signals_taken(signal.SIGTERM, signal.SIGINT)
        # A few passes with the signals taken; the event system's second
        # request, written after them, shows that the launcher went on and
        # that it printed nothing for them.
        launcher.settle(0.6)
        root.go("again")
        launcher.wait_for(RESTARTING, start=before)
        self.assertBytes(launcher.out[before:], RESTARTING,
                         "a signal while a restart is pending prints nothing, a second request its message only")
        root.go("end")
        launcher.wait_for(died("EventSystem", 0) + ALL_ENDED, start=before)
        second = launcher.wait_for(b"/\n\n", start=before)
        self.assertEqual(launcher.out.count(TERMINATING), 1)
        self.assertBytes(launcher.out[second - len(full_start(80)):second], full_start(80), "the new run")
        for role, record in records.items():
            root.wait_exit_record(record)
            self.assertOneTerm(record)
        new = [root.wait_record(role, instance=2, launcher=launcher) for role in ("mysqld", "eventsystem", "webserver")]
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertBytes(launcher.out[second:], TERMINATING)
        for record in new:
            root.wait_exit_record(record)
            self.assertOneTerm(record)

    def test_failed_execution(self):
        root, launcher, records = self.start()
        os.unlink(root.file("bin/zarvo"))
        before = len(launcher.out)
        root.go("end")
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertBytes(launcher.out[before:],
                         died("EventSystem", 0) + ALL_ENDED + error(b"Failed to restart launcher\n"))
        self.assertEqual(launcher.out.count(TERMINATING), 1)


if __name__ == "__main__":
    unittest.main()
