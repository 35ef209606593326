"""While the children end for a restart: a termination request makes it a
stop, a further restart request is ignored; a failed execution."""

import os
import signal
import struct
import unittest

from harness import (ALL_ENDED, E2ETest, RESTARTING, ROLES, TERMINATING, died, error, full_start, title)


class PendingRestart(E2ETest):

    def start(self, *event_system):
        root = self.make_root()
        # The event system outlives its SIGTERM until the test lets it end.
        root.scenario("eventsystem", "ignore-term", "wait-file sync/restart", "stdout-hex 19",
                      *event_system, "wait-file sync/end", "exit 0", instance=1)
        launcher = self.launch(root)
        launcher.wait_for(b"/\n\n")
        records = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
        root.go("restart")
        at = launcher.wait_for(full_start(80) + RESTARTING + TERMINATING)
        # The two others end on their SIGTERM, in either order.
        launcher.wait_for(died("MySQL", 0), start=at)
        launcher.wait_for(died("WebServer", 0), start=at)
        return root, launcher, records

    def test_signal_while_pending_stops_and_a_second_request_is_ignored(self):
        # The second request comes behind a tick record in the same write, so
        # its title shows that the launcher has read the request too.
        root, launcher, records = self.start("wait-file sync/again",
                                             "stdout-hex 1f" + struct.pack("<II", 7, 8).hex() + "19")
        before = len(launcher.out)
        launcher.signal(signal.SIGTERM)
        # The event system holds the restart until "end", so the image that
        # takes the signal is the old one, with its hooks in place.
        launcher.wait_signals_taken(signal.SIGTERM)
        root.go("again")
        launcher.wait_for(title(7, 8), start=before)
        root.go("end")
        self.assertEqual(launcher.wait_exit(), 0)
        # No second termination message, no restart message for the request
        # that came during the stop, no new image.
        self.assertBytes(launcher.out[before:], title(7, 8) + died("EventSystem", 0) + ALL_ENDED,
                         "a signal while the children end for a restart makes it a stop")
        self.assertEqual(launcher.out.count(TERMINATING), 1)
        self.assertEqual(launcher.out.count(full_start(80)), 1)
        for role, record in records.items():
            root.wait_exit_record(record)
            self.assertOneTerm(record)
        self.assertEqual([len(root.records(role)) for role in ROLES], [1, 1, 1], "no child of a new image")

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
