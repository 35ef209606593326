"""The page's restart on a real installation: only with the installation's token, once per interval.

The token lives in ROOT/lib/restart.token, outside htdocs, made by the page on
first need; a restart request without it is refused with 403. Of the requests
that carry it, one is accepted per interval and the others get 429 with
Retry-After, so that a client asking every second cannot keep the
installation down; /status.json stays readable for anyone.
"""

import os
import re
import stat
import sys
import time
import unittest

from realinstall import (NOBODY, Installation, Launcher, launcher_binary, page_restart_token, post_restart,
                         skip_unless_runnable, wait_until)

START_TIMEOUT = 120
INTERVAL_S = 30           # the page's interval between two accepted restarts
TOKEN = re.compile(r"\A[0-9a-f]{64}\Z")
RESTART_SEEN = "Eventsystem signaled restart. Restarting...\n"
PHP_COMPLAINTS = ("PHP Warning", "PHP Fatal", "PHP Notice", "PHP Deprecated", "PHP Parse error")


class RestartGuard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_runnable()
        launcher_binary()

    def test_as_root(self):
        if os.geteuid() != 0:
            self.skipTest("running the installation as root needs root")
        self.run_guard(as_uid=None, flood=True)

    def test_unprivileged_owner(self):
        # As root the installation belongs to, and runs as, uid 65534; the
        # token is then made by an ordinary user.
        self.run_guard(as_uid=NOBODY if os.geteuid() == 0 else None, flood=False)

    # ------------------------------------------------------------------

    def run_guard(self, as_uid, flood):
        installation = Installation(owner_uid=as_uid)
        self.addCleanup(installation.remove)
        installation.build()
        self.installation = installation
        self.token_path = installation.path("lib", "restart.token")
        self.assertFalse(os.path.lexists(self.token_path), "the builder made a token; the page makes it")

        launcher = Launcher(installation, as_uid)
        self.addCleanup(launcher.stop)
        self.launcher = launcher
        try:
            launcher.wait_for_text("Started WebServer...\n", START_TIMEOUT)
            # The page answers before the event system has recorded itself.
            self.wait_for_status(lambda s: s["event_pid"] is not None, "the event system to run")
            self.check_planted_links_are_refused()
            token = self.check_token_is_made(as_uid if as_uid is not None else os.geteuid())
            self.check_wrong_tokens_are_refused(token)
            accepted_at = self.check_right_token_restarts(token)
            if flood:
                self.check_one_restart_per_interval(token, accepted_at)
            text = launcher.text()
            for complaint in PHP_COMPLAINTS:
                self.assertNotIn(complaint, text, launcher.describe())
        except BaseException:
            sys.stderr.write("\n=== launcher\n%s\n" % launcher.describe())
            raise

    def wait_for_status(self, condition=lambda s: True, what="the page", timeout=START_TIMEOUT):
        return wait_until(lambda: (s := self.installation.status()) and condition(s) and s, timeout, what,
                          self.launcher.describe)

    def restart_seen(self, start=0):
        return self.launcher.text().find(RESTART_SEEN, start) >= 0

    def check_planted_links_are_refused(self):
        """A link in the token's place is neither followed to write a token nor read as one."""
        planted_token = "ab" * 32
        planted_file = self.installation.path("tmp", "planted.token")
        with open(planted_file, "w") as f:
            f.write(planted_token)
        nowhere = self.installation.path("tmp", "nowhere.token")
        before = self.wait_for_status()
        cases = [("a link that points nowhere", nowhere, None),
                 ("a link to a file that holds a token", planted_file, planted_token)]
        for name, target, token in cases:
            with self.subTest(name):
                os.symlink(target, self.token_path)
                try:
                    self.assertIsNone(page_restart_token(self.installation), "the page offered a restart form")
                    code, body = self.installation.page()
                    self.assertIn("Restarting through this page is disabled", body)
                    status, _, _ = post_restart(self.installation, token if token is not None else "00" * 32)
                    self.assertEqual(status, 403)
                    self.assertTrue(os.path.islink(self.token_path))
                    self.assertEqual(os.readlink(self.token_path), target)
                    self.assertFalse(os.path.lexists(nowhere), "the token was written through the link")
                    with open(planted_file) as f:
                        self.assertEqual(f.read(), planted_token)
                finally:
                    os.unlink(self.token_path)
        self.launcher.wait_for_text("is not a plain file", 10)
        after = self.wait_for_status()
        self.assertEqual((after["restarts"], after["event_pid"]), (before["restarts"], before["event_pid"]))
        self.assertFalse(after["restart_requested"])

    def check_token_is_made(self, owner_uid):
        token = page_restart_token(self.installation)
        self.assertIsNotNone(token, "the page has no restart form")
        self.assertRegex(token, TOKEN)
        info = os.lstat(self.token_path)
        self.assertTrue(stat.S_ISREG(info.st_mode), "lib/restart.token is not a plain file")
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o600)
        self.assertEqual(info.st_uid, owner_uid)
        self.assertEqual(self.installation.read("lib", "restart.token"), token)
        self.assertEqual(page_restart_token(self.installation), token, "the token changed between two pages")
        self.assertEqual([n for n in os.listdir(self.installation.path("lib")) if n.startswith("restart.token")],
                         ["restart.token"], "a draft of the token was left behind")
        for directory, _, files in os.walk(self.installation.path("htdocs")):
            for name in files:
                with open(os.path.join(directory, name), "rb") as f:
                    self.assertNotIn(token.encode(), f.read(), "the token is under htdocs")
        return token

    def check_wrong_tokens_are_refused(self, token):
        before = self.wait_for_status()
        other = ("0" if token[0] != "0" else "1") + token[1:]
        cases = [("no token", None), ("an empty token", ""), ("one digit changed", other),
                 ("in capitals", token.upper()), ("one digit more", token + "0"), ("one digit less", token[:-1])]
        for name, wrong in cases:
            with self.subTest(name):
                status, headers, body = post_restart(self.installation, wrong)
                self.assertEqual(status, 403, body)
                self.assertIsNone(headers.get("Location"))
        # The event system ticks once a second; two ticks later a request
        # that had got through would have been claimed and announced.
        later = self.wait_for_status(lambda s: s["ticks"] >= before["ticks"] + 2, "two more ticks", 30)
        self.assertEqual((later["restarts"], later["event_pid"]), (before["restarts"], before["event_pid"]))
        self.assertFalse(later["restart_requested"])
        self.assertFalse(self.restart_seen(), "a request without the right token restarted the installation")

    def check_right_token_restarts(self, token):
        """Returns the monotonic time just before the accepted request was sent."""
        before = self.wait_for_status()
        mark = len(self.launcher.text())
        sent = time.monotonic()
        status, headers, body = post_restart(self.installation, token)
        self.assertEqual(status, 303, body)
        self.assertEqual(headers.get("Location"), "/?restart=requested")
        self.launcher.wait_for_text(RESTART_SEEN, 30, mark)
        after = self.wait_for_status(lambda s: s["event_pid"] != before["event_pid"], "a new event system")
        self.assertEqual(after["restarts"], before["restarts"] + 1)

        # Back within the interval: the next request is turned away.
        status, headers, body = post_restart(self.installation, token)
        elapsed = time.monotonic() - sent
        self.assertLess(elapsed, INTERVAL_S, "the restart took longer than the interval; nothing left to check")
        self.assertEqual(status, 429, body)
        retry = int(headers.get("Retry-After", "0"))
        self.assertGreaterEqual(retry, 1)
        self.assertLessEqual(retry, INTERVAL_S - int(elapsed) + 1)
        self.assertIn("%d s" % retry, body)
        self.assertEqual(page_restart_token(self.installation), token, "the token changed with the restart")
        return sent

    def check_one_restart_per_interval(self, token, first_sent):
        """A request every second, as from a stuck client: one restart per interval, the page stays up."""
        before = self.wait_for_status()
        mark = len(self.launcher.text())
        refused = []   # (sent, received, Retry-After)
        deadline = time.monotonic() + 2 * INTERVAL_S
        while True:
            sent = time.monotonic()
            status, headers, body = post_restart(self.installation, token)
            received = time.monotonic()
            if status == 303:
                break
            self.assertEqual(status, 429, body)
            retry = int(headers.get("Retry-After", "0"))
            self.assertTrue(1 <= retry <= INTERVAL_S, "Retry-After %r" % headers.get("Retry-After"))
            refused.append((sent, received, retry))
            self.assertFalse(self.restart_seen(mark), "a refused request restarted the installation")
            self.assertIsNotNone(self.installation.status(), "/status.json did not answer between two requests")
            self.assertLess(received, deadline, "no restart accepted %d s after the last" % (2 * INTERVAL_S))
            time.sleep(max(0.0, sent + 1.0 - time.monotonic()))
        self.assertGreater(len(refused), 5, "too few refusals to tell anything")
        self.assertGreaterEqual(received + 0.5, first_sent + INTERVAL_S,
                                "a second restart was accepted %.1f s after the first" % (received - first_sent))
        # Retry-After told the truth: nothing was refused once the time it named had passed.
        promised = min(received + retry for _, received, retry in refused)
        late = [s for s, _, _ in refused if s > promised + 0.5]
        self.assertEqual(late, [], "refused after the time that Retry-After named")

        self.launcher.wait_for_text(RESTART_SEEN, 30, mark)
        after = self.wait_for_status(lambda s: s["event_pid"] != before["event_pid"], "a new event system")
        self.wait_for_status(lambda s: s["ticks"] > after["ticks"], "the counter to grow after the restart", 30)
        self.assertEqual(self.installation.status()["restarts"], before["restarts"] + 1)
        self.assertEqual(self.launcher.text().count(RESTART_SEEN, mark), 1)


if __name__ == "__main__":
    unittest.main()
