"""lib/launcher.ini: what it makes the launcher do, and how a broken one stops it."""

import os
import signal
import unittest

from harness import (E2ETest, NOTICE, TERMINATING, error, mysqld_argv, until_wait, using_port)

NOBODY = 65534


def reading_failed(code):
    return error(b"Reading the configuration file failed with error [%d]" % code)


class ReaderErrors(E2ETest):
    """The reader's code ends the launcher before any probe, hook or child."""

    CASES = [
        (b"foo=1\n", 4),
        (b"webPort=81\nfoo=1\n", 4),
        (b" webPort=81\n", 4),
        (b"x" * 100 + b"\n", 2),
        (b"webPort=" + b"1" * 100 + b"\n", 2),
        (b"=81\n", 3),
        (b"webPort==81\n", 3),
    ]

    def test_codes(self):
        for content, code in self.CASES:
            with self.subTest(content=content):
                root = self.make_root()
                root.write("lib/launcher.ini", content)
                launcher = self.launch(root)
                self.assertEqual(launcher.wait_exit(), code)
                self.assertBytes(launcher.out, reading_failed(code))
                self.assertEqual(root.read("lib/launcher.ini"), content, "the file is left alone")
                self.assertEqual(os.listdir(root.file("record")), [])

    def test_unreadable_file_as_another_user(self):
        root = self.make_root()
        root.write("lib/launcher.ini", b"webPort=81\n")
        os.chmod(root.file("lib/launcher.ini"), 0)
        launcher = self.launch(root, user=NOBODY, netns=False)
        self.assertEqual(launcher.wait_exit(), 255)
        self.assertBytes(launcher.out, NOTICE + reading_failed(-1))


class FileEffects(E2ETest):
    """The port comes from the launch directory's file and is written back as one line."""

    CASES = [
        (None, 80),
        (b"", 80),
        (b"webPort=8123\r\n", 8123),
        (b"\nnote without equals\nwebPort=81\nwebPort=+82\n", 82),
        (b"webPort=8124", 80),
        (b"webPort= 8125abc\n", 8125),
        (b"webPort=81\n\xffwebPort=82\n", 81),
        (b"webPort=%d\n" % (2 ** 32 + 8080), 8080),
    ]

    def test_port_from_file(self):
        for content, port in self.CASES:
            with self.subTest(content=content):
                root = self.make_root()
                if content is not None:
                    root.write("lib/launcher.ini", content)
                launcher = self.launch(root)
                mysqld = root.wait_record("mysqld", launcher=launcher)
                root.wait_mark(mysqld, "pidfile", launcher=launcher)
                launcher.wait_for(until_wait())
                self.assertEqual(root.read("lib/launcher.ini"), b"webPort=%d\n" % port)
                launcher.signal(signal.SIGTERM)
                self.assertEqual(launcher.wait_exit(), 0)
                self.assertBytes(launcher.out, using_port(port) + until_wait() + TERMINATING)

    def test_launch_directory_not_root(self):
        root = self.make_root()
        elsewhere = self.make_root()
        elsewhere.write("lib/launcher.ini", b"webPort=8126\n")
        root.write("lib/launcher.ini", b"webPort=8127\n")
        launcher = self.launch(root, cwd=elsewhere.path)
        mysqld = root.wait_record("mysqld", launcher=launcher)
        root.wait_mark(mysqld, "pidfile", launcher=launcher)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertBytes(launcher.out, using_port(8126) + until_wait() + TERMINATING)
        self.assertEqual(root.read("lib/launcher.ini"), b"webPort=8127\n")
        self.assertEqual(mysqld.argv, mysqld_argv(root.path), "the children do not depend on the launch directory")


if __name__ == "__main__":
    unittest.main()
