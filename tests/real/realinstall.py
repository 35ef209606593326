"""Helpers for the tests on a real installation (MariaDB, PHP, the demo game).

A `Launcher` runs ROOT/bin/zarvo in the background and collects everything
it writes; the tests wait for text in that output or poll the game's
/status.json, always against a deadline. `AsRoot` and `AsUnprivilegedOwner`
say who runs the installation of a test class.
"""

import fcntl
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAKE_INSTALLATION = os.path.join(SOURCE_DIR, "scripts", "make-installation")
PACKAGES = ("mariadb-server", "php-cli", "php-mysql")
# sockaddr_un.sun_path holds 107 bytes and the final zero; the socket is
# ROOT/lib/zarvo_db.sock, so this is the longest root that works.
LONGEST_ROOT = 107 - len("/lib/zarvo_db.sock")
NOBODY = 65534
F_SETPIPE_SZ = 1031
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


class AsRoot:
    """Mixed into a unittest.TestCase (before it): root runs the installation."""

    as_uid = None

    @classmethod
    def setUpClass(cls):
        skip_unless_runnable()
        if not is_root():
            raise unittest.SkipTest("running the installation as root needs root")
        launcher_binary()
        super().setUpClass()


class AsUnprivilegedOwner:
    """Mixed into a unittest.TestCase (before it): as root the installation
    belongs to and runs as uid/gid 65534 with no groups; otherwise as the
    current user, which is unprivileged already."""

    as_uid = NOBODY if is_root() else None

    @classmethod
    def setUpClass(cls):
        skip_unless_runnable()
        launcher_binary()
        if is_root() and shutil.which("setpriv") is None:
            raise AssertionError("setpriv (util-linux) is needed to drop root privileges")
        super().setUpClass()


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

    def remove(self):
        shutil.rmtree(self.base, ignore_errors=True)


def user_prefix(as_uid):
    """What runs the rest of a command as uid and gid as_uid with no groups (nothing for None)."""
    if as_uid is None:
        return []
    return ["setpriv", "--reuid=%d" % as_uid, "--regid=%d" % as_uid, "--clear-groups"]


def start_on_console(command, cwd, console):
    """Starts command with standard output and error on a console of that kind
    (see Launcher); returns the process and this side's descriptor."""
    common = dict(cwd=cwd, env={"PATH": "/usr/bin:/bin", "LANG": "C"}, stdin=subprocess.DEVNULL)
    if console == "pipe":
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **common)
        return process, process.stdout.fileno()
    if console == "pty":
        master, slave = os.openpty()
        common["stdin"] = slave

        def take_terminal():
            # The new session's leader takes the terminal as its own.
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        process = subprocess.Popen(command, stdout=slave, stderr=slave, start_new_session=True,
                                   preexec_fn=take_terminal, **common)
        os.close(slave)
        return process, master
    if console == "stalled":
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
        process = subprocess.Popen(command, stdout=write_end, stderr=write_end, **common)
        os.close(write_end)
        return process, read_end
    raise ValueError(console)


class Launcher:
    """ROOT/bin/zarvo running in the background, started from ROOT, optionally
    wrapped in another program (`wrap`, before the privilege drop) and with one
    of three consoles:
      "pipe"     a pipe that a thread reads all the time;
      "pty"      a pseudo-terminal that is the launcher's controlling
                 terminal (the launcher leads a session of its own), read by
                 a thread until `hang_up` closes it;
      "stalled"  a pipe of one page that nobody reads until `close_console`.
    """

    def __init__(self, installation, as_uid=None, console="pipe", wrap=(), args=()):
        self.installation = installation
        self.console = console
        command = list(wrap) + user_prefix(as_uid) + [installation.path("bin", "zarvo")] + list(args)
        self.started = time.monotonic()
        self.process, self.console_fd = start_on_console(command, installation.root, console)
        self.pid = self.process.pid
        self.output = b""
        self.children_seen = set()
        self._lock = threading.Condition()
        self._stop_reading = False
        self._reader = None
        if console != "stalled":
            self._reader = threading.Thread(target=self._read, daemon=True)
            self._reader.start()

    def _read(self):
        # select's timeout lets close_console stop the reader before it closes the descriptor.
        fd = self.console_fd
        while not self._stop_reading:
            readable, _, _ = select.select([fd], [], [], 0.1)
            if not readable:
                continue
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # EIO: the terminal's other side is closed
                chunk = b""
            with self._lock:
                if not chunk:
                    self._lock.notify_all()
                    return
                self.output += chunk.replace(b"\r\n", b"\n") if self.console == "pty" else chunk
                self._lock.notify_all()

    def reading(self):
        return self._reader is not None and self._reader.is_alive()

    def text(self):
        with self._lock:
            return plain(self.output)

    def raw(self):
        with self._lock:
            return self.output

    def describe(self):
        return "launcher output so far:\n%s\n%s--- tmp/db.log (tail):\n%s" % (
            visible(self.raw()), self.describe_more(), self.installation.db_log()[-4000:])

    def describe_more(self):
        """What else a failure should show, each line ending in a newline."""
        return ""

    def _wait_for_output(self, find, timeout):
        """find(colour-free output) until it gives something other than None; None when the
        deadline passes first or the launcher has ended and its output is read."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                found = find(plain(self.output))
                if found is not None:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self.reading()):
                    return None
                self._lock.wait(min(left, 0.5))

    def wait_for_text(self, needle, timeout, start=0):
        """Waits until the colour-free output holds needle at or after start; returns its position."""
        def position(text):
            found = text.find(needle, start)
            return found if found >= 0 else None

        found = self._wait_for_output(position, timeout)
        if found is None:
            raise AssertionError("timed out after %.0f s waiting for %r in the launcher's output\n%s"
                                 % (timeout, needle, self.describe()))
        return found

    def wait_for_sequence(self, messages, timeout, start=0):
        """Waits for the messages in this order; returns the position after the last."""
        position = start
        for message in messages:
            position = self.wait_for_text(message, timeout, position) + len(message)
        return position

    def wait_for_any(self, needles, timeout, start=0):
        """The first of the needles to appear at or after start, once one has; None when the
        deadline passes first or the launcher has ended."""
        def first(text):
            hits = [(text.find(n, start), n) for n in needles if text.find(n, start) >= 0]
            return min(hits)[1] if hits else None

        return self._wait_for_output(first, timeout)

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

    def hang_up(self):
        """Closes the terminal's master side: the kernel hangs the terminal up."""
        if self.console != "pty":
            raise ValueError("only a terminal hangs up, not a %s" % self.console)
        self.close_console()

    def close_console(self):
        """Stops reading and closes this side of the console; a pipe is read to its end first."""
        if self.console_fd is None:
            return
        if self._reader is not None:
            if self.console == "pipe":
                self._reader.join(5)
            self._stop_reading = True
            self._reader.join(5)
        if self.console == "pipe":
            self.process.stdout.close()
        else:
            os.close(self.console_fd)
        self.console_fd = None

    def stop(self):
        """Clean-up: ends the launcher (SIGKILL if SIGTERM does not do it) and
        its children, then closes the console."""
        self.children()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.end_children()
        self.close_console()

    def end_children(self):
        """Every child the launcher was seen with ends: SIGTERM, SIGKILL after 30 s."""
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


# ------------------------------------------------------------ restart guard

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
