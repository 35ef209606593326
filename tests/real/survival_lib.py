"""Helpers for the survival tests on a real installation: launchers on a
terminal, behind a console that never reads, or wrapped in another program;
the processes of an installation; the database's own account of its end.

Every wait polls against a deadline; the deadlines only bound a hang.
"""

import fcntl
import http.client
import html.parser
import os
import re
import select
import signal
import subprocess
import termios
import threading
import time
import urllib.parse

from realinstall import pid_alive, plain, visible

F_SETPIPE_SZ = 1031
CLEAN_SHUTDOWN = re.compile(r"(mysqld|mariadbd): Shutdown complete")
CRASH_RECOVERY = re.compile(r"crash recovery|was not shut down normally")


def user_prefix(as_uid):
    if as_uid is None:
        return []
    return ["setpriv", "--reuid=%d" % as_uid, "--regid=%d" % as_uid, "--clear-groups"]


def names_root(cmdline, root):
    root = root.encode()
    return any(arg == root or arg.startswith(root + b"/") or arg.endswith(b"=" + root)
               or (b"=" + root + b"/") in arg for arg in cmdline.split(b"\0"))


def read_cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


def installation_processes(root):
    """{pid: command line} of every live process whose command line names the root."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        pid = int(entry)
        cmdline = read_cmdline(pid)
        if cmdline and names_root(cmdline, root) and pid_alive(pid):
            found[pid] = cmdline.replace(b"\0", b" ").decode("utf-8", "replace").strip()
    return found


def describe_processes(processes):
    return "\n".join("  pid %d: %s" % (pid, cmdline[:300]) for pid, cmdline in sorted(processes.items()))


def end_installation(root, grace=30):
    """Clean-up: every process of the installation ends, with SIGTERM first so
    that the database shuts down cleanly, SIGKILL after the grace period."""
    for number in (signal.SIGTERM, signal.SIGKILL):
        processes = installation_processes(root)
        if not processes:
            return
        for pid in processes:
            try:
                os.kill(pid, number)
                if number == signal.SIGKILL:
                    os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while installation_processes(root) and time.monotonic() < deadline:
            time.sleep(0.1)


class Run:
    """One run of ROOT/bin/zarvo, started from ROOT, optionally wrapped in
    another program (`wrap`, before the privilege drop) and with one of three
    consoles:
      "pipe"     a pipe that a thread reads all the time;
      "pty"      a pseudo-terminal that is the launcher's controlling
                 terminal (the launcher leads a session of its own), read by
                 a thread until `hang_up` closes it;
      "stalled"  a pipe of one page that nobody reads until `close_console`.
    """

    def __init__(self, installation, as_uid=None, console="pipe", wrap=()):
        self.installation = installation
        self.console = console
        self.output = b""
        self._lock = threading.Condition()
        self._reader = None
        self._stop_reading = False
        self.console_fd = None
        command = list(wrap) + user_prefix(as_uid) + [installation.path("bin", "zarvo")]
        environment = {"PATH": "/usr/bin:/bin", "LANG": "C"}
        common = dict(cwd=installation.root, env=environment, stdin=subprocess.DEVNULL)
        if console == "pipe":
            self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **common)
            self.console_fd = self.process.stdout.fileno()
        elif console == "pty":
            master, slave = os.openpty()
            common["stdin"] = slave

            def take_terminal():
                # The new session's leader takes the terminal as its own.
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

            self.process = subprocess.Popen(command, stdout=slave, stderr=slave, start_new_session=True,
                                            preexec_fn=take_terminal, **common)
            os.close(slave)
            self.console_fd = master
        elif console == "stalled":
            read_end, write_end = os.pipe()
            fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
            self.process = subprocess.Popen(command, stdout=write_end, stderr=write_end, **common)
            os.close(write_end)
            self.console_fd = read_end
        else:
            raise ValueError(console)
        self.pid = self.process.pid
        self.started = time.monotonic()
        if console != "stalled":
            self._reader = threading.Thread(target=self._read, daemon=True)
            self._reader.start()

    def _read(self):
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
        return "launcher output so far:\n%s\n--- processes of the installation:\n%s\n--- tmp/db.log (tail):\n%s" % (
            visible(self.raw()), describe_processes(installation_processes(self.installation.root)),
            self.installation.db_log()[-3000:])

    def wait_for_text(self, needle, timeout, start=0):
        """Waits until the colour-free output holds needle at or after start; returns its position."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                position = plain(self.output).find(needle, start)
                if position >= 0:
                    return position
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self.reading()):
                    break
                self._lock.wait(min(left, 0.5))
        raise AssertionError("timed out after %.0f s waiting for %r in the launcher's output\n%s"
                             % (timeout, needle, self.describe()))

    def wait_for_any(self, needles, timeout, start=0):
        """The first of the needles to appear at or after start, once one has or the run has ended."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                text = plain(self.output)
                hits = [(text.find(n, start), n) for n in needles if text.find(n, start) >= 0]
                if hits:
                    return min(hits)[1]
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self.reading()):
                    return None
                self._lock.wait(min(left, 0.5))

    def children(self):
        try:
            with open("/proc/%d/task/%d/children" % (self.pid, self.pid)) as f:
                return {int(p) for p in f.read().split()}
        except OSError:
            return set()

    def signal(self, number):
        os.kill(self.pid, number)

    def wait(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the launcher did not end within %.0f s\n%s" % (timeout, self.describe()))

    def hang_up(self):
        """Closes the terminal's master side: the kernel hangs the terminal up."""
        self._stop_reading = True
        self._reader.join(5)
        os.close(self.console_fd)
        self.console_fd = None

    def close_console(self):
        if self.console_fd is not None and self.console != "pipe":
            self._stop_reading = True
            if self._reader is not None:
                self._reader.join(5)
            os.close(self.console_fd)
            self.console_fd = None

    def cleanup(self):
        """Ends the launcher (SIGKILL if SIGTERM does not do it) and every
        process of the installation, then closes the console."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        end_installation(self.installation.root)
        self.close_console()
        if self._reader is not None:
            self._reader.join(5)
        if self.process.stdout is not None:
            self.process.stdout.close()


class HiddenFields(html.parser.HTMLParser):
    """The hidden fields of the page's restart form."""

    def __init__(self):
        super().__init__()
        self.in_restart_form = False
        self.fields = {}

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "form":
            self.in_restart_form = attrs.get("action") == "/restart"
        elif tag == "input" and self.in_restart_form and attrs.get("type") == "hidden" and attrs.get("name"):
            self.fields[attrs["name"]] = attrs.get("value") or ""

    def handle_endtag(self, tag):
        if tag == "form":
            self.in_restart_form = False


