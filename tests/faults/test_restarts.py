"""Restarts in a row, and restarts that race SIGINT."""

import random
import signal
import unittest

import faultlib
from faultlib import LISTING_END, RESTART_SCENARIO, check, check_children, count, images
from harness import ALL_ENDED, DEFAULT_TIMEOUT, PROMPT_END, RESTARTING, ROLES, TERMINATING, E2ETest


class RestartLoop(E2ETest):

    def test_ten_restarts_keep_descriptors_and_memory(self):
        fds, rss = faultlib.restart_loop(self, 10)
        print("restart loop: 10 restarts, descriptors %r, resident KiB %r" % (fds, rss))


class RestartAgainstSignal(E2ETest):

    def test_sigint_while_the_children_end_for_a_restart(self):
        # The web server ignores the restart's SIGTERM until the test lets it
        # go, so the SIGINTs surely land while the restart is pending.
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name):
                root = self.make_root()
                root.scenario("eventsystem", "wait-file sync/restart", "stdout \\x19", instance=1)
                root.scenario("webserver", "ignore-term", "mark ignoring", "wait-file sync/end", "exit 0",
                              instance=1)
                launcher = self.launch(root)
                launcher.wait_for(LISTING_END)
                webserver = root.wait_record("webserver", launcher=launcher)
                root.wait_mark(webserver, "ignoring", launcher=launcher)
                root.go("restart")
                launcher.wait_for(RESTARTING + TERMINATING)
                for _ in range(3):
                    launcher.signal(number)
                launcher.settle(0.3)
                root.go("end")
                launcher.wait_for(LISTING_END, count=2)
                out = bytes(launcher.out)
                self.assertEqual(count(out, TERMINATING), 1, out)
                self.assertEqual(count(out, ALL_ENDED), 1, out)
                self.assertEqual(images(launcher), 2, out)
                for role in ROLES:
                    root.wait_record(role, 2, launcher=launcher)
                launcher.signal(signal.SIGINT)
                self.assertEqual(launcher.wait_exit(PROMPT_END), 0)
                self.assertEqual(count(launcher.out, TERMINATING), 2)
                self.assertEqual(webserver.refresh().signals, [signal.SIGTERM])
                check_children(root, launcher)

    def test_restart_request_meets_sigint(self):
        # The restart byte and SIGINT close together, either first (the byte
        # is scanned in the pass after it arrives): either the signal came first and the run
        # ends, or the restart was pending and is carried out. Never both,
        # never neither.
        rng = random.Random(4)
        seen = set()
        for attempt in range(8):
            with self.subTest(attempt=attempt):
                root = self.make_root()
                root.scenario("eventsystem", "wait-file sync/restart", "stdout \\x19", instance=1)
                launcher = self.launch(root)
                launcher.wait_for(LISTING_END)
                for role in ROLES:
                    root.wait_record(role, launcher=launcher)
                lead = rng.uniform(-0.05, 0.4)
                if lead < 0:
                    launcher.signal(signal.SIGINT)
                    launcher.settle(-lead)
                    root.go("restart")
                else:
                    root.go("restart")
                    launcher.settle(lead)
                    launcher.signal(signal.SIGINT)
                end_of_first = launcher.wait_for(TERMINATING, timeout=DEFAULT_TIMEOUT)
                launcher.settle(PROMPT_END)
                restarted = RESTARTING in launcher.out[:end_of_first]
                if restarted:
                    seen.add("restart")
                    launcher.wait_for(LISTING_END, count=2)
                    launcher.signal(signal.SIGINT)
                else:
                    seen.add("end")
                    self.assertNotIn(RESTARTING, launcher.out)
                status = launcher.wait_exit(PROMPT_END)
                self.assertEqual(status, 0)
                self.assertEqual(images(launcher), 2 if restarted else 1, bytes(launcher.out))
                self.assertEqual(count(launcher.out, TERMINATING), 2 if restarted else 1, bytes(launcher.out))
                check_children(root, launcher)
        print("restart against SIGINT: outcomes seen %s" % sorted(seen))


if __name__ == "__main__":
    unittest.main()
