"""A normal start-up: output, the children's command lines and what they
inherit, whatever signal state the launcher itself inherited."""

import os
import signal
import unittest

from harness import (E2ETest, NAMES, NOTICE, PROMPT_RE, ROLES, cannot_bind, eventsystem_argv, prompt, full_start,
                     mysqld_argv, pipe_max_size, sigmask, until_wait, using_port, webserver_argv)
from survival_support import signal_state


class NormalStartUp(E2ETest):

    def test_output_children_and_sigterm(self):
        root = self.make_root()
        # A signal ignored at the launcher's start stays ignored in the
        # children; one that was blocked is not blocked in them.
        launcher = self.launch(root, ignore=(signal.SIGUSR1,), block=(signal.SIGUSR2,))
        launcher.wait_for(b"/\n\n")
        self.assertBytes(launcher.out, full_start(80))
        self.assertEqual(root.read("lib/launcher.ini"), b"webPort=80\n")

        records = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
        expected = {
            "mysqld": (mysqld_argv(root.path), root.path),
            "eventsystem": (eventsystem_argv(root.path), root.file("htdocs")),
            "webserver": (webserver_argv(root.path, 80), root.file("htdocs")),
        }
        launcher_stdin = os.readlink("/proc/%d/fd/0" % launcher.pid).encode()
        for role, (argv, cwd) in expected.items():
            record = records[role]
            with self.subTest(role=role):
                self.assertEqual(record.argv, argv)
                self.assertEqual(record.cwd, cwd)
                self.assertEqual(record.env, [], "the environment must be empty")
                self.assertEqual(record.ppid, launcher.pid)
                self.assertEqual(sorted(record.fds), [0, 1, 2], record)
                self.assertEqual(record.fds[0], launcher_stdin, "standard input is shared")
                self.assertTrue(record.fds[1].startswith(b"pipe:") and record.fds[2].startswith(b"pipe:"), record)
                self.assertNotEqual(record.fds[1], record.fds[2])
                self.assertEqual(int(record.values["pipesz1"]), pipe_max_size())
                self.assertEqual(int(record.values["pipesz2"]), pipe_max_size())
                self.assertSignalState(record, blocked=(), ignored=(signal.SIGUSR1,))
                self.assertEqual(record.pdeathsig, signal.SIGTERM, record)
        # Each child has pipes of its own.
        pipes = [records[r].fds[n] for r in ROLES for n in (1, 2)]
        self.assertEqual(len(set(pipes)), len(pipes))

        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertStopped(launcher.out, full_start(80), *NAMES)
        for role in ROLES:
            root.wait_exit_record(records[role])
            self.assertOneTerm(records[role])


class NotRoot(E2ETest):

    def test_notice_reserved_port_and_database_user(self):
        root = self.make_root()
        for name in ("lib", "record"):
            os.chmod(root.file(name), 0o777)
        launcher = self.launch(root, user=65534)
        # Port 80 is reserved for root: the same as a port in use.
        match = launcher.wait_match(PROMPT_RE)
        self.assertBytes(launcher.out, NOTICE + cannot_bind(80) + prompt(int(match.group(1))))
        launcher.send(b"8080\n")
        mysqld = root.wait_record("mysqld", launcher=launcher)
        root.wait_mark(mysqld, "pidfile", launcher=launcher)
        self.assertEqual(mysqld.argv, mysqld_argv(root.path, admin=False))
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertStopped(launcher.out[match.end():], using_port(8080) + until_wait(), "MySQL")
        self.assertEqual(root.read("lib/launcher.ini"), b"webPort=8080\n")


class SignalState(E2ETest):
    """The launcher handles its signals whatever mask it inherited; the children
    begin with an empty mask and with only what was ignored at the start ignored."""

    def test_inherited_mask_and_ignored_signals(self):
        handled = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGCHLD)
        # blocked at the start, ignored at the start
        for blocked, ignored in ((handled, (signal.SIGUSR1,)),
                                 ((signal.SIGUSR2,), ()),
                                 ((), (signal.SIGHUP, signal.SIGPIPE))):
            with self.subTest(blocked=[s.name for s in blocked], ignored=[s.name for s in ignored]):
                root = self.make_root()
                launcher = self.launch(root, block=blocked, ignore=ignored)
                launcher.wait_for(b"/\n\n")
                self.assertBytes(launcher.out, full_start(80))
                records = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
                own = signal_state(launcher.pid)
                self.assertEqual(own["SigBlk"] & sigmask(*handled), 0, "the launcher's own mask")
                self.assertEqual(own["SigIgn"] & sigmask(*ignored), sigmask(*ignored), "still ignored in the launcher")
                for role, record in records.items():
                    with self.subTest(role=role):
                        self.assertSignalState(record, blocked=(), ignored=ignored)
                launcher.signal(signal.SIGTERM)
                self.assertEqual(launcher.wait_exit(10), 0)
                self.assertStopped(launcher.out, full_start(80), *NAMES)
                for record in records.values():
                    self.assertOneTerm(record)


if __name__ == "__main__":
    unittest.main()
