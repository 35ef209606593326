"""Restarts in a row, and restarts that race SIGINT."""

import signal
import unittest

import faultlib
from faultlib import LISTING_END, check_children, count, images
from harness import ALL_ENDED, PROMPT_END, RESTARTING, ROLES, TERMINATING, E2ETest

# The web server of the first image outlives the restart's SIGTERM until the
# test lets it end: until then the old image cannot execute the new one, so a
# signal that the old image has taken (it is no longer pending) before the
# release reached the old image's hooks, never the new image before its own.
HELD_WEBSERVER = ("ignore-term", "mark ignoring", "wait-file sync/end", "exit 0")

# How long after the restart byte's release the SIGINT follows (negative:
# before it). The byte is scanned at the first pass after it arrives, up to
# 250 ms later, so a SIGINT sent before it ends the run, one sent well after
# it finds the restart pending, and in between the scheduler decides.
LEADS = (-0.05, 0.0, 0.1, 0.2, 0.22, 0.24, 0.26, 0.3, 0.6)
# A slow machine may leave the byte unscanned even 0.6 s on: then the lead is
# doubled, a few times, until the restart side has been seen.
MORE_LEAD = 3


class RestartLoop(E2ETest):

    def test_ten_restarts_keep_descriptors_and_memory(self):
        fds, rss = faultlib.restart_loop(self, 10)
        print("restart loop: 10 restarts, descriptors %r, resident KiB %r" % (fds, rss))


class RestartAgainstSignal(E2ETest):

    def held_restart(self):
        """A first image whose event system asks for a restart once the test
        releases it, and whose web server holds the restart until `sync/end`."""
        root = self.make_root()
        root.scenario("eventsystem", "wait-file sync/restart", "stdout \\x19", instance=1)
        root.scenario("webserver", *HELD_WEBSERVER, instance=1)
        launcher = self.launch(root)
        launcher.wait_for(LISTING_END)
        records = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
        root.wait_mark(records["webserver"], "ignoring", launcher=launcher)
        return root, launcher, records

    def test_signals_while_the_children_end_for_a_restart(self):
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name):
                root, launcher, records = self.held_restart()
                root.go("restart")
                launcher.wait_for(RESTARTING + TERMINATING)
                for _ in range(3):
                    launcher.signal(number)
                launcher.wait_signals_taken(number)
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
                self.assertEqual(records["webserver"].refresh().signals, [signal.SIGTERM])
                check_children(root, launcher)

    def race(self, lead):
        """One restart byte against one SIGINT; returns which won."""
        root, launcher, records = self.held_restart()
        if lead < 0:
            launcher.signal(signal.SIGINT)
            launcher.settle(-lead)
            root.go("restart")
        else:
            root.go("restart")
            launcher.settle(lead)
            launcher.signal(signal.SIGINT)
        launcher.wait_signals_taken(signal.SIGINT)
        root.go("end")
        end_of_first = launcher.wait_for(TERMINATING)
        restarted = RESTARTING in launcher.out[:end_of_first]
        if restarted:
            launcher.wait_for(LISTING_END, count=2)
            for role in ROLES:
                root.wait_record(role, 2, launcher=launcher)
            launcher.signal(signal.SIGINT)
        # Never both, never neither: a run that ended has no restart message
        # at all, a restart is carried out once, after all children of the
        # first image had ended, and its image ends on SIGINT.
        self.assertEqual(launcher.wait_exit(PROMPT_END), 0)
        out = bytes(launcher.out)
        self.assertEqual(count(out, RESTARTING), 1 if restarted else 0, out)
        self.assertEqual(images(launcher), 2 if restarted else 1, out)
        self.assertEqual(count(out, TERMINATING), 2 if restarted else 1, out)
        if restarted:
            second_image = [m.start() for m in faultlib.USING_PORT.finditer(out)][1]
            self.assertTrue(out[:second_image].endswith(ALL_ENDED), out)
        check_children(root, launcher)
        return "restart" if restarted else "end"

    def test_restart_request_meets_sigint(self):
        # Both outcomes must come up over the runs: a race test that only
        # ever sees one side checks nothing of the other.
        seen = {}
        for lead in LEADS:
            with self.subTest(lead=lead):
                seen.setdefault(self.race(lead), []).append(lead)
        lead = max(LEADS)
        for _ in range(MORE_LEAD):
            if "restart" in seen:
                break
            lead *= 2
            with self.subTest(lead=lead):
                seen.setdefault(self.race(lead), []).append(lead)
        print("restart against SIGINT: leads by outcome %r" % seen)
        self.assertEqual(sorted(seen), ["end", "restart"], "outcomes by lead: %r" % seen)


if __name__ == "__main__":
    unittest.main()
