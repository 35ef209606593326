"""A console that stops taking output never blocks the launcher: the children
write on, signals, ends and restarts are handled on time, and once the console
reads again it gets consistent output and one line about what was dropped."""

import os
import signal
import struct
import unittest

from harness import (ALL_ENDED, E2ETest, RESTARTING, ROLES, TERMINATING, deadline_loop, died, full_start,
                     pipe_max_size, process_state, title)
from survival_support import (ALL_DIED, NAMES, Console, assertInOrder, gone, launch_console, one_of, stop_tails)

FLOOD = 64 * 1024 * 1024  # sixteen times what the launcher holds back for a stalled console
FLOOD_BURSTS = 8
TICKS = 300
WEB_LINES = 20000  # 200 000 bytes: more than the console's pipe and any slack hold
WEB_BURST = 2000


def tick(average, recent):
    return b"\x1f" + struct.pack("<II", average, recent)


def web_line(number):
    return b"web %05d\n" % number


class StalledConsole(E2ETest):

    def launch_and_stall(self, root):
        """A full start read as usual; then the test stops reading."""
        launcher = launch_console(self, root)
        launcher.wait_for(b"/\n\n")
        self.assertBytes(launcher.out, full_start(80))
        records = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
        launcher.paused = True
        return launcher, records

    def assertNotLeftNonBlocking(self, launcher):
        self.assertIsNotNone(launcher.write_end_flags)
        self.assertFalse(launcher.write_end_flags & os.O_NONBLOCK,
                         "the console's open file description was left non-blocking")

    def test_children_write_on_and_the_output_stays_consistent(self):
        root = self.make_root()
        # While the console is stalled the event system floods its error
        # output in bursts, then reports many tick times (the output flood after
        # them makes sure that the launcher has read them before the mark);
        # meanwhile the web server writes far more lines than the console's
        # pipe holds, in bursts too, and ends.
        bursts = ["flood-stderr %d" % (FLOOD // FLOOD_BURSTS), "sleep 100"] * FLOOD_BURSTS
        ticks = ["stdout-hex " + tick(n, 1000 + n).hex() for n in range(1, TICKS + 1)]
        root.scenario("eventsystem", "wait-file sync/flood", *bursts, "mark flooded",
                      *ticks, "flood-stdout %d" % (2 * pipe_max_size() + 1), "mark ticked")
        lines = []
        for n in range(WEB_LINES):
            lines.append("stderr " + web_line(n).decode().replace("\n", "\\n"))
            if n % WEB_BURST == WEB_BURST - 1:
                lines.append("sleep 40")
        root.scenario("webserver", "wait-file sync/flood", *lines, "mark written", "exit 5")
        launcher, records = self.launch_and_stall(root)
        root.go("flood")
        eventsystem, webserver = records["eventsystem"], records["webserver"]
        root.wait_mark(eventsystem, "flooded")
        root.wait_mark(eventsystem, "ticked")
        root.wait_mark(webserver, "written")
        # The web server's end is collected while the console is still stalled.
        for _ in deadline_loop(10, launcher):
            if gone(webserver.pid):
                break
        self.assertTrue(gone(webserver.pid), "the ended web server was not collected (state %s)" %
                        process_state(webserver.pid))
        self.assertIsNone(launcher.proc.poll())

        launcher.paused = False
        launcher.wait_for(b"[WARNING] The console stalled")
        launcher.wait_for(died("WebServer", 5))
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertNotLeftNonBlocking(launcher)

        console = Console(launcher.out, blocks=(full_start(80),))
        self.assertEqual(console.problems, [])
        own = console.own
        self.assertEqual(own[:2], [full_start(80), died("WebServer", 5)], "the launcher's own messages in order")
        self.assertIn(b"".join(own[2:]), stop_tails({"MySQL": 0, "EventSystem": 0}))
        self.assertEqual(len(console.warnings), 1, "one warning after the stall")
        dropped = console.warnings[0]
        self.assertGreater(dropped.get("EventSystem", 0), 0, dropped)
        for name, count in dropped.items():
            self.assertGreater(count, 0, dropped)
        # Whatever was not shown is counted; whatever is shown is whole and in order.
        relayed = console.text("EventSystem")
        self.assertEqual(relayed.count(b"x"), len(relayed), "only the event system's bytes under its header")
        self.assertEqual(dropped["EventSystem"] + len(relayed), FLOOD)
        web = console.text("WebServer")
        lines = web.splitlines(keepends=True)
        numbers = [int(line[4:9]) for line in lines]
        self.assertEqual(lines, [web_line(n) for n in numbers], "whole lines under the web server's header")
        self.assertEqual(numbers, sorted(set(numbers)), "in order")
        self.assertEqual(dropped.get("WebServer", 0) + len(web), WEB_LINES * len(web_line(0)))
        self.assertEqual(console.text("MySQL"), b"")
        # Of the titles that came while the console was stalled only the latest is shown.
        self.assertEqual(console.titles, [title(TICKS, 1000 + TICKS)])

    def test_sigterm_while_stalled(self):
        root = self.make_root()
        root.scenario("eventsystem", "wait-file sync/flood", "flood-stderr %d" % FLOOD, "mark flooded")
        launcher, records = self.launch_and_stall(root)
        root.go("flood")
        root.wait_mark(records["eventsystem"], "flooded")
        launcher.signal(signal.SIGTERM)
        # Never read: the children get their SIGTERM, and the launcher ends.
        for record in records.values():
            root.wait_exit_record(record)
            self.assertOneTerm(record)
        self.assertEqual(launcher.wait_end(), 0)
        self.assertNotLeftNonBlocking(launcher)
        for record in records.values():
            self.assertTrue(gone(record.pid), record)

        # What reached the console before it stalled is whole up to where it stops.
        launcher.read_to_end()
        console = Console(launcher.out, blocks=(full_start(80),), truncated=True)
        self.assertEqual(console.problems, [])
        self.assertEqual(console.own[:1], [full_start(80)])
        relayed = console.text("EventSystem")
        self.assertGreater(len(relayed), 0)
        self.assertEqual(relayed.count(b"x"), len(relayed))
        self.assertEqual({name for name, _ in console.sections}, {"EventSystem"})
        self.assertLessEqual(len(console.warnings), 1)
        # The launcher's own messages that made it are in order.
        assertInOrder(self, console.own[1:], [[TERMINATING], [died(n, 0) for n in NAMES], [ALL_ENDED]])

    def test_restart_while_stalled(self):
        root = self.make_root()
        root.scenario("eventsystem", "wait-file sync/flood", "flood-stderr %d" % FLOOD, "mark flooded",
                      "stdout-hex 19", instance=1)
        launcher, first = self.launch_and_stall(root)
        cmdline = launcher.cmdline()
        root.go("flood")
        root.wait_mark(first["eventsystem"], "flooded")
        # Never read: the first run's children end, the launcher starts itself anew.
        for record in first.values():
            root.wait_exit_record(record)
            self.assertOneTerm(record)
        second = {role: root.wait_record(role, instance=2) for role in ROLES}
        for record in second.values():
            self.assertEqual(record.ppid, launcher.pid)
        self.assertEqual(launcher.cmdline(), cmdline)

        launcher.paused = False
        end = launcher.wait_for(full_start(80), start=len(full_start(80)))
        launcher.settle(0.3)
        self.assertEqual(len(launcher.out), end, "the new run is quiet")
        console = Console(launcher.out, blocks=(full_start(80),))
        self.assertEqual(console.problems, [])
        self.assertEqual({name for name, _ in console.sections}, {"EventSystem"})
        relayed = console.text("EventSystem")
        self.assertEqual(relayed.count(b"x"), len(relayed))
        self.assertEqual(console.own[0], full_start(80))
        self.assertEqual(console.own[-1], full_start(80))
        # Of the first run's last messages, those shown are in their order.
        assertInOrder(self, console.own[1:-1], [[RESTARTING], [TERMINATING], [died(n, 0) for n in NAMES], [ALL_ENDED]])
        self.assertLessEqual(len(console.warnings), 2)

        before = len(launcher.out)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertNotLeftNonBlocking(launcher)
        one_of(self, launcher.out[before:], stop_tails(ALL_DIED), "the stop of the new run")


if __name__ == "__main__":
    unittest.main()
