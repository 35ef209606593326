"""Drives the built launcher in temporary installation roots.

A root gets copies of the launcher and of the fake children (the launcher finds
its root from its resolved executable path, and each fake finds its root and
scenario from its own argv[0]). The launcher runs with its standard output on a
pipe that is read incrementally; a test waits for bytes or for the fakes'
record files, never for a bare amount of time.
"""

import ctypes
import fcntl
import itertools
import math
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

ZARVO_BIN = os.environ.get("ZARVO_BIN", "")
FAKE_MYSQLD = os.environ.get("FAKE_MYSQLD", "")
FAKE_PHP = os.environ.get("FAKE_PHP", "")

HERE = os.path.dirname(os.path.abspath(__file__))
PORT_HOLDER = os.path.join(HERE, "port_holder.py")

STATUS = b"\x1b[1;32m"
ERROR = b"\x1b[1;31m"
RESET = b"\x1b[0m"

# Every wait is bounded by one of these; they bound hangs, nothing else.
DEFAULT_TIMEOUT = 20.0
PROMPT_END = 1.5  # the end after a signal: well below the 2.5 s pause it must cut short

BASE_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}


def status(text):
    return STATUS + text + RESET


def error(text):
    return ERROR + text + RESET


def header(name):
    return error(name.encode() + b":\n")


def died(name, code):
    return error(b'Process "%s" has died! %d\n' % (name.encode(), code))


def not_found(name):
    return error(b'Error while starting process "%s": File not found!' % name.encode())


def title(average, recent):
    return b"\x1b]0;Zarvo - Eventsystem Tick Time (average/recent): %dms / %dms\x07" % (average, recent)


TERMINATING = error(b"Gracefully terminating processes: SIGTERM..\n")
ALL_ENDED = error(b"All processes terminated.\n")
RESTARTING = error(b"Eventsystem signaled restart. Restarting...\n")
NOTICE = error(b"[NOTICE] Zarvo not running with root privileges!\n")


def using_port(port):
    return status(b"Webserver: Using port %d\n" % port)


def cannot_bind(port):
    return error(b"Webserver: Could not bind port %d\n" % port)


PROMPT_RE = re.compile(rb"Which port do you want to use\? Enter Port or Press enter to use \[(\d+)\]:\n")


def prompt(suggestion):
    return b"Which port do you want to use? Enter Port or Press enter to use [%d]:\n" % suggestion


def until_wait():
    """Output of a start-up from the first line after the port line to the readiness wait."""
    return status(b"Starting MySQL...\n") + status(b"Waiting for MySQL startup...\n")


def after_wait():
    return (status(b"Starting EventSystem...\n") + status(b"Started EventSystem...\n")
            + status(b"Starting WebServer...\n") + status(b"Started WebServer...\n"))


def loopback_listing(port):
    """The URL listing in a network namespace whose only interface is loopback."""
    return (status(b"Possible IPv4 URLs:\n") + b"http://127.0.0.1:%d/\n" % port
            + status(b"Possible IPv6 URLs:\n") + b"http://[::1]:%d/\n" % port + b"\n")


def full_start(port=80):
    return using_port(port) + until_wait() + after_wait() + loopback_listing(port)


def mysqld_argv(root, admin=True):
    argv = [root + "/bin/mysqld", "--defaults-file=%s/lib/my.cnf" % root, "--basedir=%s" % root,
            "--datadir=%s/db" % root, "--socket=%s/lib/zarvo_db.sock" % root,
            "--pid-file=%s/lib/zarvo_db.pid" % root, "--tmpdir=%s/tmp" % root,
            "--log-error=%s/tmp/db.log" % root]
    if admin:
        argv.append("--user=root")
    return [a.encode() for a in argv]


def eventsystem_argv(root):
    return [a.encode() for a in [root + "/bin/php", "-c", root + "/lib/php.ini", "-d",
                                 "extension_dir=%s/lib/php" % root, "index.php", "-b"]]


def webserver_argv(root, port):
    return [a.encode() for a in [root + "/bin/php", "-c", root + "/lib/php.ini", "-d",
                                 "extension_dir=%s/lib/php" % root, "-S", "0.0.0.0:%d" % port,
                                 "index.php"]]


def sigmask(*signals):
    mask = 0
    for s in signals:
        mask |= 1 << (int(s) - 1)
    return mask


