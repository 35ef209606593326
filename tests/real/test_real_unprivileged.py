"""A real installation run by an ordinary user who owns the root.

As root the test switches to uid/gid 65534 with no groups; otherwise it runs
as the current user, which is unprivileged already.
"""

import unittest

from realinstall import AsUnprivilegedOwner
from scenario import ScenarioMixin


class RealInstallationUnprivileged(AsUnprivilegedOwner, ScenarioMixin, unittest.TestCase):
    def test_build_start_restart_stop_and_start_again(self):
        self.run_installation(as_uid=self.as_uid)


if __name__ == "__main__":
    unittest.main()
