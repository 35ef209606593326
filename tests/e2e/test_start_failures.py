"""Each way the start-up can fail: its messages, its exit status, and which children get SIGTERM."""

import os
import shutil
import unittest

from harness import (E2ETest, TERMINATING, error, status, until_wait, using_port)

NO_FILE = b"No such file or directory"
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


def scenario(role, *lines):
    def prepare(root):
        root.scenario(role, *lines)
    return prepare


# name, preparation, output after the port line, exit status,
# children started (role -> number of SIGTERMs it must get, exactly)
CASES = [
    ("database program missing", remove("bin/mysqld"),
     status(b"Starting MySQL...\n") + error(b"posix_spawnp failed with " + NO_FILE + b"\n")
     + error(b"Could not start the mysql process [-2]\n") + TERMINATING,
     2, {}),
    ("database exits before its pid file", scenario("mysqld", "stderr not relayed\\n", "exit 7"),
     until_wait() + error(b"Mysql has died [7]\n") + TERMINATING,
     0, {"mysqld": 0}),
    ("database killed before its pid file", scenario("mysqld", "kill-self 9"),
     until_wait() + error(b"Mysql has died [0]\n") + TERMINATING,
     0, {"mysqld": 0}),
    ("interpreter missing", remove("bin/php"),
     until_wait() + STARTING_ES + error(b"posix_spawnp failed with " + NO_FILE + b"\n")
     + error(b"Could not start the eventsystem process [-2]\n") + TERMINATING,
     4, {"mysqld": 1}),
    ("htdocs missing", remove("htdocs"),
     until_wait() + STARTING_ES + error(b"chdir to ./htdocs failed\n")
     + error(b"Could not start the eventsystem process [-3]\n") + TERMINATING,
     4, {"mysqld": 1}),
    # The event system takes away what the web server needs during the 0.5 s pause.
    ("interpreter gone before the web server", scenario("eventsystem", "unlink bin/php"),
     until_wait() + EVENT_SYSTEM_UP + error(b"posix_spawnp failed with " + NO_FILE + b"\n")
     + error(b"Could not start the main webserver process [-2]\n") + TERMINATING,
     8, {"mysqld": 1, "eventsystem": 1}),
    ("htdocs gone before the web server", scenario("eventsystem", "rename htdocs htdocs.gone"),
     until_wait() + EVENT_SYSTEM_UP + error(b"chdir to ./htdocs failed\n")
     + error(b"Could not start the main webserver process [-3]\n") + TERMINATING,
     8, {"mysqld": 1, "eventsystem": 1}),
]


class StartFailures(E2ETest):

    def test_failures(self):
        for name, prepare, expected, exit_status, children in CASES:
            with self.subTest(name):
                root = self.make_root()
                prepare(root)
                launcher = self.launch(root)
                self.assertEqual(launcher.wait_exit(), exit_status, name)
                self.assertBytes(launcher.out, using_port(80) + expected, name)
                for role in ("mysqld", "eventsystem", "webserver"):
                    records = root.records(role)
                    if role not in children:
                        self.assertEqual(records, [], "%s: %s must not start" % (name, role))
                        continue
                    self.assertEqual(len(records), 1, role)
                    record = records[0]
                    if children[role]:
                        root.wait_exit_record(record)
                    self.assertEqual(record.refresh().signals, [15] * children[role], record)


if __name__ == "__main__":
    unittest.main()
