"""The demo page in a real browser: Debian's chromium, headless, driven by puppeteer-core.

tests/real/browser/setup makes chromium, node and puppeteer-core ready (as
root it installs what is missing); browser/drive.js does what a visitor does.
The test skips only where chromium or node cannot be installed.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from realinstall import Installation, Launcher, launcher_binary, skip_unless_runnable, wait_until

BROWSER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")
SETUP = os.path.join(BROWSER_DIR, "setup")
DRIVER = os.path.join(BROWSER_DIR, "drive.js")
CANNOT_INSTALL = 3        # the setup's status when chromium or node cannot be had
START_TIMEOUT = 120
DRIVER_TIMEOUT = 360      # the driver bounds its own run at 300 s
RESTART_SEEN = "Eventsystem signaled restart. Restarting...\n"


def make_browser_ready():
    result = subprocess.run([SETUP], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            stdin=subprocess.DEVNULL, timeout=1800)
    sys.stderr.write(result.stdout)
    if result.returncode == CANNOT_INSTALL:
        raise unittest.SkipTest("no browser: " + result.stdout.strip().splitlines()[-1])
    if result.returncode != 0:
        raise AssertionError("tests/real/browser/setup failed (%d):\n%s" % (result.returncode, result.stdout))


class DemoPageInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_runnable()
        launcher_binary()
        make_browser_ready()

    def test_page_ticks_and_restarts_without_reload(self):
        installation = Installation()
        self.addCleanup(installation.remove)
        installation.build()
        launcher = Launcher(installation)
        self.addCleanup(launcher.stop)
        launcher.wait_for_text("Started WebServer...\n", START_TIMEOUT)
        before = wait_until(lambda: (s := installation.status()) and s["event_pid"] is not None and s,
                            START_TIMEOUT, "the event system to run", launcher.describe)
        mark = len(launcher.text())

        # Outside the installation, which the clean-up removes: the picture
        # must outlive the test.
        shots = tempfile.mkdtemp(prefix="zarvo-browser-")
        screenshot = os.path.join(shots, "page.png")
        driver = subprocess.run(["node", DRIVER, "http://127.0.0.1:%d/" % installation.port, screenshot],
                                cwd=BROWSER_DIR, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                stdin=subprocess.DEVNULL, timeout=DRIVER_TIMEOUT,
                                env={"PATH": "/usr/bin:/bin", "HOME": shots, "LANG": "C.UTF-8"})
        sys.stderr.write("\n=== browser\n%s" % driver.stdout)
        if driver.returncode != 0:
            sys.stderr.write("\n=== launcher\n%s\n" % launcher.describe())
        else:
            shutil.rmtree(shots, ignore_errors=True)
        self.assertEqual(driver.returncode, 0, "the browser checks failed; see the log above")
        self.assertIn("browser checks passed", driver.stdout)

        # The launcher's side of the restart that the button asked for.
        self.assertEqual(launcher.text().count(RESTART_SEEN, mark), 1, launcher.describe())
        after = wait_until(installation.status, 30, "the page", launcher.describe)
        self.assertNotEqual(after["event_pid"], before["event_pid"])
        self.assertEqual(after["restarts"], before["restarts"] + 1)
        self.assertGreaterEqual(after["ticks"], before["ticks"])


if __name__ == "__main__":
    unittest.main()
