"""A short signal storm: SIGINT or SIGTERM, once or twice, at random moments
of the start-up, the supervision and a restart. scripts/stress runs the long
one; FAULTS_SEED repeats a storm."""

import os
import random
import unittest

import faultlib
from harness import E2ETest


class SignalStorm(E2ETest):

    def test_every_run_ends_cleanly(self):
        seed = int(os.environ.get("FAULTS_SEED", random.randrange(1 << 30)))
        runs, failures, outcomes, latency = faultlib.signal_storm(self, 30, seed)
        print("signal storm: seed %d, %d runs, %d failures, %r, longest signal-to-end %.3f s" % (
            seed, runs, len(failures), outcomes, latency))
        self.assertEqual(failures, [], "seed %d" % seed)


if __name__ == "__main__":
    unittest.main()
