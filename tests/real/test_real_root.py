"""A real installation run by root: the database server gets --user=root."""

import unittest

from realinstall import LONGEST_ROOT, AsRoot
from scenario import ScenarioMixin


class RealInstallationAsRoot(AsRoot, ScenarioMixin, unittest.TestCase):
    def test_build_start_restart_stop_and_start_again(self):
        # In the longest root whose socket path still fits, so that the
        # builder's limit is known to be the real one.
        self.run_installation(as_uid=self.as_uid, root_length=LONGEST_ROOT)


if __name__ == "__main__":
    unittest.main()
