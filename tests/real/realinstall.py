"""Helpers for the tests on a real installation (MariaDB, PHP, the demo game).

A `Launcher` runs ROOT/bin/zarvo in the background and collects everything
it writes; the tests wait for text in that output or poll the game's
/status.json, always against a deadline.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAKE_INSTALLATION = os.path.join(SOURCE_DIR, "scripts", "make-installation")
PACKAGES = ("mariadb-server", "php-cli", "php-mysql")
# sockaddr_un.sun_path holds 107 bytes and the final zero; the socket is
# ROOT/lib/zarvo_db.sock, so this is the longest root that works.
LONGEST_ROOT = 107 - len("/lib/zarvo_db.sock")
NOBODY = 65534
SGR = re.compile(rb"\x1b\[[0-9;]*m")
TITLE = re.compile(rb"\x1b\]0;Zarvo - Eventsystem Tick Time \(average/recent\): (\d+)ms / (\d+)ms\x07")


def is_root():
    return os.geteuid() == 0


def missing_packages():
    missing = []
    for package in PACKAGES:
        result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                                capture_output=True, text=True)
        if result.returncode != 0 or result.stdout.strip() != "install ok installed":
            missing.append(package)
    return missing


def skip_unless_runnable():
    """The only reason to skip: the packages are missing and we cannot install them."""
    if shutil.which("dpkg-query") is None and not is_root():
        raise unittest.SkipTest("not a Debian system (no dpkg-query) and not root")
    missing = missing_packages() if shutil.which("dpkg-query") else list(PACKAGES)
    if missing and not is_root():
        raise unittest.SkipTest("Debian packages %s missing and not root to install them "
                                "(sudo apt-get install -y %s)" % (" ".join(missing), " ".join(PACKAGES)))


def launcher_binary():
    path = os.environ.get("ZARVO_BIN")
    if not path or not os.access(path, os.X_OK):
        raise AssertionError("ZARVO_BIN must name the built zarvo launcher (got %r)" % path)
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def visible(data):
    """Launcher output as readable text: colours and the title kept visible."""
    return data.decode("utf-8", "backslashreplace").replace("\x1b", "\\e").replace("\x07", "\\a")


def plain(data):
    return SGR.sub(b"", TITLE.sub(b"", data)).decode("utf-8", "replace")


def pid_alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def wait_until(predicate, timeout, what, describe=lambda: ""):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.0f s waiting for %s\n%s" % (timeout, what, describe()))
        time.sleep(0.1)


class Installation:
    """A fresh installation root in a temporary directory."""

    def __init__(self, owner_uid=None, root_length=None):
        # Under /tmp: short enough for the socket path, and reachable for an
        # unprivileged owner. root_length pads the root's path to that many bytes.
        self.base = tempfile.mkdtemp(prefix="zarvo-real-", dir="/tmp" if os.path.isdir("/tmp") else None)
        os.chmod(self.base, 0o755)
        name = "root"
        if root_length is not None:
            name = "r" * (root_length - len(self.base) - 1)
        self.root = os.path.join(self.base, name)
        self.owner_uid = owner_uid
        self.port = free_port()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def build(self):
        """Runs the builder; returns its output. Raises with the output on failure."""
        result = subprocess.run([MAKE_INSTALLATION, self.root, "--launcher", launcher_binary(),
                                 "--port", str(self.port)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
        if result.returncode != 0:
            raise AssertionError("make-installation failed (%d):\n%s" % (result.returncode, result.stdout))
        if self.owner_uid is not None:
            for directory, dirs, files in os.walk(self.root):
                for name in [directory] + [os.path.join(directory, n) for n in dirs + files]:
                    os.lchown(name, self.owner_uid, self.owner_uid)
        return result.stdout

    def read(self, *parts, mode="r"):
        with open(self.path(*parts), mode) as f:
            return f.read()

    def db_log(self):
        try:
            return self.read("tmp", "db.log", mode="rb").decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def status(self):
        """The game's /status.json, or None while the page does not answer."""
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/status.json" % self.port, timeout=2) as r:
                if r.status != 200:
                    return None
                return json.loads(r.read())
        except (OSError, ValueError):
            return None

    def page(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/" % self.port, timeout=5) as r:
            return r.status, r.read().decode("utf-8")

    def request_restart(self):
        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *args):
                return None
        opener = urllib.request.build_opener(NoRedirect)
        request = urllib.request.Request("http://127.0.0.1:%d/restart" % self.port, data=b"", method="POST")
        try:
            with opener.open(request, timeout=5) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    def remove(self):
        shutil.rmtree(self.base, ignore_errors=True)


