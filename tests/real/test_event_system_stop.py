"""The event system ends on the SIGTERM of a stop, whatever it was doing when the signal came.

At a stop the database and the event system get SIGTERM together. An event
system inside a statement then sees that statement fail, because the
database goes down, just as the signal reaches it; and one that connects
while the database has made its socket but does not serve it yet waits for
an answer that does not come. In both it must still end on that SIGTERM,
promptly, and say so, not take the failure for a lost connection.
"""

import os
import select
import signal
import socket
import subprocess
import sys
import time
import unittest

from realinstall import (NOBODY, Installation, Launcher, is_root, launcher_binary, skip_unless_runnable,
                         user_prefix, wait_until)

START_TIMEOUT = 120
STOPPED = "event system stopped on SIGTERM"
# Bounds a hang only: a lost SIGTERM made the event system try to reconnect
# for 30 s, or wait a day for a server's greeting.
END_TIMEOUT = 60


class EventSystemStop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_runnable()
        launcher_binary()

    def owner(self):
        return NOBODY if is_root() else None

    def build(self):
        installation = Installation(owner_uid=self.owner())
        self.addCleanup(installation.remove)
        installation.build()
        return installation

    def client(self, installation, sql, **popen):
        """The mariadb client on the installation's socket with the game's login."""
        login = dict(line.split("=", 1) for line in installation.read("lib", "app.ini").splitlines()
                     if "=" in line and not line.startswith(";"))
        command = ["mariadb", "--no-defaults", "--socket=" + installation.path("lib", "zarvo_db.sock"),
                   "--user=" + login["user"], "--password=" + login["password"], "--batch", "--skip-column-names",
                   login["database"], "-e", sql]
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, **popen)

    @staticmethod
    def end_client(client):
        client.kill()
        client.communicate()

    def waiting_ticks(self, installation):
        """How many of the event system's tick statements wait for a lock right now."""
        query = self.client(installation, "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                          "WHERE INFO LIKE 'UPDATE game_state SET ticks%'")
        output, _ = query.communicate(timeout=30)
        return int(output.strip()) if query.returncode == 0 else 0

    def test_a_stop_while_a_tick_waits_for_the_database(self):
        """The tick waits for a row that another session holds; the stop's SIGTERM comes while it
        waits, and the database's shutdown makes the statement fail."""
        for run in range(3):
            with self.subTest(run=run):
                installation = self.build()
                launcher = Launcher(installation, self.owner())
                self.addCleanup(launcher.stop)
                try:
                    wait_until(lambda: (s := installation.status()) and s["ticks"] >= 1, START_TIMEOUT,
                               "the counter to tick", launcher.describe)
                    holder = self.client(installation, "BEGIN; SELECT ticks FROM game_state WHERE id = 1 "
                                                       "FOR UPDATE; SELECT SLEEP(600);")
                    self.addCleanup(self.end_client, holder)
                    wait_until(lambda: self.waiting_ticks(installation) == 1, 30,
                               "a tick statement waiting for the held row", launcher.describe)
                    mark = len(launcher.text())
                    launcher.signal(signal.SIGTERM)
                    launcher.wait(END_TIMEOUT)
                    text = launcher.text()[mark:]
                    self.assertIn(STOPPED, text, launcher.describe())
                    self.assertNotIn("tick failed", text, launcher.describe())
                    self.assertNotIn("database unreachable", text, launcher.describe())
                except BaseException:
                    sys.stderr.write("\n=== launcher\n%s\n" % launcher.describe())
                    raise

    def test_a_stop_while_the_database_does_not_answer_yet(self):
        """A socket that takes connections and never greets, as the server's own between making
        its socket and serving it: SIGTERM while the event system waits there, once while the
        connection waits to be taken and once after it was."""
        installation = self.build()
        socket_path = installation.path("lib", "zarvo_db.sock")
        command = user_prefix(self.owner()) + [
            installation.path("bin", "php"), "-c", installation.path("lib", "php.ini"),
            "-d", "extension_dir=" + installation.path("lib", "php"), "index.php", "-b"]
        for taken in (False, True, False, True):
            with self.subTest(taken=taken):
                server = socket.socket(socket.AF_UNIX)
                self.addCleanup(server.close)
                if os.path.lexists(socket_path):
                    os.unlink(socket_path)
                server.bind(socket_path)
                os.chmod(socket_path, 0o777)
                server.listen(8)
                event_system = subprocess.Popen(command, cwd=installation.path("htdocs"), env={},
                                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                stderr=subprocess.PIPE, text=True)
                self.addCleanup(self.end_client, event_system)
                # A listening socket turns readable when a connection waits to be taken.
                readable, _, _ = select.select([server], [], [], 30)
                self.assertTrue(readable, "the event system did not connect")
                connections = [server.accept()[0]] if taken else []
                event_system.send_signal(signal.SIGTERM)
                try:
                    _, errors = event_system.communicate(timeout=END_TIMEOUT)
                except subprocess.TimeoutExpired:
                    event_system.kill()
                    _, errors = event_system.communicate()
                    self.fail("the event system did not end on SIGTERM:\n" + errors)
                finally:
                    for connection in connections:
                        connection.close()
                    server.close()
                self.assertEqual(event_system.returncode, 0, errors)
                self.assertIn(STOPPED + " after 0 ticks", errors)


if __name__ == "__main__":
    unittest.main()
