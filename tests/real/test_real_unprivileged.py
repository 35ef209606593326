"""A real installation run by an ordinary user who owns the root.

As root the test switches to uid/gid 65534 with no groups; otherwise it runs
as the current user, which is unprivileged already.
"""

import os
import shutil
import unittest

from realinstall import NOBODY, launcher_binary, skip_unless_runnable
from scenario import ScenarioMixin


class RealInstallationUnprivileged(ScenarioMixin, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_runnable()
        launcher_binary()
        if os.geteuid() == 0 and shutil.which("setpriv") is None:
            raise AssertionError("setpriv (util-linux) is needed to drop root privileges")

    def test_build_start_restart_stop_and_start_again(self):
        self.run_installation(as_uid=NOBODY if os.geteuid() == 0 else None)


if __name__ == "__main__":
    unittest.main()
