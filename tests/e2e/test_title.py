"""The event system's tick records become window titles; nothing else of its output is shown."""

import signal
import struct
import unittest

from harness import E2ETest, NAMES, RESTARTING, full_start, header, title


def record(average, recent):
    return b"\x1f" + struct.pack("<II", average, recent)


class Title(E2ETest):

    def test_tick_records(self):
        root = self.make_root()
        split = record(25, 31)  # 1F 19 00 00 00 | 1F 00 00 00: markers inside the payload
        steps = [
            # (gate, bytes written to standard output, what the console shows)
            (None, record(40, 52), title(40, 52)),
            ("payload-markers", record(25, 31), title(25, 31)),
            ("high-bit", record(2 ** 31, 2 ** 32 - 1), title(2147483648, 4294967295)),
            ("two-in-one", b"hello world\n" + record(1, 2) + b"junk\x00" + record(3, 4),
             title(1, 2) + title(3, 4)),
        ]
        lines = []
        for gate, data, _ in steps:
            if gate:
                lines.append("wait-file sync/" + gate)
            lines.append("stdout-hex " + data.hex())
        # A record cut in two, the halves written far apart: the launcher has
        # read the first half before the second is written (the error line
        # after it is relayed in the same pass).
        lines += ["wait-file sync/first-half", "stdout-hex " + split[:5].hex(), "stderr half\\n",
                  "wait-file sync/second-half", "stdout-hex " + split[5:].hex()]
        root.scenario("eventsystem", *lines)
        launcher = self.launch(root)
        expected = full_start(80)
        for gate, _, shown in steps:
            if gate:
                root.go(gate)
            expected += shown
            launcher.wait_for(shown, start=len(expected) - len(shown))
            self.assertBytes(launcher.out, expected, gate or "first record")

        root.go("first-half")
        expected += header("EventSystem") + b"half\n"
        launcher.wait_for(b"half\n")
        self.assertBytes(launcher.out, expected, "first half")
        root.go("second-half")
        expected += title(25, 31)
        launcher.wait_for(title(25, 31), start=len(expected) - len(title(25, 31)))
        self.assertBytes(launcher.out, expected, "second half")
        self.assertNotIn(RESTARTING, launcher.out)

        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertStopped(launcher.out, expected, *NAMES)


if __name__ == "__main__":
    unittest.main()
