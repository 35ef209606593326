"""NO_COLOR leaves every colour sequence out and every text as it is;
--no-title leaves the titles out."""

import re
import signal
import struct
import unittest

from harness import BASE_ENV, NAMES, E2ETest, full_start, header, stopped_tails, title

COLOUR = re.compile(rb"\x1b\[[0-9;]*m")


def tick(average, recent):
    return b"\x1f" + struct.pack("<II", average, recent)


def plain(data):
    return COLOUR.sub(b"", data)


class Plain(E2ETest):

    def run_one(self, env_extra, argv_extra):
        root = self.make_root()
        root.scenario("eventsystem", "stderr from the event system\\n", "wait-file sync/tick",
                      "stdout-hex " + tick(3, 4).hex(), "wait-file sync/after",
                      "sleep 300", "stderr ticked\\n", "wait-file sync/stop")
        argv = [root.file("bin/zarvo")] + argv_extra
        launcher = self.launch(root, argv=argv, env=dict(BASE_ENV, **env_extra))
        launcher.wait_for(b"from the event system\n")
        root.go("tick")
        if "--no-title" not in argv_extra:
            launcher.wait_for(title(3, 4))
        root.go("after")
        launcher.wait_for(b"ticked\n")
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        return bytes(launcher.out)

    def test_cases(self):
        coloured = (full_start(80) + header("EventSystem") + b"from the event system\n" + title(3, 4)
                    + header("EventSystem") + b"ticked\n")
        cases = [
            # (environment, arguments, what the start shows)
            ({}, [], coloured),
            ({"NO_COLOR": ""}, [], coloured),  # set but empty: no request
            ({"NO_COLOR": "1"}, [], plain(coloured)),
            ({"NO_COLOR": "anything"}, ["--no-title"], plain(coloured).replace(title(3, 4), b"")),
            ({}, ["--no-title"], coloured.replace(title(3, 4), b"")),
        ]
        for env, argv, start in cases:
            with self.subTest(env=env, argv=argv):
                out = self.run_one(env, argv)
                colours = "NO_COLOR" not in env or not env["NO_COLOR"]
                tails = [start + (t if colours else plain(t)) for t in stopped_tails(*NAMES)]
                if out not in tails:
                    self.assertBytes(out, tails[0], "the whole run (in any order of the ends)")
                self.assertEqual(colours, b"\x1b[" in out)
                self.assertEqual(b"\x1b]0;" in out, "--no-title" not in argv)


if __name__ == "__main__":
    unittest.main()
