"""Relayed error output with its headers, control bytes made visible, and children that end or stop."""

import os
import signal
import unittest

from harness import (ALL_ENDED, E2ETest, ROLES, TERMINATING, died, full_start, header, not_found)

# 3000 printable bytes waiting before the first pass: read as 1023 + 1023 + 954,
# written under one header.
DATABASE_TEXT = (b"0123456789abcdef" * 200)[:2999] + b"\n"

# Each row: bytes a child writes, what the console must show.
CONTROL_ROWS = [
    (b"nul[\x00]", b"nul[^@]"),
    (b"esc[\x1b[31m]", b"esc[^[[31m]"),
    (b"soh[\x01] us[\x1f] bel[\x07] bs[\x08]", b"soh[^A] us[^_] bel[^G] bs[^H]"),
    (b"del[\x7f]", b"del[^?]"),
    (b"tab[\t] cr[\r]", b"tab[\t] cr[\r]"),
    (b"csi[\xc2\x9b] c1first[\xc2\x80] c1last[\xc2\x9f]", b"csi[M-^[] c1first[M-^@] c1last[M-^_]"),
    (b"nbsp[\xc2\xa0] text[\xc3\xa9\xe2\x82\xac]", b"nbsp[\xc2\xa0] text[\xc3\xa9\xe2\x82\xac]"),
    (b"lone[\xc2x] bare[\x80\x9b] twice[\xc2\xc2\x9b]", b"lone[\xc2x] bare[M-^@M-^[] twice[\xc2M-^[]"),
]
CONTROL_IN = b" ".join(row[0] for row in CONTROL_ROWS) + b"\n"
CONTROL_OUT = b" ".join(row[1] for row in CONTROL_ROWS) + b"\n"

# C2 as the last byte of a 1023-byte read, 9B as the first of the next.
SPLIT_IN = b"e" * 1022 + b"\xc2\x9b\n"
SPLIT_OUT = b"e" * 1022 + b"M-^[\n"


class Relay(E2ETest):

    def test_headers_passes_visible_bytes_and_ends(self):
        root = self.make_root()
        root.scenario("mysqld", "stderr-hex " + DATABASE_TEXT.hex(), "pidfile",
                      "wait-file sync/kill-database", "kill-self 9")
        root.scenario("eventsystem", "stderr-hex " + (SPLIT_IN + CONTROL_IN).hex(),
                      "wait-file sync/last-words", "stderr last words\\n", "exit 5")
        root.scenario("webserver", "wait-file sync/w1", "stderr w1\\n", "stderr w1b\\n",
                      "wait-file sync/w2", "sleep 300", "stderr-hex " + b"w2\xc2".hex(),
                      "wait-file sync/w3", "sleep 300", "stderr-hex " + b"\x9bw3\n".hex(),
                      "wait-file sync/stop", "stop-self", "stderr resumed\\n",
                      "wait-file sync/end", "exit 127")
        launcher = self.launch(root)
        expected = full_start(80)
        # Everything written during the start-up comes in the first pass, in table order.
        expected += header("MySQL") + DATABASE_TEXT + header("EventSystem") + SPLIT_OUT + CONTROL_OUT
        launcher.wait_for(CONTROL_OUT)
        self.assertBytes(launcher.out, expected)
        records = {role: root.wait_record(role, launcher=launcher) for role in ROLES}

        # Each step waits for its last bytes, then compares the whole output;
        # after a mismatch the next step starts from what really came.
        def step(name, shown, tail):
            nonlocal expected
            launcher.wait_for(tail, start=len(expected))
            with self.subTest(name):
                self.assertBytes(launcher.out, expected + shown, name)
            expected = bytes(launcher.out)

        # Writes that follow each other at once stand under one header; a
        # child that writes again after a pause as long as a pass gets a new
        # one, and a C1 control split between two such writes is still shown
        # visibly.
        root.go("w1")
        step("writes in a row", header("WebServer") + b"w1\nw1b\n", b"w1b\n")
        root.go("w2")
        step("write after a pause", header("WebServer") + b"w2", b"w2")
        root.go("w3")
        step("C1 control split between two writes", header("WebServer") + b"M-^[w3\n", b"w3\n")

        # What a child writes just before it ends comes before its death report.
        root.go("last-words")
        step("last words", header("EventSystem") + b"last words\n" + died("EventSystem", 5),
             died("EventSystem", 5))

        # A stopped child counts as alive: with the database gone it is the
        # last one. The pass that reports the database's end looks at it after
        # the database (it comes later in the table) and finds it stopped; a
        # few more passes go by. What it writes once it goes on must follow
        # the database's report directly: nothing about its own end, no "All
        # processes terminated." in between, however few passes that was.
        root.go("stop")
        root.wait_state(records["webserver"], "T")
        root.go("kill-database")
        launcher.wait_for(died("MySQL", 0), start=len(expected))
        launcher.settle(0.6)
        os.kill(records["webserver"].pid, signal.SIGCONT)
        step("stopped child is alive, relayed once it goes on",
             died("MySQL", 0) + header("WebServer") + b"resumed\n", b"resumed\n")

        # Exit status 127 has its own report without a newline; then nobody is left.
        root.go("end")
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertBytes(launcher.out, expected + not_found("WebServer") + ALL_ENDED + TERMINATING)
        for role in ROLES:
            self.assertNoSignal(records[role])
            self.assertSignalState(records[role], blocked=(), ignored=())


if __name__ == "__main__":
    unittest.main()
