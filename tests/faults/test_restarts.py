"""Restarts in a row, and restarts that meet a termination request."""

import signal
import unittest

import faultlib
from faultlib import LISTING_END, STOP_BOUND, all_records, check_children, count, images
from stop_support import forcing
from harness import (ALL_ENDED, DEFAULT_TIMEOUT, NAMES, PROMPT_END, RESTARTING, ROLES, TERMINATING, E2ETest,
                     deadline_loop, died, header)

# The web server of the first image outlives the restart's SIGTERM until the
# test lets it end, and writes a line when the test asks: the children's end
# for the restart lasts as long as the test wants.
HELD_WEBSERVER = ("ignore-term", "mark ignoring", "wait-file sync/say", "stderr still ending\\n",
                  "wait-file sync/end", "exit 0")
SAID = header("WebServer") + b"still ending\n"

# How long after the restart byte's release the SIGINT follows (negative:
# before it). The byte is scanned at the next pass, up to 250 ms later; then
# the children end at once and the new image begins. A SIGINT before that is
# handled by the first image, which stops without a new one; one well after
# it reaches the new image, which stops in its start-up; in between the
# scheduler decides.
LEADS = (-0.05, 0.0, 0.02, 0.05, 0.1, 0.15, 0.2, 0.24, 0.26, 0.3, 0.6)
# A slow machine may not have begun the new image even 0.6 s on: then the
# lead is doubled, a few times, until the new image's side has been seen.
MORE_LEAD = 3
BEFORE, NEW_IMAGE = "stopped before the restart took effect", "signal reached the new image"


class RestartLoop(E2ETest):

    def test_ten_restarts_keep_descriptors_and_memory(self):
        fds, rss = faultlib.restart_loop(self, 10)
        print("restart loop: 10 restarts, descriptors %r, resident KiB %r" % (fds, rss))


class RestartAgainstSignal(E2ETest):

    def start(self, held):
        """A first image whose event system asks for a restart once the test
        releases it; with `held`, its web server holds the restart's end."""
        root = self.make_root()
        root.scenario("eventsystem", "wait-file sync/restart", "stdout \\x19", instance=1)
        if held:
            root.scenario("webserver", *HELD_WEBSERVER, instance=1)
        launcher = self.launch(root)
        launcher.wait_for(LISTING_END)
        records = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
        if held:
            root.wait_mark(records["webserver"], "ignoring", launcher=launcher)
        return root, launcher, records

    def image_ends(self, launcher, what):
        try:
            return faultlib.split_images(bytes(launcher.out), what)
        except faultlib.Failure as failure:
            self.fail(str(failure))

    def test_requests_while_the_children_end_for_a_restart(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for twice in (False, True):
                with self.subTest(signal=number.name, twice=twice):
                    self.request_during_restart(number, twice)

    def request_during_restart(self, number, twice):
        """One request turns the restart into a stop: no new image, one
        termination message. A second Ctrl-C while the children still end
        forces the stop: the child still running gets SIGKILL, named, after its
        one SIGTERM, and the launcher ends once it has ended; a second SIGTERM
        or SIGHUP joins the stop."""
        root, launcher, records = self.start(held=True)
        root.go("restart")
        at = launcher.wait_for(RESTARTING + TERMINATING)
        for name in ("MySQL", "EventSystem"):
            launcher.wait_for(died(name, 0), start=at)
        before = len(launcher.out)
        launcher.signal(number)
        launcher.wait_signals_taken(number)
        # A drain stops at a pending request, so the web server's line, written
        # now, is read only after the request was handled: a second request
        # finds the stop under way.
        root.go("say")
        launcher.wait_for(SAID, start=before)
        webserver = records["webserver"]
        forces = twice and number == signal.SIGINT
        if twice and not forces:
            launcher.signal(number)
            launcher.wait_signals_taken(number)
        if forces:
            launcher.signal(number)
            self.assertEqual(launcher.wait_exit(PROMPT_END), 0)
            self.assertBytes(launcher.out[before:],
                             SAID + forcing("WebServer", webserver.pid) + died("WebServer", 0) + ALL_ENDED,
                             "after the requests")
            self.assertOneTerm(webserver)
        else:
            root.go("end")
            self.assertEqual(launcher.wait_exit(PROMPT_END), 0)
            self.assertBytes(launcher.out[before:], SAID + died("WebServer", 0) + ALL_ENDED, "after the request")
            self.assertOneTerm(webserver)
        out = bytes(launcher.out)
        self.assertEqual(images(launcher), 1, out)
        self.assertEqual(count(out, TERMINATING), 1, out)
        for role in ("mysqld", "eventsystem"):
            self.assertOneTerm(records[role])
        check_children(root, launcher, forced={(1, "WebServer")} if forces else ())
        self.assertEqual(len(all_records(root)), len(ROLES), "no child of a new image")

    def race(self, lead):
        """The restart request against one SIGINT; returns where the signal
        took effect."""
        root, launcher, records = self.start(held=False)
        if lead < 0:
            launcher.signal(signal.SIGINT)
            launcher.settle(-lead)
            root.go("restart")
        else:
            root.go("restart")
            launcher.settle(lead)
            launcher.signal(signal.SIGINT)
        # Never lost, never both: the run stops in the first image or in the
        # new one, and then no further image begins.
        status = launcher.wait_exit(STOP_BOUND)
        ends = self.image_ends(launcher, "SIGINT %.2f s after the restart request" % lead)
        out = bytes(launcher.out)
        first = ends[0]
        self.assertTrue(first.supervised and first.started == set(NAMES) and first.all_ended, out)
        instances = {record.instance for record in all_records(root)}
        if status == -signal.SIGINT:
            # The new image had not yet put its hooks in place: the signal had
            # the launcher's inherited effect, before anything was started.
            self.assertEqual((len(ends), first.restart, instances), (1, True, {1}), out)
            outcome = "inherited effect in the new image before its hooks"
        else:
            self.assertEqual(status, 0, out)
            # A new image that took the signal before it started anything
            # printed no termination message.
            self.assertEqual(count(out, TERMINATING), len([end for end in ends if not end.before_start]), out)
            self.assertTrue(all(end.all_ended for end in ends), out)
            if len(ends) == 1:
                # With or without the restart message: the request came too
                # late for a stop under way, or the stop took the restart over.
                self.assertEqual(instances, {1}, out)
                outcome = BEFORE + (", the restart's message first" if first.restart else "")
            else:
                self.assertEqual(len(ends), 2, out)
                self.assertTrue(first.restart and not ends[1].restart, out)
                self.assertEqual(instances, {1, 2} if ends[1].started else {1}, out)
                outcome = NEW_IMAGE
        check_children(root, launcher)
        return outcome

    def test_restart_request_meets_sigint(self):
        # Both outcomes must come up over the runs: a race test that only
        # ever sees one side checks nothing of the other.
        seen = {}
        for lead in LEADS:
            with self.subTest(lead=lead):
                seen.setdefault(self.race(lead), []).append(lead)
        lead = max(LEADS)
        for _ in range(MORE_LEAD):
            if NEW_IMAGE in seen:
                break
            lead *= 2
            with self.subTest(lead=lead):
                seen.setdefault(self.race(lead), []).append(lead)
        print("restart against SIGINT: leads by outcome %r" % seen)
        sides = {outcome.split(",")[0] for outcome in seen}
        self.assertTrue({BEFORE, NEW_IMAGE} <= sides, "outcomes by lead: %r" % seen)


if __name__ == "__main__":
    unittest.main()
