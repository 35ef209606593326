"""A short signal storm: SIGINT or SIGTERM, once or twice, at random moments
of the start-up, the supervision and a restart. scripts/stress runs the long
one; FAULTS_SEED repeats a storm."""

import os
import random
import signal
import unittest

import faultlib
from harness import PROMPT_END, E2ETest, until_wait


class SignalInTheNewImagesReadinessWait(faultlib.StormRun):
    """SIGINT once the new image of a restart waits for its database, which
    takes longer to get ready than a stop without a starting database takes.
    The stop holds the database's SIGTERM until the server is ready, so the
    run ends only after that; a storm that took a launcher still running
    PROMPT_END after the signal for one whose old image had a restart
    pending waited for a second listing that never came."""

    READY_AFTER_MS = int(PROMPT_END * 1000) + 1000

    def __init__(self, test):
        super().__init__(test, random.Random(0), with_restart=True)
        self.signal, self.twice, self.database_delay = signal.SIGINT, False, 0

    def describe(self):
        return "SIGINT in the new image's readiness wait, its database ready after %d ms" % self.READY_AFTER_MS

    def prepare(self, root):
        super().prepare(root)
        root.scenario("mysqld", "sleep %d" % self.READY_AFTER_MS, "pidfile", instance=2)

    def inspect(self, root, launcher):
        # The new image's database had its SIGTERM only once it was ready.
        with open(root.records("mysqld")[1].path) as f:
            self.database_events = [line.strip() for line in f if line.startswith(("mark pidfile", "signal"))]

    def await_moment(self, launcher):
        launcher.wait_for(until_wait(), count=2)


class SignalStorm(E2ETest):

    def test_every_run_ends_cleanly(self):
        seed = int(os.environ.get("FAULTS_SEED", random.randrange(1 << 30)))
        runs, failures, outcomes, latency = faultlib.signal_storm(self, 30, seed)
        print("signal storm: seed %d, %d runs, %d failures, %r, longest signal-to-end %.3f s" % (
            seed, runs, len(failures), outcomes, latency))
        self.assertEqual(failures, [], "seed %d" % seed)

    def test_signal_while_the_new_image_waits_for_its_database(self):
        run = SignalInTheNewImagesReadinessWait(self).run()
        self.assertEqual(run.outcome, "signal reached the new image (start-up)")
        self.assertEqual(run.database_events, ["mark pidfile", "signal %d" % signal.SIGTERM])
        print("signal in the new image's readiness wait: ended %.3f s after the signal" % run.latency)


if __name__ == "__main__":
    unittest.main()
