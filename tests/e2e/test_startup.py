"""A normal start-up: output, the children's command lines and what they inherit."""

import os
import signal
import unittest

from harness import (E2ETest, NAMES, NOTICE, PROMPT_RE, ROLES, cannot_bind, eventsystem_argv, prompt, full_start,
                     header, mysqld_argv, pipe_max_size, until_wait, using_port, webserver_argv)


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


class ReadinessWait(E2ETest):

    def test_stale_pid_file_and_stopped_database(self):
        root = self.make_root()
        root.write("lib/zarvo_db.pid", b"4242\n")
        root.scenario("mysqld", "stop-self", "wait-file sync/ready", "stderr after the stop\\n", "pidfile")
        launcher = self.launch(root)
        mysqld = root.wait_record("mysqld", launcher=launcher)
        self.assertEqual(mysqld.values["pidfile-at-start"], "0", "the stale pid file must be gone before the spawn")
        root.wait_state(mysqld, "T")
        # A stopped database is still starting: the wait goes on through a few
        # readiness tests, nothing is reported.
        launcher.settle(0.8)

        # What the database does once it goes on shows that the wait held:
        # its pid file lets the start-up go on, and the line it wrote first
        # is relayed in the first pass, right after the listing. A wait that
        # had taken the stop for an end would have said so before.
        os.kill(mysqld.pid, signal.SIGCONT)
        root.wait_mark(mysqld, "continued", launcher=launcher)
        root.go("ready")
        after_stop = header("MySQL") + b"after the stop\n"
        launcher.wait_for(after_stop)
        self.assertBytes(launcher.out, full_start(80) + after_stop)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertStopped(launcher.out, full_start(80) + after_stop, *NAMES)


if __name__ == "__main__":
    unittest.main()
