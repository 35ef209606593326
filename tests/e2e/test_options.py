"""The command line: --help, --version, usage errors before anything starts, the commands' dispatch."""

import os
import re
import subprocess
import unittest

from claim_support import NOBODY, as_user, prepare_for
from harness import BASE_ENV, E2ETest

USAGE = 64
NOT_RUNNING = 3
HELP_STATUSES = (b"  0 ", b"  2 ", b"  3 ", b"  4 ", b"  5 ", b"  6 ", b"  7 ", b"  8 ", b"  9 ", b"  64 ",
                 b"  255 ")


class CommandLine(E2ETest):

    def run_zarvo(self, root, args, user=None):
        """Runs ROOT/bin/zarvo ARGS from another directory; (status, stdout, stderr)."""
        done = subprocess.run([root.file("bin/zarvo")] + list(args), cwd="/", env=dict(BASE_ENV),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=20,
                              preexec_fn=as_user(user))
        return done.returncode, done.stdout, done.stderr

    def assertUntouched(self, root, before):
        self.assertEqual(self.listing(root), before, "the root changed")

    def listing(self, root):
        found = []
        for directory, _, files in os.walk(root.path):
            found += [os.path.relpath(os.path.join(directory, name), root.path) for name in files]
        return sorted(found)

    def test_help_and_version(self):
        for user in (None, NOBODY):
            with self.subTest(user=user):
                root = self.make_root()
                prepare_for(root, user)
                before = self.listing(root)
                for args in (["--help"], ["-h"]):
                    code, out, err = self.run_zarvo(root, args, user)
                    self.assertEqual((code, err), (0, b""), args)
                    self.assertTrue(out.startswith(b"Usage: zarvo [OPTION]...\n"), out)
                    for needle in (b"--on-crash=POLICY", b"--tick-timeout=SECONDS", b"status [--json]",
                                   b"\nExit status:\n") + HELP_STATUSES:
                        self.assertIn(needle, out)
                code, out, err = self.run_zarvo(root, ["--version"], user)
                self.assertEqual((code, err), (0, b""))
                self.assertRegex(out, re.compile(rb"\Azarvo [0-9]+\.[0-9]+\.[0-9]+\n\Z"))
                self.assertUntouched(root, before)

    def test_usage_errors_say_one_line_and_start_nothing(self):
        cases = [
            (["--bogus"], b"zarvo: unknown option '--bogus'; see 'zarvo --help'\n"),
            (["--on-crash=maybe"],
             b"zarvo: bad value 'maybe' for --on-crash (report, restart or exit); see 'zarvo --help'\n"),
            (["--on-crash"], b"zarvo: '--on-crash' needs a value; see 'zarvo --help'\n"),
            (["--tick-timeout=0"],
             b"zarvo: bad value '0' for --tick-timeout (whole seconds, 1 to 86400); see 'zarvo --help'\n"),
            (["--on-crash=exit", "--on-crash=restart"], b"zarvo: '--on-crash' given twice; see 'zarvo --help'\n"),
            (["extra"], b"zarvo: unknown command 'extra'; see 'zarvo --help'\n"),
            (["status", "--on-crash=exit"],
             b"zarvo: '--on-crash' does not go with 'status'; see 'zarvo --help'\n"),
            (["--help", "--version"], b"zarvo: '--help' goes alone; see 'zarvo --help'\n"),
            (["--json"], b"zarvo: '--json' goes only with 'status'; see 'zarvo --help'\n"),
        ]
        for user in (None, NOBODY):
            root = self.make_root()
            prepare_for(root, user)
            before = self.listing(root)
            for args, line in cases:
                with self.subTest(user=user, args=args):
                    code, out, err = self.run_zarvo(root, args, user)
                    self.assertEqual((code, out, err), (USAGE, b"", line))
                    self.assertUntouched(root, before)
                    self.assertEqual(root.records("mysqld"), [], "nothing started")

    def test_commands_reach_the_launcher_of_the_root_not_a_run(self):
        """With no launcher running, status and stop say so with 3 and start nothing."""
        root = self.make_root()
        prepare_for(root, None)
        before = self.listing(root)
        for args in (["status"], ["status", "--json"], ["stop"]):
            with self.subTest(args=args):
                code, _, _ = self.run_zarvo(root, args)
                self.assertEqual(code, NOT_RUNNING)
                self.assertEqual(root.records("mysqld"), [], "nothing started")
        self.assertUntouched(root, before)


if __name__ == "__main__":
    unittest.main()
