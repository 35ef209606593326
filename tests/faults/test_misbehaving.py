"""Children that misbehave, one table: the launcher keeps supervising and
reports what happened in its own words."""

import os
import random
import re
import signal
import struct
import unittest

from faultlib import LISTING_END, check_children, count, in_any_order
from harness import ALL_ENDED
from stop_support import forcing
from harness import (DEFAULT_TIMEOUT, NAME_OF, PROMPT_END, RESTARTING, TERMINATING, E2ETest, deadline_loop, died,
                     header, not_found, process_state)

NAMES = NAME_OF
HEADER = re.compile(rb"\x1b\[1;31m(MySQL|EventSystem|WebServer):\n\x1b\[0m")
TITLE = re.compile(rb"\x1b\]0;Zarvo - Eventsystem Tick Time \(average/recent\): (\d+)ms / (\d+)ms\x07")
FLOOD = 32 << 20
# Error output that two children write at once, together within what the
# launcher keeps for a console that lags behind (4 MiB): however slowly the
# test reads, none of it may be lost. More than that is dropped by design,
# which the console tests look at.
ERROR_FLOOD = 3 << 19


def relayed_by_child(data):
    """The relayed bytes of each child, as the headers attribute them; and the
    bytes that stand before the first header."""
    parts = HEADER.split(bytes(data))
    streams = {}
    for name, chunk in zip(parts[1::2], parts[2::2]):
        streams[name.decode()] = streams.get(name.decode(), b"") + chunk
    return parts[0], streams


def status_titles(stream):
    """The tick records of a status stream scanned as a whole, and the stream
    with every restart byte outside a payload made a zero byte."""
    stream = bytearray(stream)
    titles = []
    p = 0
    while p < len(stream):
        if stream[p] == 0x19:
            stream[p] = 0
            p += 1
        elif stream[p] == 0x1F and p + 8 < len(stream):
            titles.append(struct.unpack_from("<II", stream, p + 1))
            p += 9
        else:
            p += 1
    return titles, bytes(stream)


def is_subsequence(items, sequence):
    rest = iter(sequence)
    return all(any(item == candidate for candidate in rest) for item in items)


