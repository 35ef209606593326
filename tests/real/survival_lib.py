"""Helpers for the survival tests on a real installation: the processes of
an installation, launchers that show and end all of them, the database's own
account of its end, a load on the page.

Every wait polls against a deadline; the deadlines only bound a hang.
"""

import http.client
import os
import re
import signal
import threading
import time

from realinstall import Installation, Launcher, pid_alive

CLEAN_SHUTDOWN = re.compile(r"(mysqld|mariadbd): Shutdown complete")
CRASH_RECOVERY = re.compile(r"crash recovery|was not shut down normally")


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


class Run(Launcher):
    """A launcher whose failures show every process of the installation and
    whose clean-up ends each of them, whoever started it."""

    def describe_more(self):
        return "--- processes of the installation:\n%s\n" % describe_processes(
            installation_processes(self.installation.root))

    def end_children(self):
        end_installation(self.installation.root)


class OwnInstallation:
    """Mixed into a unittest.TestCase after AsRoot or AsUnprivilegedOwner, whose `as_uid` runs the
    installation: a fresh one for each test, every process of it ended and the root removed after the
    test, and each launcher run stopped."""

    def setUp(self):
        self.installation = Installation(owner_uid=self.as_uid)
        self.addCleanup(self.installation.remove)
        self.addCleanup(end_installation, self.installation.root)
        self.installation.build()

    def launch(self, **options):
        run = Run(self.installation, self.as_uid, **options)
        self.addCleanup(run.stop)
        return run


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
