"""A real installation run by root: the database server gets --user=root."""

import os
import unittest

from realinstall import LONGEST_ROOT, launcher_binary, skip_unless_runnable
from scenario import ScenarioMixin


class RealInstallationAsRoot(ScenarioMixin, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_runnable()
        if os.geteuid() != 0:
            raise unittest.SkipTest("running the installation as root needs root")
        launcher_binary()

    def test_build_start_restart_stop_and_start_again(self):
        # In the longest root whose socket path still fits, so that the
        # builder's limit is known to be the real one.
        self.run_installation(as_uid=None, root_length=LONGEST_ROOT)


if __name__ == "__main__":
    unittest.main()
