"""The service manager's readiness protocol through a socket of the test's own,
and the unit file that uses it."""

import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import time
import unittest

from harness import (BASE_ENV, DEFAULT_TIMEOUT, NAMES, E2ETest, ROLES, error, full_start, loopback_listing,
                     deadline_loop)

HERE = os.path.dirname(os.path.abspath(__file__))
UNIT_FILE = os.path.join(HERE, "..", "..", "packaging", "systemd", "zarvo.service")


def tick(average, recent):
    return b"\x1f" + struct.pack("<II", average, recent)


def status(average, recent):
    return b"STATUS=Zarvo - Eventsystem Tick Time (average/recent): %dms / %dms" % (average, recent)


class NotifySocket:
    """A datagram socket where the service manager's would be; every message
    with its arrival on the monotonic clock."""

    def __init__(self, test, root, abstract=False):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        if abstract:
            name = "zarvo-notify-%d-%d" % (os.getpid(), id(self))
            self.sock.bind("\0" + name)
            self.variable = "@" + name
        else:
            self.variable = root.file("notify.sock")
            self.sock.bind(self.variable)
        test.addCleanup(self.sock.close)
        self.messages = []  # (monotonic seconds, bytes)

    def take(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if ready:
            self.messages.append((time.monotonic(), self.sock.recv(4096)))
            return True
        return False

    def wait_for(self, test, message, count=1, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while sum(1 for _, m in self.messages if m == message or (callable(message) and message(m))) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                test.fail("never got %r (x%d); got %r" % (message, count, self.texts()))
            self.take(left)

    def texts(self):
        return [m for _, m in self.messages]


class Notify(E2ETest):

    def test_every_message_in_order_through_a_restart_and_a_stop(self):
        root = self.make_root()
        listener = NotifySocket(self, root)
        # Ticks come faster than once a second: of each burst the first goes
        # out at once, the last once its second is over, none between.
        # The ticks wait for READY, so that the order of the messages is fixed.
        root.scenario("webserver", "listen")
        root.scenario("eventsystem",
                      "wait-file sync/ticks",
                      "stdout-hex " + tick(1, 1).hex(),
                      "wait-file sync/burst",
                      "stdout-hex " + (tick(2, 2) + tick(3, 3) + tick(4, 4)).hex(),
                      "wait-file sync/same",
                      # The status that went out last: nothing to tell.
                      "stdout-hex " + tick(4, 4).hex(), "stderr same\\n",
                      "wait-file sync/restart", "stdout-hex 19", instance=1)
        # The new image's first ticks come before its web server listens: the
        # status says that the restart is under way until READY, which brings
        # the ticks.
        root.scenario("eventsystem", "stdout-hex " + tick(7, 8).hex(), "stderr early tick\\n", instance=2)
        root.scenario("webserver", "wait-file sync/listen2", "listen", instance=2)
        env = dict(BASE_ENV, NOTIFY_SOCKET=listener.variable)
        launcher = self.launch(root, env=env)
        launcher.wait_for(loopback_listing(80))
        listener.wait_for(self, b"READY=1")
        root.go("ticks")
        listener.wait_for(self, status(1, 1))
        self.assertEqual(listener.texts(), [b"READY=1", status(1, 1)])

        root.go("burst")
        listener.wait_for(self, status(4, 4))
        first, last = listener.messages[-2][0], listener.messages[-1][0]
        self.assertEqual(listener.texts(), [b"READY=1", status(1, 1), status(4, 4)])
        # Only a lower bound: a loaded machine makes the gap longer, never shorter.
        self.assertGreaterEqual(last - first, 0.9, "two statuses within one second")

        root.go("same")
        launcher.wait_for(b"same\n")
        before = time.clock_gettime(time.CLOCK_MONOTONIC)
        root.go("restart")
        listener.wait_for(self, lambda m: m.startswith(b"RELOADING=1\n"))
        reloading = listener.texts()[-1]
        # While the restart is under way the status says so, not the old ticks.
        match = re.fullmatch(rb"RELOADING=1\nSTATUS=Restarting\nMONOTONIC_USEC=(\d+)", reloading)
        self.assertIsNotNone(match, reloading)
        after = time.clock_gettime(time.CLOCK_MONOTONIC)
        self.assertTrue(before * 1e6 <= int(match.group(1)) <= after * 1e6, (before, match.group(1), after))

        launcher.wait_for(b"early tick\n")
        root.go("listen2")
        listener.wait_for(self, b"READY=1\n" + status(7, 8))
        second = {role: root.wait_record(role, instance=2, launcher=launcher) for role in ROLES}
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        listener.wait_for(self, b"STOPPING=1")
        while listener.take(0):
            pass
        self.assertEqual(listener.texts(), [b"READY=1", status(1, 1), status(4, 4), reloading,
                                            b"READY=1\n" + status(7, 8), b"STOPPING=1"])
        # The children never see the variable: their environment is empty.
        for role in ROLES:
            self.assertEqual(second[role].env, [], second[role])
        self.assertNotIn(b"notify", bytes(launcher.out).lower())

    def test_abstract_socket(self):
        root = self.make_root()
        listener = NotifySocket(self, root, abstract=True)
        # An abstract name lives in a network namespace: the launcher stays in
        # the test's, on a port that nothing holds.
        probe = socket.socket()
        probe.bind(("0.0.0.0", 0))
        port = probe.getsockname()[1]
        probe.close()
        root.write("lib/launcher.ini", b"webPort=%d\n" % port)
        root.scenario("webserver", "listen")
        launcher = self.launch(root, env=dict(BASE_ENV, NOTIFY_SOCKET=listener.variable), netns=False)
        listener.wait_for(self, b"READY=1")
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        listener.wait_for(self, b"STOPPING=1")
        self.assertEqual(listener.texts(), [b"READY=1", b"STOPPING=1"])

    def test_ready_only_once_the_web_port_accepts(self):
        root = self.make_root()
        listener = NotifySocket(self, root)
        root.scenario("webserver", "wait-file sync/listen", "listen")
        launcher = self.launch(root, env=dict(BASE_ENV, NOTIFY_SOCKET=listener.variable))
        launcher.wait_for(loopback_listing(80))
        while listener.take(0):
            pass
        self.assertNotIn(b"READY=1", listener.texts())
        root.go("listen")
        listener.wait_for(self, b"READY=1")
        web = root.wait_record("webserver", launcher=launcher)
        self.assertIn("listening", web.marks, "READY before the web server listened")
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        listener.wait_for(self, b"STOPPING=1")
        self.assertEqual(listener.texts(), [b"READY=1", b"STOPPING=1"])
        self.assertStopped(launcher.out, full_start(80), *NAMES)

    def test_a_web_server_that_never_listens_gets_no_ready_and_one_line(self):
        root = self.make_root()
        listener = NotifySocket(self, root)
        launcher = self.launch(root, env=dict(BASE_ENV, NOTIFY_SOCKET=listener.variable))
        line = error(b"[WARNING] The web server does not accept connections on port 80 after 30 s; the service "
                     b"manager is not told that the installation is up\n")
        end = launcher.wait_for(line, timeout=90)
        listener.wait_for(self, b"STATUS=The web server does not accept connections on port 80")
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        listener.wait_for(self, b"STOPPING=1")
        self.assertEqual(listener.texts(), [b"STATUS=The web server does not accept connections on port 80",
                                            b"STOPPING=1"])
        self.assertStopped(launcher.out, full_start(80) + line, *NAMES)
        self.assertEqual(end, len(full_start(80) + line))

    def test_a_socket_that_is_missing_or_refuses_costs_one_line(self):
        cases = [
            # (what NOTIFY_SOCKET names, how to prepare it, the reason in the line)
            ("missing", lambda root: None, b"No such file or directory"),
            ("refusing", lambda root: self.closed_socket(root), b"Connection refused"),
            ("relative", None, b"not an absolute path or an abstract name after '@'"),
        ]
        for name, prepare, reason in cases:
            with self.subTest(name):
                root = self.make_root()
                root.scenario("eventsystem", "stdout-hex " + tick(1, 1).hex(), "wait-file sync/more",
                              "stdout-hex " + tick(2, 2).hex(), "stderr more\\n")
                if prepare is None:
                    variable = "relative.sock"
                else:
                    variable = root.file("notify.sock")
                    prepare(root)
                launcher = self.launch(root, env=dict(BASE_ENV, NOTIFY_SOCKET=variable))
                line = error(b"[WARNING] Cannot notify the service manager at %s: %s; no further notifications\n"
                             % (variable.encode(), reason))
                launcher.wait_for(line)
                root.go("more")
                launcher.wait_for(b"more\n")
                launcher.signal(signal.SIGTERM)
                self.assertEqual(launcher.wait_exit(), 0)
                out = bytes(launcher.out)
                self.assertEqual(out.count(b"Cannot notify"), 1, out)
                self.assertTrue(out.startswith(full_start(80)) or out.startswith(line), out)

    def closed_socket(self, root):
        # A socket file whose listener is gone: sending to it is refused.
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(root.file("notify.sock"))
        sock.close()


class UnitFile(unittest.TestCase):

    def test_the_unit_file_verifies(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed here")
        with open(UNIT_FILE) as f:
            text = f.read()
        for line in ("Type=notify", "Restart=on-failure", "KillMode=control-group", "Environment=NO_COLOR=1",
                     "ExecStop=-/opt/zarvo/bin/zarvo stop", "ReadWritePaths=/opt/zarvo", "ProtectSystem=strict",
                     "NoNewPrivileges=yes", "PrivateTmp=yes", "AmbientCapabilities=CAP_NET_BIND_SERVICE"):
            self.assertIn("\n" + line + "\n", text)
        start = re.search(r"^ExecStart=(\S+) (.*)$", text, re.M)
        self.assertIsNotNone(start)
        for option in ("--on-crash=exit", "--no-prompt", "--no-title"):
            self.assertIn(option, start.group(2).split())
        # The root stands in three settings (and the comments that say so).
        settings = [line for line in text.splitlines() if "/opt/zarvo" in line and not line.startswith("#")]
        self.assertEqual([line.split("=", 1)[0] for line in settings], ["ExecStart", "ExecStop", "ReadWritePaths"])
        # Verified with the launcher that was built in place of the root's.
        work = self.enterContext(__import__("tempfile").TemporaryDirectory())
        unit = os.path.join(work, "zarvo.service")
        built_root = os.path.dirname(os.path.dirname(os.environ["ZARVO_BIN"]))
        with open(unit, "w") as f:
            f.write(text.replace(start.group(1), os.environ["ZARVO_BIN"]).replace("/opt/zarvo", built_root))
        result = subprocess.run([analyze, "verify", unit], capture_output=True, text=True, timeout=60)
        if result.returncode != 0 and "System has not been booted with systemd" in result.stderr:
            self.skipTest("systemd-analyze verify cannot run here: " + result.stderr.strip())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.strip(), "", "every line of the unit is understood")

    def test_the_unit_is_rated_ok_or_better(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed here")
        result = subprocess.run([analyze, "security", "--offline=yes", "--no-pager", UNIT_FILE],
                                capture_output=True, text=True, timeout=60)
        match = re.search(r"Overall exposure level for zarvo\.service: ([\d.]+) (\w+)", result.stdout)
        if match is None and "--offline" in result.stderr:
            self.skipTest("this systemd-analyze cannot rate a unit file: " + result.stderr.strip())
        self.assertIsNotNone(match, result.stdout + result.stderr)
        self.assertIn(match.group(2), ("PERFECT", "SAFE", "OK"), match.group(0))


if __name__ == "__main__":
    unittest.main()
