"""The event system's status channel while a restart is under way: a restart byte in a later chunk is said
again, but the children's ending is not begun a second time."""

import struct
import unittest

from harness import (E2ETest, RESTARTING, ROLES, TERMINATING, died, full_start, loopback_listing, title)


def tick(average, recent):
    return b"\x1f" + struct.pack("<II", average, recent)


class RestartByteDuringARestart(E2ETest):

    def test_a_later_chunk_says_the_restart_again(self):
        root = self.make_root()
        # The event system outlives its SIGTERM and sends another request, in
        # a write of its own behind a tick record (whose title shows that the
        # launcher has read the chunk), before it ends.
        root.scenario("eventsystem", "ignore-term", "wait-file sync/restart", "stdout-hex 19",
                      "wait-term", "wait-file sync/again", "stdout-hex " + (tick(5, 6) + b"\x19").hex(),
                      "wait-file sync/end", "exit 0", instance=1)
        launcher = self.launch(root)
        launcher.wait_for(b"/\n\n")
        records = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
        root.go("restart")
        at = launcher.wait_for(full_start(80) + RESTARTING + TERMINATING)
        launcher.wait_for(died("MySQL", 0), start=at)
        launcher.wait_for(died("WebServer", 0), start=at)
        before = len(launcher.out)
        root.go("again")
        launcher.wait_for(title(5, 6) + RESTARTING, start=before)
        root.go("end")
        launcher.wait_for(loopback_listing(80), start=before)
        # The request is said once more, nothing else: no second termination
        # message, no second SIGTERM, and the restart goes on as it was.
        self.assertBytes(launcher.out[before:before + len(title(5, 6) + RESTARTING) + len(died("EventSystem", 0))],
                         title(5, 6) + RESTARTING + died("EventSystem", 0))
        self.assertEqual(launcher.out.count(TERMINATING), 1)
        self.assertEqual(launcher.out.count(RESTARTING), 2)
        for role in ROLES:
            root.wait_exit_record(records[role])
            self.assertOneTerm(records[role])
            root.wait_record(role, instance=2, launcher=launcher)
        self.assertEqual(launcher.out.count(full_start(80)), 2, "one new image")


if __name__ == "__main__":
    unittest.main()