ROLES = ("mysqld", "eventsystem", "webserver")
# The children's names in the launcher's output, in table order.
NAMES = ("MySQL", "EventSystem", "WebServer")
NAME_OF = dict(zip(ROLES, NAMES))


def _died_line(end):
    """An end is a child's name (ended by a signal, reported as 0) or (name, status)."""
    name, code = (end, 0) if isinstance(end, str) else end
    return died(name, code)


def stopped_tail(*ends):
    """The end of a stop: its message, each child's end in the order given, the end of supervision."""
    return TERMINATING + b"".join(_died_line(end) for end in ends) + ALL_ENDED


def stopped_tails(*ends):
    """stopped_tail in every order in which the children can end."""
    return [stopped_tail(*order) for order in itertools.permutations(ends)]


def process_state(pid):
    """The state letter of /proc/PID/stat (R, S, T, Z...), or None when gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0].decode()
    except (OSError, IndexError):
        return None


def cpu_ticks(pid):
    """User plus system time of a process, in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


def pending_signals(pid):
    """The signals that wait for delivery to a process (to its thread or to its
    thread group), as a mask like sigmask's."""
    mask = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("SigPnd:", "ShdPnd:")):
                mask |= int(line.split()[1], 16)
    return mask


def open_fds(pid):
    return sorted(int(n) for n in os.listdir("/proc/%d/fd" % pid))


def pipe_max_size():
    with open("/proc/sys/fs/pipe-max-size") as f:
        return int(f.read())


def show(data):
    return repr(bytes(data))


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def wait_readable(fd, timeout):
    """True once `fd` can be read (data, its end or an error) within `timeout`
    seconds. poll takes descriptors of any number: a long stress run in one
    process may hold them above 1023, where select() refuses them."""
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    return bool(poller.poll(max(math.ceil(timeout * 1000), 0)))


def deadline_loop(timeout, launcher=None, step=0.02):
    """Yields until the deadline passes, sleeping between rounds. With a
    launcher its output is read meanwhile, so that it never blocks on a full
    pipe while the test waits for something else."""
    end = time.monotonic() + timeout
    while True:
        yield
        if time.monotonic() >= end:
            return
        if launcher is not None and not launcher.eof:
            launcher.pump(step)
        else:
            time.sleep(step)


LIBC = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1


def enter_new_network_namespace():
    """A network namespace whose only interface is loopback, up: the URL
    listing is then exactly 127.0.0.1 and ::1, and every port is free."""
    if LIBC.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sh22x", b"lo", 0)
        flags = struct.unpack("16sh22x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh22x", b"lo", flags | IFF_UP))


def join_network_namespace(path):
    fd = os.open(path, os.O_RDONLY)
    if LIBC.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")
    os.close(fd)


class Record:
    """What one fake child wrote about itself."""

    def __init__(self, path):
        self.path = path
        self.refresh()

    def refresh(self):
        with open(self.path, "rb") as f:
            lines = f.read().decode("latin-1").splitlines()
        self.argv, self.env, self.fds = [], [], {}
        self.signals, self.marks, self.exit = [], [], None
        self.ready = False
        self.values = {}
        for line in lines:
            key, _, value = line.replace("\t", " ", 1).partition(" ")
            if key == "argv":
                self.argv.append(unhex(value))
            elif key == "env":
                self.env.append(unhex(value))
            elif key == "fd":
                number, _, target = value.partition(" ")
                self.fds[int(number)] = unhex(target)
            elif key == "cwd":
                self.cwd = unhex(value).decode()
            elif key in ("SigBlk:", "SigIgn:", "SigCgt:"):
                self.values[key[:-1]] = int(value.strip(), 16)
            elif key == "signal":
                self.signals.append(int(value))
            elif key == "mark":
                self.marks.append(value)
            elif key == "exit":
                self.exit = int(value)
            elif key == "ready":
                self.ready = True
            elif key:
                self.values[key] = value
        self.pid = int(self.values.get("pid", "0"))
        self.ppid = int(self.values.get("ppid", "0"))
        # The signal the child gets when its parent ends (0: none).
        self.pdeathsig = int(self.values.get("pdeathsig", "0"))
        self.instance = int(self.values.get("instance", "0"))
        # Set when the fake refused its script: a mistake in the test, not a result.
        self.scenario_error = self.values.get("scenario-error")
        return self

    def __repr__(self):
        with open(self.path, "rb") as f:
            return "Record(%s):\n%s" % (self.path, f.read().decode("latin-1"))


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


