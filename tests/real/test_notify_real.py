"""The demo installation under a service manager's socket of the test's own:
READY once it serves, the tick times as its status, RELOADING and READY again
through a restart from the page, STOPPING at the stop; the children never see
the socket."""

import os
import re
import select
import signal
import socket
import time
import unittest

from realinstall import (Installation, Launcher, launcher_binary, restart_through_page, skip_unless_runnable,
                         wait_until)

START_TIMEOUT = 120
STATUS_RE = re.compile(rb"STATUS=Zarvo - Eventsystem Tick Time \(average/recent\): \d+ms / \d+ms")


class NotifyOnARealInstallation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_runnable()
        launcher_binary()

    def take(self, listener, messages, until, timeout, what):
        deadline = time.monotonic() + timeout
        while not until(messages):
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("never %s; got %r" % (what, messages))
            ready, _, _ = select.select([listener], [], [], left)
            if ready:
                messages.append(listener.recv(4096))

    def test_ready_status_reloading_and_stopping(self):
        installation = Installation()
        self.addCleanup(installation.remove)
        installation.build()
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        self.addCleanup(listener.close)
        path = os.path.join(installation.base, "notify.sock")
        listener.bind(path)
        launcher = Launcher(installation, wrap=("env", "NOTIFY_SOCKET=" + path))
        self.addCleanup(launcher.stop)
        messages = []
        self.take(listener, messages, lambda m: b"READY=1" in m, START_TIMEOUT, "ready")
        wait_until(lambda: installation.status() is not None, START_TIMEOUT, "the page", launcher.describe)
        self.take(listener, messages, lambda m: any(STATUS_RE.fullmatch(x) for x in m), START_TIMEOUT,
                  "a status with the tick times")

        self.assertEqual(restart_through_page(installation), 303)
        readies = lambda m: [i for i, x in enumerate(m) if x.split(b"\n")[0] == b"READY=1"]
        self.take(listener, messages, lambda m: len(readies(m)) == 2, START_TIMEOUT, "ready again")
        reloading = [x for x in messages if x.startswith(b"RELOADING=1")]
        self.assertEqual(len(reloading), 1, messages)
        self.assertRegex(reloading[0], rb"^RELOADING=1\nSTATUS=Restarting\nMONOTONIC_USEC=\d+$")
        self.assertLess(messages.index(reloading[0]), readies(messages)[-1])
        wait_until(lambda: installation.status() is not None, START_TIMEOUT, "the page after the restart",
                   launcher.describe)

        children = launcher.children()
        for pid in children:
            with open("/proc/%d/environ" % pid, "rb") as f:
                self.assertNotIn(b"NOTIFY_SOCKET", f.read(), "a child sees the socket")
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait(120), 0, launcher.describe())
        self.take(listener, messages, lambda m: b"STOPPING=1" in m, 5, "stopping")
        while select.select([listener], [], [], 0)[0]:
            messages.append(listener.recv(4096))
        self.assertEqual(messages[-1], b"STOPPING=1", messages)
        kinds = [x.split(b"=", 1)[0] for x in messages if not x.startswith(b"STATUS=")]
        self.assertEqual(kinds, [b"READY", b"RELOADING", b"READY", b"STOPPING"])
        for x in messages:
            if x.startswith(b"STATUS="):
                self.assertRegex(x, STATUS_RE)
        self.assertNotIn("Cannot notify", launcher.text())


if __name__ == "__main__":
    unittest.main()
