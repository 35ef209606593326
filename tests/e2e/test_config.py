"""lib/launcher.ini: what it makes the launcher do, and how a broken one stops it."""

import os
import shutil
import signal
import stat
import unittest

from harness import (ALL_ENDED, E2ETest, NOTICE, TERMINATING, died, error, mysqld_argv, stopped_tail, until_wait,
                     using_port)
from stop_support import forcing, still_waiting

NOBODY = 65534


def reading_failed(code, root=None, explained=None):
    """The seed's line, without a newline, and the line after it that names the file and the fix."""
    seed = error(b"Reading the configuration file failed with error [%d]" % code)
    if root is None:
        return seed
    return seed + error(b"\n" + config_path(root) + explained + b"\n")


def config_path(root):
    return os.path.join(os.path.realpath(root.path), "lib/launcher.ini").encode()


FIX = b"; accepted: webPort=NUMBER"


def save_failed(root, reason, port):
    """The seed's warning and the line after it: the file and the system's reason."""
    return error(b"[WARNING] Could not save configuration! Errorcode: [-1]\n") + error(
        config_path(root) + b" could not be replaced: " + reason + b" (port %d holds for this run only)\n" % port)


class ReaderErrors(E2ETest):
    """The reader's code ends the launcher before any probe, hook or child."""

    CASES = [
        (b"foo=1\n", 4, b' line 1: key "foo" is unknown' + FIX),
        (b"webPort=81\nfoo=1\n", 4, b' line 2: key "foo" is unknown' + FIX),
        (b" webPort=81\n", 4, b' line 1: key " webPort" is unknown (blanks around \'=\' are part of the key)' + FIX),
        (b"webPort = 8081\n", 4, b' line 1: key "webPort " is unknown (blanks around \'=\' are part of the key)' + FIX),
        (b"webport=\n", 4, b' line 1: key "webport" is unknown' + FIX),
        (b"port=81\n", 4, b' line 1: key "port" is unknown' + FIX),
        (b"x" * 100 + b"\n", 2, b' line 1: key "' + b"x" * 99 + b'" is longer than 99 characters' + FIX),
        (b"webPort=" + b"1" * 100 + b"\n", 2, b' line 1: key "webPort" has a value longer than 99 characters' + FIX),
        (b"=81\n", 3, b' line 1: key "" is empty: the line begins with \'=\'' + FIX),
        (b"webPort==81\n", 3, b' line 1: key "webPort" is followed by a second \'=\'' + FIX),
    ]

    def test_codes(self):
        for content, code, explained in self.CASES:
            with self.subTest(content=content):
                root = self.make_root()
                root.write("lib/launcher.ini", content)
                launcher = self.launch(root)
                self.assertEqual(launcher.wait_exit(), code)
                self.assertBytes(launcher.out, reading_failed(code, root, explained))
                self.assertEqual(root.read("lib/launcher.ini"), content, "the file is left alone")
                self.assertEqual(os.listdir(root.file("record")), [])

    def test_unreadable_file_as_another_user(self):
        root = self.make_root()
        root.write("lib/launcher.ini", b"webPort=81\n")
        os.chmod(root.file("lib/launcher.ini"), 0)
        launcher = self.launch(root, user=NOBODY, netns=False)
        self.assertEqual(launcher.wait_exit(), 255)
        self.assertBytes(launcher.out, NOTICE + reading_failed(-1, root, b" cannot be read: Permission denied"))


class PortValueNotANumber(E2ETest):
    """A port value without digits reads as port 0: the refusal is followed by a line that says why."""

    CASES = [
        (b"webPort=abc\n", 1),
        (b"webPort=81\nwebPort=\n", 2),
        (b"webPort=abc\nwebPort=0\n", None),
    ]

    def test_refusal_names_the_value(self):
        for content, line in self.CASES:
            with self.subTest(content=content):
                root = self.make_root()
                root.write("lib/launcher.ini", content)
                launcher = self.launch(root, argv=[root.file("bin/zarvo"), "--no-prompt"])
                self.assertEqual(launcher.wait_exit(), 9)
                expected = error(b"Webserver: Could not bind port 0: it is no port (1 to 65535); "
                                 b"not asking for another (--no-prompt)\n")
                if line is not None:
                    expected += error(config_path(root) + b' line %d: the value of "webPort" is not a number' % line +
                                      FIX + b"\n")
                self.assertBytes(launcher.out, expected)
                self.assertEqual(root.read("lib/launcher.ini"), content, "the file is left alone")


