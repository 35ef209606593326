"""Each way the start-up can fail: its messages, its exit status, which children get SIGTERM, and
that the launcher ends only once they have."""

import os
import shutil
import unittest

from harness import (E2ETest, NAME_OF, ROLES, TERMINATING, error, process_state, status, until_wait, using_port)

NO_FILE = b"No such file or directory"
NOT_ALLOWED = b"Permission denied"
NO_INSTALLATION = 10
STARTING_ES = status(b"Starting EventSystem...\n")
EVENT_SYSTEM_UP = STARTING_ES + status(b"Started EventSystem...\n") + status(b"Starting WebServer...\n")


def remove(*names):
    def prepare(root):
        for name in names:
            path = root.file(name)
            if name == "htdocs":
                shutil.rmtree(path)
            else:
                os.unlink(path)
    return prepare


def no_database_log(root):
    """The line after "Mysql has died" when the fake server wrote no log."""
    return error(b"The database's log " + os.path.realpath(root.path).encode() +
                 b"/tmp/db.log cannot be read: " + NO_FILE + b"\n")


def not_executable(name):
    def prepare(root):
        os.chmod(root.file(name), 0o644)
    return prepare


def dangling_link(name):
    def prepare(root):
        os.unlink(root.file(name))
        os.symlink(root.file("bin/gone"), root.file(name))
    return prepare


def htdocs_is_a_file(root):
    shutil.rmtree(root.file("htdocs"))
    root.write("htdocs", b"not a directory\n")


def scenario(role, *lines):
    def prepare(root):
        root.scenario(role, *lines)
    return prepare


# name, preparation, output after the port line up to the stop's message, exit status,
# children started (role -> number of SIGTERMs it must get, exactly). Those
# that get one are alive at the failure: the launcher waits for them and
# reports each end before "All processes terminated.".
CASES = [
    # A missing program is no installation (below); one that cannot be executed fails at its start.
    ("database program not executable", not_executable("bin/mysqld"),
     status(b"Starting MySQL...\n") + error(b"posix_spawnp failed with " + NOT_ALLOWED + b"\n")
     + error(b"Could not start the mysql process [-2]\n"),
     2, {}),
    # What the database wrote is not relayed: supervision never began.
    ("database exits before its pid file", scenario("mysqld", "stderr not relayed\\n", "exit 7"),
     lambda root: until_wait() + error(b"Mysql has died [7]\n") + no_database_log(root),
     2, {"mysqld": 0}),
    ("database killed before its pid file", scenario("mysqld", "kill-self 9"),
     lambda root: until_wait() + error(b"Mysql has died [0]\n") + no_database_log(root),
     2, {"mysqld": 0}),
    ("interpreter not executable", not_executable("bin/php"),
     until_wait() + STARTING_ES + error(b"posix_spawnp failed with " + NOT_ALLOWED + b"\n")
     + error(b"Could not start the eventsystem process [-2]\n"),
     4, {"mysqld": 1}),
    ("htdocs missing", remove("htdocs"),
     until_wait() + STARTING_ES + error(b"chdir to ./htdocs failed\n")
     + error(b"Could not start the eventsystem process [-3]\n"),
     4, {"mysqld": 1}),
    ("htdocs is a file", htdocs_is_a_file,
     until_wait() + STARTING_ES + error(b"chdir to ./htdocs failed\n")
     + error(b"Could not start the eventsystem process [-3]\n"),
     4, {"mysqld": 1}),
    # The event system takes away what the web server needs during the 0.5 s pause.
    ("interpreter gone before the web server", scenario("eventsystem", "unlink bin/php"),
     until_wait() + EVENT_SYSTEM_UP + error(b"posix_spawnp failed with " + NO_FILE + b"\n")
     + error(b"Could not start the main webserver process [-2]\n"),
     8, {"mysqld": 1, "eventsystem": 1}),
    ("htdocs gone before the web server", scenario("eventsystem", "rename htdocs htdocs.gone"),
     until_wait() + EVENT_SYSTEM_UP + error(b"chdir to ./htdocs failed\n")
     + error(b"Could not start the main webserver process [-3]\n"),
     8, {"mysqld": 1, "eventsystem": 1}),
]


class StartFailures(E2ETest):

    def test_failures(self):
        for name, prepare, expected, exit_status, children in CASES:
            with self.subTest(name):
                root = self.make_root()
                prepare(root)
                if callable(expected):
                    expected = expected(root)
                launcher = self.launch(root)
                self.assertEqual(launcher.wait_exit(), exit_status, name)
                alive = [NAME_OF[role] for role in ROLES if children.get(role)]
                if alive:
                    self.assertStopped(launcher.out, using_port(80) + expected, *alive, what=name)
                else:
                    # Nothing to wait for: the exit hook's message ends the output.
                    self.assertBytes(launcher.out, using_port(80) + expected + TERMINATING, name)
                for role in ROLES:
                    records = root.records(role)
                    if role not in children:
                        self.assertEqual(records, [], "%s: %s must not start" % (name, role))
                        continue
                    self.assertEqual(len(records), 1, role)
                    # Right when the launcher has ended: the child is gone,
                    # and one that got its SIGTERM has said that it ended.
                    record = records[0].refresh()
                    self.assertIsNone(process_state(record.pid), "%s: %s outlived the launcher" % (name, role))
                    if children[role]:
                        self.assertEqual(record.exit, 0, "%s: %s" % (name, record))
                    self.assertEqual(record.signals, [15] * children[role], record)


class NoInstallation(E2ETest):
    """A root without bin/mysqld or bin/php is named as no installation before anything is probed, started or
    written, with a status of its own."""

    CASES = [
        (remove("bin/mysqld"), b"bin/mysqld is missing"),
        (remove("bin/php"), b"bin/php is missing"),
        (remove("bin/mysqld", "bin/php"), b"bin/mysqld and bin/php are missing"),
        (dangling_link("bin/php"), b"bin/php is missing"),
    ]

    @staticmethod
    def listing(root):
        found = []
        for directory, directories, files in os.walk(root.path):
            found += [os.path.relpath(os.path.join(directory, name), root.path) for name in directories + files]
        return sorted(found)

    def test_named_before_anything(self):
        for prepare, missing in self.CASES:
            with self.subTest(missing=missing):
                root = self.make_root()
                prepare(root)
                before = self.listing(root)
                launcher = self.launch(root)
                self.assertEqual(launcher.wait_exit(), NO_INSTALLATION)
                self.assertBytes(launcher.out, error(os.path.realpath(root.path).encode() + b" is no installation: " +
                                                     missing + b"; make one with scripts/make-installation ROOT\n"))
                self.assertEqual(self.listing(root), before, "nothing is written")
                for role in ROLES:
                    self.assertEqual(root.records(role), [], "%s must not start" % role)


if __name__ == "__main__":
    unittest.main()
