"""Children that flood their standard output are never blocked; error output is shown whole, and a child
that writes it faster than the console reads waits for the console as it would on a terminal of its own."""

import fcntl
import os
import signal
import time
import unittest

from harness import E2ETest, NAMES, TICKS_PER_SECOND, cpu_ticks, full_start, header, process_state

STDOUT_FLOOD = 8 * 1024 * 1024  # far beyond any pipe's capacity
STDERR_FLOOD = 3 * 1000 * 1000


class Flood(E2ETest):

    def test_floods(self):
        root = self.make_root()
        root.scenario("mysqld", "pidfile", "wait-file sync/flood", "flood-stdout %d" % STDOUT_FLOOD, "mark flooded")
        root.scenario("webserver", "wait-file sync/flood", "flood-stdout %d" % STDOUT_FLOOD, "mark flooded")
        root.scenario("eventsystem", "wait-file sync/flood", "flood-stdout %d" % STDOUT_FLOOD,
                      "flood-stderr %d" % STDERR_FLOOD, "stderr \\nend\\n", "mark flooded")
        launcher = self.launch(root)
        start = launcher.wait_for(b"/\n\n")
        self.assertBytes(launcher.out, full_start(80))
        records = [root.wait_record(role, launcher=launcher) for role in ("mysqld", "eventsystem", "webserver")]
        root.go("flood")
        for record in records:
            root.wait_mark(record, "flooded", timeout=60, launcher=launcher)
        launcher.wait_for(b"\nend\n", start=start, timeout=60)
        relayed = bytes(launcher.out[start:])
        self.assertTrue(relayed.startswith(header("EventSystem")), relayed[:100])
        # However the flood was cut into passes, the bytes are all there, in order.
        self.assertBytes(relayed.replace(header("EventSystem"), b""), b"x" * STDERR_FLOOD + b"\nend\n",
                         "relayed error output")
        relayed_all = bytes(launcher.out)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertStopped(launcher.out, relayed_all, *NAMES)
        for record in records:
            self.assertIsNone(process_state(record.pid), "%r outlived the launcher" % record)
            root.wait_exit_record(record)
            self.assertOneTerm(record)


class SlowConsole(E2ETest):

    def test_console_that_reads_slowly_loses_nothing(self):
        # The event system floods its error output far beyond what the
        # launcher keeps for its console, much faster than this console reads:
        # 16 KiB every 2 ms, never a pause that would count as a stall.
        flood = 24 * 1024 * 1024
        root = self.make_root()
        root.scenario("eventsystem", "wait-file sync/flood", "flood-stderr %d" % flood, "stderr \\nend\\n",
                      "mark flooded")
        launcher = self.launch(root)
        start = launcher.wait_for(b"/\n\n")
        record = root.wait_record("eventsystem", launcher=launcher)
        root.go("flood")
        console = launcher.proc.stdout.fileno()
        deadline = time.monotonic() + 120
        while not launcher.out.endswith(b"\nend\n") and time.monotonic() < deadline:
            try:
                launcher.out += os.read(console, 16 * 1024)
            except BlockingIOError:
                pass
            time.sleep(0.002)  # the console's pace, not a wait for something
        root.wait_mark(record, "flooded", timeout=60, launcher=launcher)
        relayed = bytes(launcher.out[start:])
        self.assertNotIn(b"[WARNING]", relayed)
        self.assertBytes(relayed.replace(header("EventSystem"), b""), b"x" * flood + b"\nend\n",
                         "relayed error output")
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)


class FloodWithPauses(E2ETest):

    def test_fast_child_silent_for_moments_keeps_its_drain(self):
        # A child that writes fast, in bursts with moments of silence between
        # them (another process had its processor), goes on under the same
        # header: its drain waits for it rather than leave it to fill its pipe
        # and wait for the next pass, which would show a second header. A
        # loaded machine can take a longer moment from a run, so one of a few
        # runs must show it.
        burst, bursts = 512 * 1024, 6
        steps = ["wait-file sync/flood"] + ["flood-stderr %d" % burst, "sleep 3"] * bursts
        shown = []
        for attempt in range(3):
            root = self.make_root()
            root.scenario("eventsystem", *steps, "stderr \\nend\\n", "mark flooded")
            launcher = self.launch(root)
            # A console that falls behind is given the time until the next
            # pass: this one takes the bursts whole, as a fast terminal would.
            fcntl.fcntl(launcher.proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, 1 << 20)
            start = launcher.wait_for(b"/\n\n")
            record = root.wait_record("eventsystem", launcher=launcher)
            root.go("flood")
            deadline = time.monotonic() + 60
            while not launcher.out.endswith(b"\nend\n") and time.monotonic() < deadline:
                launcher.pump(deadline - time.monotonic())
            root.wait_mark(record, "flooded", timeout=60, launcher=launcher)
            relayed = bytes(launcher.out[start:])
            self.assertBytes(relayed.replace(header("EventSystem"), b""), b"x" * (burst * bursts) + b"\nend\n",
                             "relayed error output")
            launcher.signal(signal.SIGTERM)
            self.assertEqual(launcher.wait_exit(), 0)
            shown.append(relayed.count(header("EventSystem")))
            if shown[-1] == 1:
                break
        self.assertIn(1, shown, "headers in each run")


class ClosedPipes(E2ETest):

    def test_children_that_close_their_pipes_live_on(self):
        root = self.make_root()
        root.scenario("webserver", "stderr bye\\n", "close-pipes", "mark closed")
        root.scenario("eventsystem", "close-pipes", "mark closed")
        launcher = self.launch(root)
        start = launcher.wait_for(b"/\n\n")
        records = [root.wait_record(role, launcher=launcher) for role in ("mysqld", "eventsystem", "webserver")]
        for record in records[1:]:
            root.wait_mark(record, "closed", launcher=launcher)
        launcher.wait_for(b"bye\n", start=start)
        # The ends of file seen on their pipes do not wake the launcher again and again.
        before = cpu_ticks(launcher.pid)
        launcher.settle(1.0)
        self.assertLess(cpu_ticks(launcher.pid) - before, TICKS_PER_SECOND // 5, "CPU time used at rest")
        self.assertBytes(launcher.out[start:], header("WebServer") + b"bye\n")
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertStopped(launcher.out[start:], header("WebServer") + b"bye\n", *NAMES)
        for record in records:
            root.wait_exit_record(record)
            self.assertOneTerm(record)


if __name__ == "__main__":
    unittest.main()