class NotARegularFile(E2ETest):
    """A directory, a fifo or a device is a file that cannot be read, and reading it never blocks."""

    @staticmethod
    def plant(root, kind):
        path = root.file("lib/launcher.ini")
        if kind == "directory":
            os.mkdir(path)
            root.write("lib/launcher.ini/webPort", b"webPort=81\n")
        elif kind == "fifo":
            os.mkfifo(path, 0o644)
        else:
            os.symlink(kind, path)

    def test_exit_255_before_anything(self):
        for kind in ("directory", "fifo", "/dev/null", "/dev/zero"):
            for user in (None, NOBODY):
                with self.subTest(kind=kind, user=user):
                    root = self.make_root()
                    self.plant(root, kind)
                    launcher = self.launch(root, user=user)
                    self.assertEqual(launcher.wait_exit(), 255)
                    why = {"directory": b"a directory", "fifo": b"a fifo"}.get(kind, b"a character device")
                    self.assertBytes(launcher.out, (NOTICE if user else b"") + reading_failed(
                        -1, root, b" cannot be read: it is " + why + b", not a regular file"))
                    self.assertEqual(os.listdir(root.file("record")), [])
                    mode = os.lstat(root.file("lib/launcher.ini")).st_mode
                    self.assertEqual(stat.S_IFMT(mode), {"directory": stat.S_IFDIR, "fifo": stat.S_IFIFO}.get(
                        kind, stat.S_IFLNK), "the path is left alone")


