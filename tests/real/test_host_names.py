"""The demo page answers only the host names its installation is reached under.

A page of another site that points its own name at this machine (DNS
rebinding) sends that name in the Host header; the page then answers 421 and
shows no restart token. Its addresses (those the launcher lists), localhost
and the machine's name, with or without the port, get the page, and so do the
names listed in lib/hosts.allowed (a domain, a reverse proxy's name).
"""

import http.client
import re
import socket
import sys
import unittest

from realinstall import (NOBODY, Installation, Launcher, RESTART_TOKEN, is_root, launcher_binary,
                         page_restart_token, skip_unless_runnable, wait_until)

START_TIMEOUT = 120
LISTED_URL = re.compile(r"^http://(\S+)/$", re.M)
PATHS = (("GET", "/"), ("GET", "/status.json"), ("HEAD", "/"))
# What an owner writes: names with and without a port or a final dot, in any
# case, addresses, comments, blanks, and a line that names no host.
HOSTS_ALLOWED = """\
# the game's own domain and its proxy
game.example.org
  Proxy.Example.NET.:8443   # the reverse proxy forwards its own name
[2001:db8::7]
2001:db8::8
198.51.100.9:80
# commented.example
not a name!
"""
LISTED = ("game.example.org", "game.example.org:443", "GAME.example.org.", "proxy.example.net",
          "proxy.example.net:8080", "[2001:db8::7]:8080", "[2001:db8::8]", "[2001:db8:0::8]", "198.51.100.9",
          "198.51.100.9:8080")
UNLISTED = ("commented.example", "example.org", "www.game.example.org", "game.example.org.evil.example",
            "[2001:db8::9]", "198.51.100.10", "not", "name")


class HostNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_runnable()
        launcher_binary()
        cls.installation = Installation(owner_uid=NOBODY if is_root() else None)
        cls.addClassCleanup(cls.installation.remove)
        cls.installation.build()
        with open(cls.installation.path("lib", "hosts.allowed"), "w") as f:
            f.write(HOSTS_ALLOWED)
        cls.launcher = Launcher(cls.installation, cls.installation.owner_uid)
        cls.addClassCleanup(cls.launcher.stop)
        try:
            end = cls.launcher.wait_for_sequence(["Possible IPv4 URLs:\n", "Possible IPv6 URLs:\n"], START_TIMEOUT)
            cls.launcher.wait_for_text("\n\n", 10, end)
            wait_until(lambda: (s := cls.installation.status()) and s["event_pid"] is not None, START_TIMEOUT,
                       "the event system to run", cls.launcher.describe)
            cls.token = page_restart_token(cls.installation)
        except BaseException:
            sys.stderr.write("\n=== launcher\n%s\n" % cls.launcher.describe())
            raise

    def request(self, method, path, host, body=None):
        """Sends the request to 127.0.0.1 with this Host header (none for None); returns (status, body)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.installation.port, timeout=10)
        try:
            connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            if host is not None:
                connection.putheader("Host", host)
            if body is not None:
                connection.putheader("Content-Type", "application/x-www-form-urlencoded")
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body)
            response = connection.getresponse()
            return response.status, response.read().decode("utf-8", "replace")
        finally:
            connection.close()

    def listed_hosts(self):
        """host:port of every URL the launcher listed, IPv6 literals in brackets."""
        text = self.launcher.text()
        listing = text[text.index("Possible IPv4 URLs:\n"):]
        listing = listing[:listing.index("\n\n", listing.index("Possible IPv6 URLs:\n"))]
        hosts = LISTED_URL.findall(listing)
        self.assertIn("127.0.0.1:%d" % self.installation.port, hosts)
        return hosts

    def test_the_installations_own_names_get_the_page(self):
        port = self.installation.port
        name = socket.gethostname()
        hosts = self.listed_hosts() + [
            "localhost:%d" % port, "localhost", "LocalHost", "localhost.", "localhost.:%d" % port,
            "127.0.0.1", "127.1.2.3:%d" % port, "[::1]:%d" % port, "[::1]",
            name, "%s:%d" % (name, port), name.upper(), "%s.:%d" % (name, port),
            # Forwarded to another port (a tunnel, a container): the name is what counts.
            "localhost:80", "127.0.0.1:18080",
        ]
        for host in hosts:
            for method, path in PATHS:
                with self.subTest(host=host, request="%s %s" % (method, path)):
                    status, body = self.request(method, path, host)
                    self.assertEqual(status, 200, body)
                    if method == "GET" and path == "/":
                        self.assertRegex(body, RESTART_TOKEN)

    def test_other_names_are_misdirected(self):
        port = self.installation.port
        name = socket.gethostname()
        hosts = [
            "evil.example", "evil.example:%d" % port, "127.0.0.1.evil.example", "localhost.evil.example:%d" % port,
            "%s.evil.example" % name, "evil-%s" % name, "203.0.113.7:%d" % port, "[2001:db8::1]:%d" % port,
            "[::2]", "[::1", "::1", "localhost:%d:%d" % (port, port), "localhost:http", "user@localhost",
            "localhost/", "local host", "", None,
        ]
        for host in hosts:
            for method, path in PATHS:
                with self.subTest(host=host, request="%s %s" % (method, path)):
                    status, body = self.request(method, path, host)
                    self.assertEqual(status, 421, body)
                    self.assertNotRegex(body, RESTART_TOKEN)
                    if token := self.token:
                        self.assertNotIn(token, body)
        self.launcher.wait_for_text('refused a request for the host "evil.example"', 10)

    def test_listed_names_get_the_page_and_no_others(self):
        for host, expected in [(h, 200) for h in LISTED] + [(h, 421) for h in UNLISTED]:
            for method, path in PATHS:
                with self.subTest(host=host, request="%s %s" % (method, path)):
                    status, body = self.request(method, path, host)
                    self.assertEqual(status, expected, body)
                    if method == "GET" and path == "/":
                        (self.assertRegex if expected == 200 else self.assertNotRegex)(body, RESTART_TOKEN)
        # The line that names no host is said with a refusal.
        self.launcher.wait_for_text('/lib/hosts.allowed line 8: "not a name!" is no host name; ignored', 10)

    def test_every_request_is_logged_with_its_answer(self):
        mark = len(self.launcher.text())
        cases = [("GET", "/status.json?x=secret", "localhost", 200, "GET /status.json 200"),
                 ("GET", "/nothing-here", "localhost", 404, "GET /nothing-here 404"),
                 ("DELETE", "/", "localhost", 405, "DELETE / 405"),
                 ("GET", "/", "logged.evil.example", 421, "GET / 421")]
        for method, path, host, status, line in cases:
            with self.subTest(request="%s %s" % (method, path)):
                self.assertEqual(self.request(method, path, host)[0], status)
                self.launcher.wait_for_text(line + "\n", 10, mark)
        self.assertNotIn("secret", self.launcher.text()[mark:])

    def test_a_misdirected_restart_is_not_carried_out(self):
        self.assertIsNotNone(self.token, "the page has no restart form")
        before = wait_until(self.installation.status, 30, "the page", self.launcher.describe)
        mark = len(self.launcher.text())
        status, body = self.request("POST", "/restart", "evil.example:%d" % self.installation.port,
                                    ("token=%s" % self.token).encode())
        self.assertEqual(status, 421, body)
        # The event system claims a request within a tick; two ticks later one
        # that had got through would have been claimed and announced.
        later = wait_until(lambda: (s := self.installation.status()) and s["ticks"] >= before["ticks"] + 2 and s,
                           30, "two more ticks", self.launcher.describe)
        self.assertEqual((later["restarts"], later["event_pid"]), (before["restarts"], before["event_pid"]))
        self.assertNotIn("Eventsystem signaled restart", self.launcher.text()[mark:])


if __name__ == "__main__":
    unittest.main()