class Launcher:
    """ROOT/bin/zarvo running in the background, started from ROOT."""

    def __init__(self, installation, as_uid=None):
        self.installation = installation
        command = [installation.path("bin", "zarvo")]
        if as_uid is not None:
            command = ["setpriv", "--reuid=%d" % as_uid, "--regid=%d" % as_uid, "--clear-groups"] + command
        self.started = time.monotonic()
        self.process = subprocess.Popen(command, cwd=installation.root, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        env={"PATH": "/usr/bin:/bin", "LANG": "C"})
        self.pid = self.process.pid
        self.output = b""
        self.children_seen = set()
        self._lock = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            chunk = os.read(self.process.stdout.fileno(), 65536)
            with self._lock:
                if not chunk:
                    self._lock.notify_all()
                    return
                self.output += chunk
                self._lock.notify_all()

    def text(self):
        with self._lock:
            return plain(self.output)

    def raw(self):
        with self._lock:
            return self.output

    def describe(self):
        return "launcher output so far:\n%s\n--- tmp/db.log (tail):\n%s" % (
            visible(self.raw()), self.installation.db_log()[-4000:])

    def wait_for_text(self, needle, timeout, start=0):
        """Waits until the colour-free output holds needle at or after start; returns its position."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                position = plain(self.output).find(needle, start)
                if position >= 0:
                    return position
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self._reader.is_alive()):
                    break
                self._lock.wait(min(left, 0.5))
        raise AssertionError("timed out after %.0f s waiting for %r in the launcher's output\n%s"
                             % (timeout, needle, self.describe()))

    def wait_for_sequence(self, messages, timeout, start=0):
        """Waits for the messages in this order; returns the position after the last."""
        position = start
        for message in messages:
            position = self.wait_for_text(message, timeout, position) + len(message)
        return position

    def children(self):
        """The launcher's current children, remembered for the clean-up."""
        try:
            with open("/proc/%d/task/%d/children" % (self.pid, self.pid)) as f:
                pids = {int(p) for p in f.read().split()}
        except OSError:
            pids = set()
        self.children_seen |= pids
        return pids

    def _ours(self, pid):
        """Guards against a reused pid: our children name the root on their command line."""
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                return self.installation.root.encode() in f.read()
        except OSError:
            return False

    def signal(self, number):
        self.process.send_signal(number)

    def wait(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the launcher did not end within %.0f s\n%s" % (timeout, self.describe()))

    def stop(self):
        """Clean-up: ends the launcher and every child it was seen with."""
        self.children()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.children_seen = {pid for pid in self.children_seen if self._ours(pid)}
        for pid in self.children_seen:
            if pid_alive(pid):
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 30
        for pid in self.children_seen:
            while pid_alive(pid) and time.monotonic() < deadline:
                time.sleep(0.1)
            if pid_alive(pid):
                os.kill(pid, signal.SIGKILL)
        self._reader.join(5)
        self.process.stdout.close()


# ------------------------------------------------------------ restart guard

import urllib.parse  # noqa: E402  (the form's encoding)

RESTART_TOKEN = re.compile(r'<input type="hidden" name="token" value="([^"]*)">')


def page_restart_token(installation):
    """The restart token that the page's form carries, or None when it has no form."""
    status, body = installation.page()
    if status != 200:
        raise AssertionError("the page answered %d" % status)
    found = RESTART_TOKEN.search(body)
    return found[1] if found else None


def post_restart(installation, token=None, timeout=10):
    """POST /restart as the page's form sends it (without a token field when token is None).

    Returns (status, headers, body); redirects are not followed."""
    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args):
            return None
    fields = {} if token is None else {"token": token}
    request = urllib.request.Request("http://127.0.0.1:%d/restart" % installation.port,
                                     data=urllib.parse.urlencode(fields).encode(), method="POST",
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
    try:
        with urllib.request.build_opener(NoRedirect).open(request, timeout=timeout) as r:
            return r.status, r.headers, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        with e:
            return e.code, e.headers, e.read().decode("utf-8", "replace")


def restart_through_page(installation):
    """What a visitor does: load the page, press its restart button. Returns the answer's status."""
    return post_restart(installation, page_restart_token(installation))[0]