class Root:
    """A temporary installation root with the fakes in place."""

    def __init__(self, test):
        self.test = test
        self.path = os.path.realpath(tempfile.mkdtemp(prefix="zarvo-e2e-"))
        os.chmod(self.path, 0o755)
        for d in ("bin", "lib", "lib/php", "db", "tmp", "htdocs", "record", "scenario", "sync"):
            os.makedirs(os.path.join(self.path, d), exist_ok=True)
        os.chmod(os.path.join(self.path, "record"), 0o777)
        for name in ("lib/my.cnf", "lib/php.ini"):
            self.write(name, b"")
        self.write("htdocs/index.php", b"<?php\n")
        shutil.copy2(ZARVO_BIN, self.file("bin/zarvo"))
        shutil.copy2(FAKE_MYSQLD, self.file("bin/mysqld"))
        shutil.copy2(FAKE_PHP, self.file("bin/php"))
        self.extra_pids = []
        self.launcher = None  # the latest run in this root; its output is read during every wait
        self.launchers = []  # every run in this root, ended and closed by cleanup
        test.addCleanup(self.cleanup)

    def file(self, *parts):
        return os.path.join(self.path, *parts)

    def write(self, name, data):
        with open(self.file(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.file(name), "rb") as f:
            return f.read()

    def scenario(self, role, *lines, instance=None):
        name = role if instance is None else "%s.%d" % (role, instance)
        self.write("scenario/" + name, "".join(line + "\n" for line in lines).encode())

    def go(self, name):
        """Releases a fake blocked on `wait-file sync/NAME`."""
        with open(self.file("sync", name), "wb"):
            pass

    def records(self, role):
        found = []
        for entry in os.listdir(self.file("record")):
            if entry.startswith(role + "."):
                found.append(Record(self.file("record", entry)))
        found.sort(key=lambda r: r.instance)
        return found

    def scenario_errors(self):
        """What the fakes of this root said about scripts that they refused."""
        errors = []
        try:
            entries = os.listdir(self.file("record"))
        except OSError:
            return errors
        for entry in entries:
            try:
                record = Record(self.file("record", entry))
            except (OSError, ValueError):
                continue
            if record.scenario_error:
                errors.append(record.scenario_error)
        return errors

    def wait_records(self, role, count=1, timeout=DEFAULT_TIMEOUT, launcher=None):
        """The first `count` instances of a role, once each has recorded its start."""
        for _ in deadline_loop(timeout, self.launcher):
            found = [r for r in self.records(role) if r.ready]
            if len(found) >= count:
                return found[:count]
        self.test.fail("no %d ready %s record(s) in time%s\noutput: %s" % (
            count, role, "".join("\n" + e for e in self.scenario_errors()),
            show(launcher.out) if launcher else ""))

    def wait_record(self, role, instance=1, **kwargs):
        return self.wait_records(role, instance, **kwargs)[instance - 1]

    def wait_mark(self, record, mark, timeout=DEFAULT_TIMEOUT, launcher=None):
        for _ in deadline_loop(timeout, self.launcher):
            if mark in record.refresh().marks:
                return
        self.test.fail("%r never marked %r\noutput: %s" % (record, mark, show(launcher.out) if launcher else ""))

    def wait_state(self, record, state, timeout=DEFAULT_TIMEOUT):
        for _ in deadline_loop(timeout, self.launcher):
            if process_state(record.pid) == state:
                return
        self.test.fail("%r never reached state %s" % (record, state))

    def wait_exit_record(self, record, timeout=DEFAULT_TIMEOUT):
        """The child's own report that it ended (the launcher cannot wait for an orphan)."""
        for _ in deadline_loop(timeout, self.launcher):
            if record.refresh().exit is not None:
                return record.exit
        self.test.fail("%r did not end in time" % record)

    def adopt(self, launcher):
        """A run in this root: the one whose output every wait reads, and one
        that cleanup ends and whose descriptors it closes."""
        self.launcher = launcher
        self.launchers.append(launcher)

    def cleanup(self):
        """Ends what still runs of this root, closes its runs' descriptors and
        removes it; a script that a fake refused fails the test here, whatever
        the test saw. Called again (a test that cleans up early, then its own
        cleanups), it finds nothing left to do."""
        errors = self.scenario_errors()
        for launcher in self.launchers:
            launcher.cleanup()
        self.launchers = []
        pids = list(self.extra_pids)
        try:
            for entry in os.listdir(self.file("record")):
                try:
                    pids.append(Record(self.file("record", entry)).pid)
                except (OSError, ValueError):
                    pass
        except OSError:
            pass
        for pid in pids:
            # Only a process still running one of this root's programs.
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if self.path.encode() not in f.read() and pid not in self.extra_pids:
                        continue
                os.kill(pid, signal.SIGKILL)
                os.kill(pid, signal.SIGCONT)
            except (OSError, ValueError):
                pass
        shutil.rmtree(self.path, ignore_errors=True)
        if errors:
            raise AssertionError("a fake refused its scenario:\n" + "\n".join(errors))


class Launcher:
    """One run of ROOT/bin/zarvo (or of `argv`) with its output on a pipe."""

    def __init__(self, test, root, argv=None, cwd=None, netns=True, stdin=subprocess.PIPE,
                 env=None, ignore=(), block=(), hold_ports=(), user=None):
        self.test = test
        self.root = root
        self.out = bytearray()
        self.eof = False
        argv = list(argv) if argv else [root.file("bin/zarvo")]
        env = dict(BASE_ENV if env is None else env)
        namespace = None
        self.holder_report = []
        if netns and hold_ports:
            # The ports are held by a process of their own in the namespace
            # that the launcher then joins, so they are busy before its probe.
            ready = root.file("sync", "ports-held")
            holder = subprocess.Popen([sys.executable, PORT_HOLDER, ready] + [str(p) for p in hold_ports],
                                      stdin=subprocess.DEVNULL, preexec_fn=enter_new_network_namespace)
            root.extra_pids.append(holder.pid)
            test.addCleanup(holder.wait)
            test.addCleanup(holder.kill)
            for _ in deadline_loop(DEFAULT_TIMEOUT):
                if os.path.exists(ready) or holder.poll() is not None:
                    break
            if not os.path.exists(ready):
                test.fail("the port holder did not get ready")
            with open(ready) as f:
                self.holder_report = f.read().split()[1:]
            namespace = "/proc/%d/ns/net" % holder.pid

        def prepare():
            if namespace:
                join_network_namespace(namespace)
            elif netns:
                enter_new_network_namespace()
            for s in ignore:
                signal.signal(s, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_SETMASK, set(block))
            if user is not None:
                os.setgroups([])
                os.setgid(user)
                os.setuid(user)

        self.proc = subprocess.Popen(argv, cwd=cwd or root.path, env=env,
                                     stdin=stdin, stdout=subprocess.PIPE, preexec_fn=prepare)
        self.pid = self.proc.pid
        os.set_blocking(self.proc.stdout.fileno(), False)
        root.adopt(self)
        test.addCleanup(self.cleanup)

    def pump(self, timeout):
        """Reads what arrives within `timeout` seconds (returns early at EOF or on data)."""
        if self.eof:
            return False
        fd = self.proc.stdout.fileno()
        if not wait_readable(fd, timeout):
            return False
        try:
            chunk = os.read(fd, 1 << 20)
        except BlockingIOError:
            return False
        if not chunk:
            self.eof = True
            return False
        self.out += chunk
        return True

    def wait_for(self, needle, timeout=DEFAULT_TIMEOUT, start=0, count=1):
        """Waits until `needle` occurs `count` times in the output from `start`; returns the end of the last."""
        end = time.monotonic() + timeout
        while True:
            position = start
            found = 0
            while found < count:
                index = self.out.find(needle, position)
                if index < 0:
                    break
                found += 1
                position = index + len(needle)
            if found == count:
                return position
            remaining = end - time.monotonic()
            if remaining <= 0 or self.eof:
                self.test.fail("output never held %s (x%d) after offset %d; exit %r\noutput: %s" % (
                    show(needle), count, start, self.proc.poll(), show(self.out)))
            self.pump(remaining)

    def wait_match(self, pattern, timeout=DEFAULT_TIMEOUT, start=0):
        end = time.monotonic() + timeout
        while True:
            match = pattern.search(self.out, start)
            if match:
                return match
            remaining = end - time.monotonic()
            if remaining <= 0 or self.eof:
                self.test.fail("output never matched %r after offset %d\noutput: %s" % (
                    pattern.pattern, start, show(self.out)))
            self.pump(remaining)

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Reads to the end of the output and returns the exit status."""
        end = time.monotonic() + timeout
        while not self.eof:
            remaining = end - time.monotonic()
            if remaining <= 0:
                self.test.fail("launcher did not end within %.1f s\noutput: %s" % (timeout, show(self.out)))
            self.pump(remaining)
        try:
            return self.proc.wait(max(end - time.monotonic(), 0.1))
        except subprocess.TimeoutExpired:
            self.test.fail("launcher closed its output but did not end\noutput: %s" % show(self.out))

    def settle(self, seconds):
        """Collects output for a while; for checks that something does NOT appear."""
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self.eof:
            self.pump(end - time.monotonic())

    def signal(self, number):
        os.kill(self.pid, number)

    def wait_signals_taken(self, *numbers, timeout=DEFAULT_TIMEOUT):
        """Waits until none of these signals waits for delivery any more: the
        image that runs now has taken them (its handler ran, or their default
        action). A launcher that has ended takes none later either."""
        wanted = sigmask(*numbers)
        for _ in deadline_loop(timeout, self):
            try:
                if pending_signals(self.pid) & wanted == 0:
                    return
            except OSError:
                return
        self.test.fail("signals %r still pending for the launcher\noutput: %s" % (numbers, show(self.out)))

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def cmdline(self):
        with open("/proc/%d/cmdline" % self.pid, "rb") as f:
            return f.read().split(b"\0")[:-1]

    def cleanup(self):
        """Ends the launcher if it still runs and closes the test's ends of its
        pipes; safe to call more than once."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream:
                try:
                    stream.close()
                except OSError:
                    pass


class E2ETest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        for name, value in (("ZARVO_BIN", ZARVO_BIN), ("FAKE_MYSQLD", FAKE_MYSQLD), ("FAKE_PHP", FAKE_PHP)):
            if not value or not os.access(value, os.X_OK):
                self.fail("%s does not name a built program: %r" % (name, value))

    def make_root(self):
        return Root(self)

    def launch(self, root, **kwargs):
        return Launcher(self, root, **kwargs)

    def assertBytes(self, got, expected, what="output"):
        got, expected = bytes(got), bytes(expected)
        if got != expected:
            at = first_difference(got, expected)
            self.fail("%s differs at byte %d\nexpected there: %s\ngot there:      %s\nexpected: %s\ngot:      %s" % (
                what, at, show(expected[at:at + 80]), show(got[at:at + 80]), show(expected), show(got)))

    def assertStopped(self, got, before, *ends, what="output"):
        """`got` is `before`, then a stop in which each of `ends` is reported
        exactly once, in any order (the children end at their own pace)."""
        got = bytes(got)
        variants = [before + tail for tail in stopped_tails(*ends)]
        if got not in variants:
            self.assertBytes(got, variants[0], what + " (in any of %d orders)" % len(variants))

    def assertStoppedOrQuit(self, got, before, *ends, what="output"):
        """Like assertStopped, but a second request may have ended the wait at
        once: then the ends reported until then come, each at most once, and
        "All processes terminated." only if all of them came. Returns the
        names whose end was reported."""
        got = bytes(got)
        self.assertBytes(got[:len(before) + len(TERMINATING)], before + TERMINATING, what)
        rest = got[len(before) + len(TERMINATING):]
        lines = {_died_line(end): end if isinstance(end, str) else end[0] for end in ends}
        reported = []
        while rest and not rest.startswith(ALL_ENDED):
            line = next((line for line in lines if rest.startswith(line)), None)
            if line is None or lines[line] in reported:
                self.fail("%s: after the stop's message expected only the ends of %r, each once; got %s" % (
                    what, ends, show(got[len(before):])))
            reported.append(lines[line])
            rest = rest[len(line):]
        if rest:
            self.assertBytes(rest, ALL_ENDED, what + " after every end was reported")
            self.assertEqual(len(reported), len(ends), "%s: ended before every end was reported: %s" % (
                what, show(got[len(before):])))
        return set(reported)

    def assertSignalState(self, record, blocked, ignored):
        """Exactly these signals blocked and ignored in the child as it began."""
        record.refresh()
        self.assertEqual(record.values["SigBlk"], sigmask(*blocked), record)
        self.assertEqual(record.values["SigIgn"], sigmask(*ignored), record)

    def assertOneTerm(self, record):
        self.assertEqual(record.refresh().signals, [signal.SIGTERM], record)

    def assertNoSignal(self, record):
        self.assertEqual(record.refresh().signals, [], record)
