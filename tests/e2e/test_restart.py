"""The restart request: the children end, the launcher executes itself anew in the same process."""

import itertools
import os
import shutil
import signal
import struct
import unittest

from harness import (ALL_ENDED, BASE_ENV, E2ETest, RESTARTING, ROLES, TERMINATING, died, error,
                     eventsystem_argv, full_start, loopback_listing, mysqld_argv, title, until_wait,
                     after_wait, open_fds, using_port, webserver_argv)

NAMES = ("MySQL", "EventSystem", "WebServer")


def tick(average, recent):
    return b"\x1f" + struct.pack("<II", average, recent)


class Restart(E2ETest):

    def split_restart(self, out, first_run, request, second_run):
        """Checks first run, request, the three death reports in any order, the end, the new run."""
        out = bytes(out)
        self.assertBytes(out[:len(first_run) + len(request)], first_run + request, "before the restart")
        self.assertBytes(out[len(out) - len(second_run):], second_run, "the new run")
        middle = out[len(first_run) + len(request):len(out) - len(second_run)]
        orders = [b"".join(died(n, 0) for n in order) + ALL_ENDED for order in itertools.permutations(NAMES)]
        self.assertIn(middle, orders, "the children's ends, then the end of supervision")

    def check_new_run(self, root, launcher, first, port):
        """The children of the second run: started by the same process, from the root."""
        second = {role: root.wait_record(role, instance=2, launcher=launcher) for role in ROLES}
        for role in ROLES:
            root.wait_exit_record(first[role])
            self.assertOneTerm(first[role])
            self.assertEqual(second[role].ppid, launcher.pid, "the same process runs again")
            self.assertEqual(sorted(second[role].fds), [0, 1, 2], second[role])
        self.assertEqual(second["mysqld"].argv, mysqld_argv(root.path))
        self.assertEqual(second["eventsystem"].argv, eventsystem_argv(root.path))
        self.assertEqual(second["webserver"].argv, webserver_argv(root.path, port))
        # The first run's pid file was left behind; the new run waited for its own.
        self.assertEqual(second["mysqld"].values["pidfile-at-start"], "0")
        return second

    def finish(self, root, launcher, second):
        before = len(launcher.out)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertBytes(launcher.out[before:], TERMINATING, "end of the new run")
        for role in ROLES:
            root.wait_exit_record(second[role])
            self.assertOneTerm(second[role])

    def test_relative_path_from_another_directory_with_arguments(self):
        root = self.make_root()
        elsewhere = self.make_root()  # only its lib/launcher.ini is used
        elsewhere.write("lib/launcher.ini", b"webPort=8081\n")
        root.write("lib/launcher.ini", b"webPort=8082\r\n")
        # A record before the restart byte is shown; one after it in the same chunk is not.
        root.scenario("eventsystem", "wait-file sync/restart",
                      "stdout-hex " + (tick(1, 2) + b"\x19" + tick(3, 4)).hex(), instance=1)
        argv = [os.path.relpath(root.file("bin/zarvo"), elsewhere.path), "extra", "two words", ""]
        launcher = self.launch(root, argv=argv, cwd=elsewhere.path)
        launcher.wait_for(b"/\n\n")
        first_run = full_start(8081)
        self.assertBytes(launcher.out, first_run)
        first = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
        cmdline = launcher.cmdline()
        self.assertEqual(cmdline, [a.encode() for a in argv])
        fds = open_fds(launcher.pid)

        root.go("restart")
        launcher.wait_for(loopback_listing(8082))
        self.split_restart(launcher.out, first_run, title(1, 2) + RESTARTING + TERMINATING, full_start(8082))
        self.assertEqual(launcher.cmdline(), cmdline, "argv unchanged")
        self.assertEqual(open_fds(launcher.pid), fds, "the first run's pipes do not survive the execution")
        self.assertEqual(elsewhere.read("lib/launcher.ini"), b"webPort=8081\n")
        self.assertEqual(root.read("lib/launcher.ini"), b"webPort=8082\n", "the new run reads and writes the root's file")
        second = self.check_new_run(root, launcher, first, 8082)
        self.finish(root, launcher, second)

    def test_started_through_path_by_a_link(self):
        root = self.make_root()
        elsewhere = self.make_root()
        # Found through PATH, as a link into the installation; the launch
        # directory has no lib directory, so the first save fails.
        os.makedirs(elsewhere.file("links"))
        os.symlink(root.file("bin/zarvo"), elsewhere.file("links", "zarvo"))
        shutil.rmtree(elsewhere.file("lib"))
        root.scenario("eventsystem", "wait-file sync/restart", "stdout-hex 19", instance=1)
        env = dict(BASE_ENV, PATH=elsewhere.file("links") + ":" + BASE_ENV["PATH"])
        launcher = self.launch(root, argv=["zarvo"], cwd=elsewhere.path, env=env)
        launcher.wait_for(b"/\n\n")
        first_run = (using_port(80) + error(b"[WARNING] Could not save configuration! Errorcode: [-1]\n")
                     + until_wait() + after_wait() + loopback_listing(80))
        self.assertBytes(launcher.out, first_run)
        first = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
        self.assertEqual(first["mysqld"].argv, mysqld_argv(root.path), "the root is the link's target's")

        root.go("restart")
        launcher.wait_for(loopback_listing(80), start=len(first_run))
        self.split_restart(launcher.out, first_run, RESTARTING + TERMINATING, full_start(80))
        self.assertEqual(launcher.cmdline(), [b"zarvo"])
        self.assertEqual(root.read("lib/launcher.ini"), b"webPort=80\n")
        second = self.check_new_run(root, launcher, first, 80)
        self.finish(root, launcher, second)


if __name__ == "__main__":
    unittest.main()
