"""--no-prompt: a web port that cannot be bound ends the start at once, with
the port and the reason, and status 9; nobody is asked."""

import signal
import subprocess
import unittest

from harness import BASE_ENV, NAMES, E2ETest, error, full_start


class NoPrompt(E2ETest):

    def test_a_port_that_cannot_be_bound_ends_the_start(self):
        cases = [
            # (the configured port, ports held, the reason shown)
            (80, (80,), b"Address already in use"),
            (70000, (), b"it is no port (1 to 65535)"),
        ]
        for port, held, reason in cases:
            with self.subTest(port=port):
                root = self.make_root()
                root.write("lib/launcher.ini", b"webPort=%d\n" % port)
                launcher = self.launch(root, argv=[root.file("bin/zarvo"), "--no-prompt"], hold_ports=held,
                                       stdin=subprocess.DEVNULL)
                self.assertEqual(launcher.wait_exit(), 9)
                self.assertBytes(launcher.out, error(
                    b"Webserver: Could not bind port %d: %s; not asking for another (--no-prompt)\n" % (port, reason)))
                self.assertEqual(root.records("mysqld"), [])
                self.assertEqual(root.read("lib/launcher.ini"), b"webPort=%d\n" % port, "the file is left as it was")

    def test_a_free_port_starts_as_always(self):
        root = self.make_root()
        launcher = self.launch(root, argv=[root.file("bin/zarvo"), "--no-prompt"], stdin=subprocess.DEVNULL)
        launcher.wait_for(b"/\n\n")
        self.assertBytes(launcher.out, full_start(80))
        before = bytes(launcher.out)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertStopped(launcher.out, before, *NAMES)


if __name__ == "__main__":
    unittest.main()
