"""What the tests of a run that must survive its surroundings need beyond the
harness: a console the test controls (a pipe it may stop reading, whose write
end it keeps; a terminal it may hang up), a parse of a console's bytes into
the launcher's own messages and the children's sections, and the shapes of a
stop's last lines.
"""

import errno
import fcntl
import itertools
import os
import pty
import re
import signal
import subprocess
import termios
import time
import tty

from harness import (ALL_ENDED, BASE_ENV, DEFAULT_TIMEOUT, TERMINATING, Launcher, died,
                     enter_new_network_namespace, process_state, show, sigmask, wait_readable)

NAMES = ("MySQL", "EventSystem", "WebServer")
ROLE_NAMES = {"mysqld": "MySQL", "eventsystem": "EventSystem", "webserver": "WebServer"}


class ConsoleLauncher(Launcher):
    """A run of ROOT/bin/zarvo whose console is
    - "pipe": a pipe whose write end the test keeps, so that it can look at
      that open file description's flags once the launcher has ended, and
      whose reading the test can pause (`paused`): waits then only sleep;
    - "pty": a terminal, the launcher's controlling one, on its standard input
      and output (raw, so that the bytes arrive as written); `hang_up` closes
      the terminal's master side.
    """

    def __init__(self, test, root, console="pipe", argv=None, netns=True, ignore=(), block=()):
        self.test = test
        self.root = root
        self.out = bytearray()
        self.eof = False
        self.paused = False
        self.holder_report = []
        self.console = console
        self.kept_write_end = None
        self.write_end_flags = None  # F_GETFL of the kept write end once the launcher ended
        argv = list(argv) if argv else [root.file("bin/zarvo")]
        controlling = console == "pty"

        def prepare():
            if netns:
                enter_new_network_namespace()
            for s in ignore:
                signal.signal(s, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_SETMASK, set(block))
            if controlling:
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        if console == "pipe":
            read_end, write_end = os.pipe()
            self.proc = subprocess.Popen(argv, cwd=root.path, env=dict(BASE_ENV), stdin=subprocess.PIPE,
                                         stdout=write_end, preexec_fn=prepare)
            self.kept_write_end = write_end
            self.read_fd = read_end
        elif console == "pty":
            master, slave = pty.openpty()
            tty.setraw(slave)
            self.proc = subprocess.Popen(argv, cwd=root.path, env=dict(BASE_ENV), stdin=slave, stdout=slave,
                                         start_new_session=True, preexec_fn=prepare)
            os.close(slave)
            self.read_fd = master
        else:
            raise ValueError(console)
        os.set_blocking(self.read_fd, False)
        self.pid = self.proc.pid
        root.adopt(self)
        test.addCleanup(self.cleanup)

    def pump(self, timeout):
        if self.eof:
            return False
        if self.paused:
            time.sleep(max(timeout, 0))
            return False
        if not wait_readable(self.read_fd, timeout):
            return False
        try:
            chunk = os.read(self.read_fd, 1 << 20)
        except BlockingIOError:
            return False
        except OSError as e:
            # A terminal's master reads EIO once no slave side is left.
            if e.errno != errno.EIO:
                raise
            chunk = b""
        if not chunk:
            self.eof = True
            return False
        self.out += chunk
        return True

    def wait_end(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the launcher process has ended (reading its output
        meanwhile unless paused) and returns its status. The kept write end's
        flags are taken then, and the write end is closed, so that the output
        can be read to its end."""
        end = time.monotonic() + timeout
        while self.proc.poll() is None:
            if time.monotonic() >= end:
                self.test.fail("launcher did not end within %.1f s (console %s)\noutput: %s" % (
                    timeout, "not read" if self.paused else "read", show(self.out[-2000:])))
            self.pump(min(0.05, max(end - time.monotonic(), 0)))
        self.release_write_end()
        return self.proc.returncode

    def release_write_end(self):
        if self.kept_write_end is not None:
            self.write_end_flags = fcntl.fcntl(self.kept_write_end, fcntl.F_GETFL)
            os.close(self.kept_write_end)
            self.kept_write_end = None

    def read_to_end(self, timeout=DEFAULT_TIMEOUT):
        self.paused = False
        end = time.monotonic() + timeout
        while not self.eof:
            remaining = end - time.monotonic()
            if remaining <= 0:
                self.test.fail("the output did not end within %.1f s\noutput: %s" % (timeout, show(self.out[-2000:])))
            self.pump(remaining)

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        end = time.monotonic() + timeout
        status = self.wait_end(timeout)
        if self.console == "pipe":
            self.read_to_end(max(end - time.monotonic(), 1.0))
        return status

    def hang_up(self):
        """Closes the terminal's master side: the kernel hangs the terminal up."""
        os.close(self.read_fd)
        self.read_fd = None
        self.eof = True

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for fd in (self.kept_write_end, self.read_fd):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.kept_write_end = self.read_fd = None
        if self.proc.stdin:
            try:
                self.proc.stdin.close()
            except OSError:
                pass


def launch_console(test, root, **kwargs):
    return ConsoleLauncher(test, root, **kwargs)


# ---------------------------------------------------------------- reading a console

TITLE_RE = re.compile(rb"\x1b\]0;[^\x07\x1b]*\x07")
HEADER_RE = re.compile(rb"\x1b\[1;31m(MySQL|EventSystem|WebServer):\n\x1b\[0m")
# A line end first when the last byte shown did not end a line.
WARNING_RE = re.compile(rb"\x1b\[1;31m\n?\[WARNING\] The console stalled: dropped ([^\x1b]*) output\n\x1b\[0m")
DROPPED_RE = re.compile(rb"^(\d+) bytes of (MySQL|EventSystem|WebServer)$")
COLOURED_RE = re.compile(rb"\x1b\[1;3[12]m[^\x1b]*\x1b\[0m")


class Console:
    """A console's bytes cut into what the launcher wrote itself (`own`: its
    coloured messages and the given literal blocks, such as a whole start-up),
    the children's sections (a header, then their text; title sequences may
    stand between), the titles and the stall warnings. `problems` lists what
    no correct output holds: text that is under no header, a header without
    text, an escape sequence that is none of the launcher's. With `truncated`
    the bytes may stop anywhere (a console that was never read to the end)."""

    def __init__(self, out, blocks=(), truncated=False):
        self.out = bytes(out)
        self.own, self.titles, self.warnings, self.problems = [], [], [], []
        self.sections = []  # [name, text]
        self.items = []  # ("own"|"warning"|"section", value) in order
        self.cut = b""
        self.parse(blocks, truncated)

    def parse(self, blocks, truncated):
        out = self.out
        position = 0
        section = None
        while position < len(out):
            block = next((b for b in blocks if out.startswith(b, position)), None)
            if block is not None:
                section = self.close(section)
                self.own.append(block)
                self.items.append(("own", block))
                position += len(block)
                continue
            if out[position] != 0x1b:
                end = out.find(b"\x1b", position)
                end = len(out) if end < 0 else end
                if section is None:
                    self.problems.append("text under no header at %d: %s" % (
                        position, show(out[position:position + 60])))
                else:
                    section[1] += out[position:end]
                position = end
                continue
            match = TITLE_RE.match(out, position)
            if match:
                self.titles.append(match.group())
                position = match.end()
                continue
            match = HEADER_RE.match(out, position)
            if match:
                self.close(section)
                section = [match.group(1).decode(), b""]
                self.sections.append(section)
                self.items.append(("section", section))
                position = match.end()
                continue
            section = self.close(section)
            match = WARNING_RE.match(out, position)
            if match:
                self.warnings.append(self.dropped(match.group(1)))
                self.items.append(("warning", match.group()))
                position = match.end()
                continue
            match = COLOURED_RE.match(out, position)
            if match:
                self.own.append(match.group())
                self.items.append(("own", match.group()))
                position = match.end()
                continue
            if truncated and b"\x1b" not in out[position + 1:] and len(out) - position < 200:
                self.cut = out[position:]
                return
            self.problems.append("an escape sequence that is none of the launcher's at %d: %s" % (
                position, show(out[position:position + 60])))
            position += 1
        if not truncated:
            self.close(section)

    def close(self, section):
        if section is not None and section[1] == b"":
            self.problems.append("a %s header without text" % section[0])
        return None

    def dropped(self, listing):
        """{NAME: N} from "N bytes of NAME, M bytes of NAME2"; None when malformed."""
        counts = {}
        for part in listing.split(b" output, "):
            match = DROPPED_RE.match(part)
            if not match or match.group(2).decode() in counts:
                self.problems.append("a malformed stall warning: %s" % show(listing))
                return None
            counts[match.group(2).decode()] = int(match.group(1))
        order = [n for n in NAMES if n in counts]
        if list(counts) != order:
            self.problems.append("a stall warning out of table order: %s" % show(listing))
        return counts

    def text(self, name):
        return b"".join(text for section_name, text in self.sections if section_name == name)


# ---------------------------------------------------------------- a stop's last lines

def died_lines(ends):
    """Every order in which the launcher may report the ends {NAME: STATUS}."""
    return [b"".join(died(name, ends[name]) for name in order) for order in itertools.permutations(ends)]


def stop_tails(ends):
    """The end of a stop: its message, each child's end in some order, the end of supervision."""
    return [TERMINATING + lines + ALL_ENDED for lines in died_lines(ends)]


ALL_DIED = {"MySQL": 0, "EventSystem": 0, "WebServer": 0}


def one_of(test, got, variants, what):
    """Passes when `got` is one of `variants`; else shows the difference to the first."""
    got = bytes(got)
    if got not in variants:
        test.assertBytes(got, variants[0], what + " (one of %d orders)" % len(variants))


def assertInOrder(test, messages, ranks):
    """Each message at most once, and in the order of `ranks` (a list of groups
    of messages; those of one group in any order)."""
    test.assertEqual(len(set(messages)), len(messages), messages)
    rank_of = {message: rank for rank, group in enumerate(ranks) for message in group}
    for message in messages:
        test.assertIn(message, rank_of, "not one of the messages expected here")
    found = [rank_of[message] for message in messages]
    test.assertEqual(found, sorted(found), messages)


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/status" % entry) as f:
                for line in f:
                    if line.startswith("PPid:"):
                        if int(line.split()[1]) == pid:
                            found.append(int(entry))
                        break
        except OSError:
            pass
    return found


# The two real-time signals that glibc keeps for itself (32 and 33): a child
# that a posix_spawn started has them ignored, one that fork and exec started
# has not; neither way is insisted on.
GLIBC_RESERVED = (1 << 31) | (1 << 32)


def assertChildSignalState(test, record, ignored):
    """The child began with nothing blocked and with only `ignored` ignored."""
    record.refresh()
    test.assertEqual(record.values["SigBlk"] & ~GLIBC_RESERVED, 0, record)
    test.assertEqual(record.values["SigIgn"] & ~GLIBC_RESERVED, sigmask(*ignored), record)


def signal_state(pid):
    """SigBlk, SigIgn and SigCgt of a live process."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("SigBlk", "SigIgn", "SigCgt"):
                values[key] = int(value.strip(), 16)
    return values


def gone(pid):
    """True when the process no longer exists (not even as a zombie)."""
    return process_state(pid) is None


def kill_quietly(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