def request_restart(installation):
    """Sends the page's restart form as a browser would: with the hidden
    fields the page gives it (the restart token, where the page has one).
    Returns the status of the answer."""
    port = installation.port
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", "/")
        page = connection.getresponse().read().decode("utf-8", "replace")
    finally:
        connection.close()
    form = HiddenFields()
    form.feed(page)
    fields = dict(form.fields)
    token_file = installation.path("lib", "restart.token")
    if "token" not in fields and os.path.exists(token_file):
        with open(token_file) as f:
            fields["token"] = f.read().strip()
    body = urllib.parse.urlencode(fields)
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("POST", "/restart", body=body,
                           headers={"Content-Type": "application/x-www-form-urlencoded"})
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def http_load(port, count, time_limit, path="/", clients=4):
    """`count` requests on loopback from a few clients at once, each one
    request after the other, all within time_limit seconds. Returns (how many
    were answered with 200, why the load stopped early or None)."""
    deadline = time.monotonic() + time_limit
    lock = threading.Lock()
    state = {"left": count, "answered": 0, "why": None}

    def client():
        while True:
            with lock:
                if state["why"] is not None or state["left"] == 0:
                    return
                if time.monotonic() >= deadline:
                    state["why"] = "the time limit of %.0f s passed" % time_limit
                    return
                state["left"] -= 1
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            try:
                connection.request("GET", path)
                response = connection.getresponse()
                response.read()
                why = None if response.status == 200 else "status %d" % response.status
            except (OSError, http.client.HTTPException) as failure:
                why = repr(failure)
            finally:
                connection.close()
            with lock:
                if why is None:
                    state["answered"] += 1
                elif state["why"] is None:
                    state["why"] = "after %d answers: %s" % (state["answered"], why)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return state["answered"], state["why"]