class MisbehavingChildren(E2ETest):

    def start(self, scenarios, instance=None):
        root = self.make_root()
        for role, lines in scenarios.items():
            root.scenario(role, *lines, instance=instance)
        launcher = self.launch(root)
        launcher.wait_for(LISTING_END)
        listing_end = len(launcher.out)
        records = {role: root.wait_record(role, launcher=launcher) for role in NAMES}
        return root, launcher, records, launcher.out.index(LISTING_END) + len(LISTING_END) if listing_end else 0

    def stop(self, launcher, root, images=1, alive=("mysqld", "eventsystem", "webserver")):
        """SIGINT: the children still alive end, each reported once, then
        exit status 0; one termination message per image."""
        before = bytes(launcher.out)
        launcher.signal(signal.SIGINT)
        self.assertEqual(launcher.wait_exit(PROMPT_END), 0)
        self.assertStopped(launcher.out, before, *(NAMES[role] for role in alive), what="the stop")
        self.assertEqual(count(launcher.out, TERMINATING), images, bytes(launcher.out[-2000:]))

    # Each case: the children's scripts, then what the test does and checks.

    def flood_standard_error(self):
        end = {role: "stderr END-%s\\n" % role for role in ("mysqld", "webserver")}
        root, launcher, records, start = self.start({
            "mysqld": ["pidfile", "wait-file sync/go", "flood-stderr %d" % ERROR_FLOOD, end["mysqld"]],
            "webserver": ["wait-file sync/go", "flood-stderr %d" % ERROR_FLOOD, end["webserver"]],
        })
        root.go("go")
        for role in ("mysqld", "webserver"):
            launcher.wait_for(b"END-%s\n" % role.encode(), start=start, timeout=120)
        before, streams = relayed_by_child(launcher.out[start:])
        self.assertEqual(before, b"")
        for role in ("mysqld", "webserver"):
            got = streams.get(NAMES[role], b"")
            self.assertEqual(len(got), ERROR_FLOOD + len(b"END-%s\n" % role.encode()), role)
            self.assertTrue(got == b"x" * ERROR_FLOOD + b"END-%s\n" % role.encode(), role)
        self.assertNotIn("EventSystem", streams)
        self.stop(launcher, root)
        check_children(root, launcher)

    def flood_standard_output(self):
        root, launcher, records, start = self.start({
            "mysqld": ["pidfile", "flood-stdout %d" % (4 * FLOOD), "mark flooded"],
            "webserver": ["flood-stdout %d" % (4 * FLOOD), "mark flooded"],
        })
        for role in ("mysqld", "webserver"):
            root.wait_mark(records[role], "flooded", timeout=120, launcher=launcher)
        self.stop(launcher, root)
        # Read to the launcher's end: none of it was shown.
        self.assertNotIn(b"Z", launcher.out)
        check_children(root, launcher)

    def close_pipes_early(self):
        root, launcher, records, start = self.start({
            "eventsystem": ["close-pipes", "mark closed", "wait-file sync/end", "exit 7"],
            "webserver": ["wait-file sync/after", "stderr after\\n"],
        })
        # The pass that relays the web server's line, written after the event
        # system closed its pipes, has read their ends (the event system
        # comes first in the table); a few more passes go by. Then the event
        # system ends: its end, with its own status, must be the first report.
        root.wait_mark(records["eventsystem"], "closed", launcher=launcher)
        root.go("after")
        launcher.wait_for(header("WebServer") + b"after\n", start=start)
        launcher.settle(0.6)
        root.go("end")
        launcher.wait_for(died("EventSystem", 7), start=start)
        self.assertBytes(launcher.out[start:], header("WebServer") + b"after\n" + died("EventSystem", 7))
        self.stop(launcher, root, alive=("mysqld", "webserver"))
        for role in ("mysqld", "webserver"):
            root.wait_exit_record(records[role])
            self.assertOneTerm(records[role])
        self.assertEqual(records["eventsystem"].refresh().signals, [])

    def ignores_sigterm(self):
        # The web server outlives its SIGTERM: the stop waits for it and goes
        # on relaying what it writes; a second SIGINT forces the stop: SIGKILL,
        # named, and the launcher ends once it has ended.
        root, launcher, records, start = self.start({"webserver": [
            "ignore-term", "wait-term", "mark term taken", "wait-file sync/later", "stderr still here\\n"]})
        webserver = records["webserver"]
        before = bytes(launcher.out)
        launcher.signal(signal.SIGINT)
        root.wait_mark(webserver, "term taken", launcher=launcher)
        for name in ("MySQL", "EventSystem"):
            launcher.wait_for(died(name, 0), start=len(before))
        root.go("later")
        still = header("WebServer") + b"still here\n"
        launcher.wait_for(still, start=len(before))
        self.assertIn(bytes(launcher.out[len(before):]),
                      [TERMINATING + ends + still for ends in in_any_order(died("MySQL", 0), died("EventSystem", 0))])
        shown = len(launcher.out)
        launcher.signal(signal.SIGINT)
        self.assertEqual(launcher.wait_exit(PROMPT_END), 0)
        self.assertBytes(launcher.out[shown:], forcing("WebServer", webserver.pid) + died("WebServer", 0) + ALL_ENDED,
                         "after the second request")
        for role in ("mysqld", "eventsystem"):
            root.wait_exit_record(records[role])
            self.assertOneTerm(records[role])
        # One SIGTERM came first; SIGKILL, which it cannot see, ended it.
        self.assertOneTerm(webserver)
        self.assertIsNone(process_state(webserver.pid), "a forced stop leaves nothing running")

    def stopped_and_continued(self):
        root, launcher, records, start = self.start({
            "eventsystem": ["wait-file sync/stop", "stop-self", "stderr back\\n"],
            "webserver": ["wait-file sync/during", "stderr during the stop\\n"],
        })
        eventsystem = records["eventsystem"]
        root.go("stop")
        root.wait_state(eventsystem, "T")
        # The pass that relays the web server's line, written once the event
        # system is stopped, has looked at the stopped child before it (the
        # event system comes first in the table); a few more passes go by.
        root.go("during")
        during = header("WebServer") + b"during the stop\n"
        launcher.wait_for(during, start=start)
        launcher.settle(0.6)
        # What the child writes once it goes on follows directly: no report of
        # its end came in between.
        os.kill(eventsystem.pid, signal.SIGCONT)
        root.wait_mark(eventsystem, "continued", launcher=launcher)
        launcher.wait_for(header("EventSystem") + b"back\n", start=start)
        self.assertBytes(launcher.out[start:], during + header("EventSystem") + b"back\n")
        self.stop(launcher, root)
        check_children(root, launcher)

    def stopped_at_termination(self):
        root, launcher, records, start = self.start({
            "webserver": ["stop-self"],
            "eventsystem": ["wait-file sync/talk", "stderr talk\\n"],
        })
        webserver = records["webserver"]
        root.wait_state(webserver, "T")
        # The line is relayed as it comes, maybe before any pass has seen the
        # web server stopped: the stop finds it stopped all the same.
        root.go("talk")
        launcher.wait_for(header("EventSystem") + b"talk\n", start=start)
        before = bytes(launcher.out)
        # A stopped child would keep its SIGTERM pending for good: the
        # launcher lets it go on to take it, and the stop ends with it.
        launcher.signal(signal.SIGINT)
        self.assertEqual(launcher.wait_exit(PROMPT_END), 0)
        self.assertStopped(launcher.out, before, "MySQL", "EventSystem", "WebServer")
        check_children(root, launcher)

    def killed(self):
        root, launcher, records, start = self.start({
            "webserver": ["wait-file sync/kill", "kill-self 9"],
            "eventsystem": ["wait-file sync/later", "stderr later\\n"],
        })
        root.go("kill")
        launcher.wait_for(died("WebServer", 0), start=start)
        root.go("later")
        launcher.wait_for(header("EventSystem") + b"later\n", start=start)
        self.stop(launcher, root, alive=("mysqld", "eventsystem"))
        for role in ("mysqld", "eventsystem"):
            root.wait_exit_record(records[role])
            self.assertOneTerm(records[role])
        self.assertEqual(records["webserver"].refresh().signals, [])

    def exits_127(self):
        root, launcher, records, start = self.start({"eventsystem": ["wait-file sync/go", "exit 127"]})
        root.go("go")
        launcher.wait_for(not_found("EventSystem"), start=start)
        self.assertNotIn(b"has died", launcher.out)
        self.stop(launcher, root, alive=("mysqld", "webserver"))
        for role in ("mysqld", "webserver"):
            root.wait_exit_record(records[role])
            self.assertOneTerm(records[role])
        self.assertEqual(records["eventsystem"].refresh().signals, [])

    def random_status_bytes(self):
        rng = random.Random(20240611)
        stream = bytes(rng.getrandbits(8) for _ in range(2 << 20)) + bytes(8)
        titles, stream = status_titles(stream)
        # A record for the end, so the test knows when everything was scanned.
        stream += b"\x1f" + struct.pack("<II", 123456789, 987654321)
        titles.append((123456789, 987654321))
        # Only the first image's event system writes it; the second one rests.
        root, launcher, records, start = self.start({
            "eventsystem": ["wait-file sync/go", "stdout-hex " + stream.hex(), "wait-file sync/restart",
                            "mark restart released", "stdout \\x19"],
        }, instance=1)
        root.go("go")
        launcher.wait_for(b"987654321ms\x07", start=start, timeout=120)
        # Only the real restart byte, written after the whole stream, restarts.
        # A byte of the stream taken for one would have sent the restart's
        # SIGTERM by the time the last title shows, and the event system would
        # have ended on it before it was released to write the real one.
        root.go("restart")
        launcher.wait_for(RESTARTING + TERMINATING, start=start)
        self.assertIn("restart released", records["eventsystem"].refresh().marks)
        launcher.wait_for(LISTING_END, count=2)
        self.stop(launcher, root, images=2)
        # A title that the console has no room for yet gives way to the next
        # one, so those shown are the records in their order with gaps, and
        # the last one among them; a byte taken for a marker that is none
        # would show a title of its own.
        got = [(int(a), int(r)) for a, r in TITLE.findall(bytes(launcher.out))]
        self.assertEqual(got[-1:], titles[-1:])
        self.assertTrue(is_subsequence(got, titles), "titles shown that the stream does not hold in this order")
        self.assertEqual(count(launcher.out, RESTARTING), 1)
        check_children(root, launcher)

    CASES = ("flood_standard_error", "flood_standard_output", "close_pipes_early", "ignores_sigterm",
             "stopped_and_continued", "stopped_at_termination", "killed", "exits_127", "random_status_bytes")

    def test_misbehaving_children(self):
        for case in self.CASES:
            with self.subTest(case=case):
                getattr(self, case)()


if __name__ == "__main__":
    unittest.main()