class SavedFile(E2ETest):
    """The file is replaced by a new one: a link is not written through, the old mode (and for root the
    owner) stays, and a save that fails leaves the old file and no other."""

    def run_until_database(self, root, user=None, expected=None, **kwargs):
        launcher = self.launch(root, user=user, **kwargs)
        mysqld = root.wait_record("mysqld", launcher=launcher)
        root.wait_mark(mysqld, "pidfile", launcher=launcher)
        launcher.wait_for(until_wait())
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertBytes(launcher.out, (NOTICE if user else b"") + expected + until_wait() + stopped_tail("MySQL"))

    def assertNoOtherFile(self, root):
        left = [name for name in os.listdir(root.file("lib")) if name.startswith("launcher.ini.")]
        self.assertEqual(left, [], "a temporary file was left behind")

    def test_planted_link_is_replaced(self):
        for user in (None, NOBODY):
            with self.subTest(user=user):
                root = self.make_root()
                os.chmod(root.file("lib"), 0o777)
                target = root.file("tmp/precious")
                with open(target, "wb") as f:
                    f.write(b"webPort=8123\nnote\n")
                os.chmod(target, 0o666)
                os.symlink(target, root.file("lib/launcher.ini"))
                self.run_until_database(root, user, using_port(8123))
                status = os.lstat(root.file("lib/launcher.ini"))
                self.assertTrue(stat.S_ISREG(status.st_mode))
                self.assertEqual(stat.S_IMODE(status.st_mode), 0o644)
                self.assertEqual(status.st_uid, user or 0)
                self.assertEqual(root.read("lib/launcher.ini"), b"webPort=8123\n")
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), b"webPort=8123\nnote\n", "the link's target was written")
                self.assertNoOtherFile(root)

    def test_dangling_link_target_is_not_created(self):
        root = self.make_root()
        target = root.file("tmp/created-through-the-link")
        os.symlink(target, root.file("lib/launcher.ini"))
        self.run_until_database(root, expected=using_port(80))
        self.assertFalse(os.path.lexists(target))
        self.assertEqual(root.read("lib/launcher.ini"), b"webPort=80\n")
        self.assertFalse(os.path.islink(root.file("lib/launcher.ini")))

    def test_mode_and_owner_are_kept(self):
        # (the launcher's user, the old file's owner and mode)
        cases = [(None, NOBODY, 0o640), (None, 0, 0o600), (NOBODY, NOBODY, 0o600), (NOBODY, NOBODY, 0o664)]
        for user, owner, mode in cases:
            with self.subTest(user=user, owner=owner, mode=oct(mode)):
                root = self.make_root()
                os.chmod(root.file("lib"), 0o777)
                root.write("lib/launcher.ini", b"webPort=8124\nnote\n")
                os.chown(root.file("lib/launcher.ini"), owner, owner)
                os.chmod(root.file("lib/launcher.ini"), mode)
                old = os.stat(root.file("lib/launcher.ini"))
                self.run_until_database(root, user, using_port(8124))
                new = os.stat(root.file("lib/launcher.ini"))
                self.assertNotEqual(new.st_ino, old.st_ino, "the file was rewritten in place")
                self.assertEqual((new.st_uid, new.st_gid, stat.S_IMODE(new.st_mode)), (owner, owner, mode))
                self.assertEqual(root.read("lib/launcher.ini"), b"webPort=8124\n")
                self.assertNoOtherFile(root)

    def test_failed_rename_leaves_the_old_file(self):
        """As another user in a sticky directory: the new file can be written but may not replace
        root's file, which that user could have rewritten in place."""
        root = self.make_root()
        os.chmod(root.file("lib"), 0o1777)
        root.write("lib/launcher.ini", b"webPort=8125\nnote\n")
        os.chmod(root.file("lib/launcher.ini"), 0o666)
        self.run_until_database(root, NOBODY, using_port(8125) + save_failed(root, b"Operation not permitted", 8125))
        self.assertEqual(root.read("lib/launcher.ini"), b"webPort=8125\nnote\n")
        self.assertEqual(os.stat(root.file("lib/launcher.ini")).st_uid, 0)
        self.assertNoOtherFile(root)

    def test_directory_that_may_not_be_written(self):
        root = self.make_root()
        root.write("lib/launcher.ini", b"webPort=8126\nnote\n")
        os.chown(root.file("lib/launcher.ini"), NOBODY, NOBODY)
        os.chmod(root.file("lib"), 0o755)
        launcher = self.launch(root, user=NOBODY)
        # The database cannot write its pid file into lib either: only the save matters here.
        launcher.wait_for(until_wait())
        saved = save_failed(root, b"Permission denied", 8126)
        self.assertBytes(launcher.out, NOTICE + using_port(8126) + saved + until_wait())
        launcher.signal(signal.SIGTERM)
        # The database never gets ready: its SIGTERM is held back, and a
        # Ctrl-C forces the stop.
        database = root.wait_record("mysqld", launcher=launcher)
        launcher.wait_for(still_waiting(("MySQL", database.pid, True)))
        launcher.signal(signal.SIGINT)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertBytes(launcher.out, NOTICE + using_port(8126) + saved + until_wait() + TERMINATING +
                         still_waiting(("MySQL", database.pid, True)) + forcing("MySQL", database.pid) +
                         died("MySQL", 0) + ALL_ENDED)
        self.assertEqual(root.read("lib/launcher.ini"), b"webPort=8126\nnote\n")
        self.assertNoOtherFile(root)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("mount"),
                         "needs root, unshare and mount")
    def test_failed_rename_as_root_leaves_the_old_file(self):
        """A file mounted over the path cannot be renamed over (EBUSY), even by root."""
        root = self.make_root()
        root.write("lib/launcher.ini", b"")
        source = root.file("tmp/mounted.ini")
        with open(source, "wb") as f:
            f.write(b"webPort=8127\nnote\n")
        script = 'mount --bind "$1" "$2" && exec "$0"'
        argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                root.file("bin/zarvo"), source, root.file("lib/launcher.ini")]
        self.run_until_database(root, argv=argv, expected=using_port(8127) + save_failed(root, b"Device or resource busy", 8127))
        with open(source, "rb") as f:
            self.assertEqual(f.read(), b"webPort=8127\nnote\n")
        self.assertNoOtherFile(root)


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
                self.assertBytes(launcher.out, using_port(port) + until_wait() + stopped_tail("MySQL"))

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
        # The installation's own file, not one under the launch directory.
        self.assertBytes(launcher.out, using_port(8127) + until_wait() + stopped_tail("MySQL"))
        self.assertEqual(root.read("lib/launcher.ini"), b"webPort=8127\n")
        self.assertEqual(elsewhere.read("lib/launcher.ini"), b"webPort=8126\n")
        self.assertEqual(mysqld.argv, mysqld_argv(root.path), "the children do not depend on the launch directory")


if __name__ == "__main__":
    unittest.main()
