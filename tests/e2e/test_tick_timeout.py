"""--tick-timeout: an event system that is alive but reports no tick."""

import signal
import struct
import unittest

from claim_support import NOBODY, notice, prepare_for
from harness import NAMES, E2ETest, died, error, loopback_listing, status, title

PORT = 8095


def tick(average, recent):
    return (b"\x1f" + struct.pack("<II", average, recent)).hex()


def silent(seconds):
    return error(b"[WARNING] No tick from the event system for %d s\n" % seconds)


BACK = status(b"[NOTICE] Ticks from the event system again\n")


def ticking(count, every_ms):
    """A scenario's lines: count ticks, every_ms apart."""
    lines = []
    for n in range(count):
        lines += ["stdout-hex " + tick(n, n), "sleep %d" % every_ms]
    return lines


def voluntary_switches(pid):
    with open("/proc/%d/task/%d/status" % (pid, pid)) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise AssertionError("no switch count for %d" % pid)


class TickTimeout(E2ETest):

    def start(self, root, *options, user=None):
        prepare_for(root, user, PORT)
        launcher = self.launch(root, argv=[root.file("bin/zarvo")] + list(options), user=user)
        offset = launcher.wait_for(loopback_listing(PORT))
        return launcher, offset

    def test_report_gives_the_line_and_ticks_clear_it(self):
        """Under report only the line: the event system runs on, and the next
        silence after ticks came back is reported again; as root and another user."""
        for user in (None, NOBODY):
            with self.subTest(user=user):
                root = self.make_root()
                root.scenario("eventsystem", "wait-file sync/tick", "stdout-hex " + tick(7, 9))
                launcher, offset = self.start(root, "--tick-timeout=1", user=user)
                end = launcher.wait_for(silent(1), start=offset)
                self.assertBytes(launcher.out[offset:end], silent(1))
                root.go("tick")
                end = launcher.wait_for(silent(1), start=end)
                self.assertBytes(launcher.out[offset:end], silent(1) + BACK + title(7, 9) + silent(1))
                eventsystem = root.wait_record("eventsystem", launcher=launcher)
                self.assertEqual(eventsystem.refresh().signals, [], "no signal under report")
                launcher.signal(signal.SIGTERM)
                self.assertEqual(launcher.wait_exit(), 0)
                self.assertStopped(launcher.out, bytes(launcher.out[:end]), *NAMES)

    def test_under_exit_the_silence_is_a_crash(self):
        root = self.make_root()
        launcher, offset = self.start(root, "--tick-timeout=1", "--on-crash=exit")
        self.assertEqual(launcher.wait_exit(), 6)
        tail = bytes(launcher.out[offset:])
        head = (silent(1) + error(b'[ERROR] "EventSystem" crashed: no tick for 1 s\n')
                + error(b"[ERROR] Stopping the installation (--on-crash=exit)\n"))
        self.assertBytes(tail[:len(head)], head)
        self.assertStopped(tail[len(head):], b"", *NAMES, what="the stop after the silence")
        eventsystem = root.wait_record("eventsystem", launcher=launcher)
        self.assertEqual(eventsystem.refresh().signals[:1], [signal.SIGTERM])

    def test_under_restart_the_silent_event_system_gets_its_sigterm_and_the_run_restarts(self):
        root = self.make_root()
        # The new image's event system ticks for longer than the test needs.
        root.scenario("eventsystem", *ticking(200, 100), instance=2)
        launcher, offset = self.start(root, "--tick-timeout=1", "--on-crash=restart")
        head = (silent(1) + error(b'[ERROR] "EventSystem" crashed: no tick for 1 s\n')
                + status(b"Restarting the installation in 1 s (crash 1 within 10 minutes)...\n")
                + died("EventSystem", 0))
        end = launcher.wait_for(head, start=offset)
        self.assertBytes(launcher.out[offset:end], head)
        first = root.wait_record("eventsystem", launcher=launcher)
        self.assertEqual(first.refresh().signals, [signal.SIGTERM])
        launcher.wait_for(loopback_listing(PORT), start=end)
        second = root.wait_record("eventsystem", instance=2, launcher=launcher)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertEqual(second.ppid, launcher.pid)

    def test_nothing_wakes_the_launcher_at_rest(self):
        """Without the option no timer; with it one, far off: neither wakes a
        launcher whose children are quiet."""
        for options in ((), ("--tick-timeout=86400",)):
            with self.subTest(options=options):
                root = self.make_root()
                launcher, _ = self.start(root, *options)
                for record in (root.wait_record(role, launcher=launcher) for role in ("mysqld", "eventsystem",
                                                                                      "webserver")):
                    root.wait_mark(record, "idle", launcher=launcher)
                # At rest once two readings a while apart agree; then it stays so.
                before = voluntary_switches(launcher.pid)
                for _ in range(50):
                    launcher.settle(0.5)
                    now = voluntary_switches(launcher.pid)
                    if now == before:
                        break
                    before = now
                launcher.settle(2.0)
                self.assertEqual(voluntary_switches(launcher.pid), before, "the launcher woke at rest")
                launcher.signal(signal.SIGTERM)
                self.assertEqual(launcher.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
