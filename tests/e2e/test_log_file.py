"""--log=FILE: everything the console is given, without colours or titles,
each line stamped, whatever the console does; rotated by size, never through
a planted link, and its losses on a full disk said once it works again."""

import datetime
import os
import re
import select
import signal
import stat
import struct
import subprocess
import tempfile
import unittest

from harness import (ALL_ENDED, BASE_ENV, NAMES, E2ETest, ROLES, TERMINATING, deadline_loop, error, full_start,
                     header, loopback_listing, stopped_tails, title)
from survival_support import launch_console

STAMP = rb"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d) "
LINE_RE = re.compile(STAMP + rb"([^\n]*\n)")
COLOUR = re.compile(rb"\x1b\[[0-9;]*m")
TITLE = re.compile(rb"\x1b\]0;[^\x07]*\x07")


def tick(average, recent):
    return b"\x1f" + struct.pack("<II", average, recent)


def plain(data):
    return TITLE.sub(b"", COLOUR.sub(b"", bytes(data)))


def read(path):
    with open(path, "rb") as f:
        return f.read()


class LogTest(E2ETest):

    def lines(self, data, what="log"):
        """The log's lines as (stamp, text); every line must carry its stamp."""
        lines, at = [], 0
        while at < len(data):
            match = LINE_RE.match(data, at)
            if match is None:
                self.fail("%s: no stamped whole line at byte %d: %r" % (what, at, data[at:at + 120]))
            lines.append((match.group(1), match.group(2)))
            at = match.end()
        return lines

    def text(self, data, what="log"):
        return b"".join(text for _, text in self.lines(data, what))

    def launch_logged(self, root, *options, **kwargs):
        argv = [root.file("bin/zarvo")] + list(options)
        return self.launch(root, argv=argv, **kwargs)

    def stop(self, launcher):
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)


class Content(LogTest):

    def test_everything_the_console_shows_stamped_and_plain(self):
        root = self.make_root()
        # A line without its end, then another child's header: the log's header
        # starts a line of its own, so its stamp stands before it.
        root.scenario("eventsystem", "stderr first line\\nhalf", "wait-file sync/tick",
                      "stdout-hex " + tick(5, 6).hex(), "wait-file sync/web")
        root.scenario("webserver", "wait-file sync/web", "stderr GET /\\n")
        before = datetime.datetime.now().astimezone() - datetime.timedelta(seconds=1)
        launcher = self.launch_logged(root, "--log=zarvo.log")
        launcher.wait_for(b"half")
        root.go("tick")
        launcher.wait_for(title(5, 6))
        root.go("web")
        launcher.wait_for(b"GET /\n")
        self.stop(launcher)
        after = datetime.datetime.now().astimezone() + datetime.timedelta(seconds=1)

        path = root.file("zarvo.log")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)
        lines = self.lines(read(path))
        text = b"".join(t for _, t in lines)
        console = bytes(launcher.out)
        expected = plain(console).replace(b"half" + b"WebServer:\n", b"half\nWebServer:\n")
        self.assertBytes(text, expected, "the log without its stamps")
        self.assertNotIn(b"\x1b", text)
        self.assertIn(b"EventSystem:\nfirst line\nhalf\nWebServer:\nGET /\n", text)
        stamps = [datetime.datetime.fromisoformat(s.decode()) for s, _ in lines]
        self.assertEqual(stamps, sorted(stamps), "stamps in order")
        self.assertTrue(before <= stamps[0] and stamps[-1] <= after, (before, stamps[0], stamps[-1], after))
        self.assertEqual(stamps[0].utcoffset(), datetime.datetime.now().astimezone().utcoffset(), "local time")

    def test_a_stalled_console_drops_nothing_from_the_log(self):
        flood, bursts = 32 * 1024 * 1024, 16  # eight times what the console holds back
        root = self.make_root()
        steps = ["flood-stderr %d" % (flood // bursts), "sleep 50"] * bursts
        root.scenario("eventsystem", "wait-file sync/flood", *steps, "stderr \\nflooded\\n", "mark flooded")
        launcher = launch_console(self, root, argv=[root.file("bin/zarvo"), "--log=zarvo.log", "--log-size=1G"])
        launcher.wait_for(b"/\n\n")
        records = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
        launcher.paused = True
        root.go("flood")
        root.wait_mark(records["eventsystem"], "flooded")
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_end(), 0)
        launcher.read_to_end()
        console = bytes(launcher.out)
        # The stalled console lost most of the flood (its report may be lost
        # with the rest when the launcher ends before the console reads on).
        self.assertLess(console.count(b"x"), flood // 2)
        text = self.text(read(root.file("zarvo.log")))
        self.assertEqual(text.count(b"x"), flood, "every byte in the log")
        self.assertNotIn(b"were lost", text)
        self.assertIn(b"flooded\n", text)
        self.assertTrue(text.endswith(plain(ALL_ENDED)), text[-200:])
        # Nothing but the flood under the event system's headers.
        body = text.split(plain(loopback_listing(80)), 1)[1]
        body = body.split(b"Gracefully terminating", 1)[0]
        # ("flooded" may come after the stop's first line: the last read can follow it.)
        self.assertEqual(re.sub(rb"x+|EventSystem:\n|\n|flooded", b"", body), b"", "headers and the flood only")


class Rotation(LogTest):

    def test_rotated_at_the_size_keeping_whole_lines(self):
        root = self.make_root()
        size, keep = 4096, 2
        lines = ["stderr " + "line %04d " % n + "y" * 80 + "\\n" for n in range(300)]
        root.scenario("eventsystem", *lines, "mark written", "wait-file sync/stop")
        launcher = self.launch_logged(root, "--log=zarvo.log", "--log-size=4k", "--log-keep=%d" % keep)
        record = root.wait_record("eventsystem", launcher=launcher)
        root.wait_mark(record, "written", launcher=launcher)
        launcher.wait_for(b"line 0299 ")
        self.stop(launcher)
        files = sorted(name for name in os.listdir(root.path) if name.startswith("zarvo.log"))
        self.assertEqual(files, ["zarvo.log", "zarvo.log.1", "zarvo.log.2"])
        seen = []
        for name in ("zarvo.log.2", "zarvo.log.1", "zarvo.log"):
            data = read(root.file(name))
            self.assertLessEqual(len(data), size, name)
            self.assertTrue(data.endswith(b"\n"), name)
            seen += [text for _, text in self.lines(data, name)]
        numbers = [int(m.group(1)) for m in (re.match(rb"line (\d{4}) y{80}\n", t) for t in seen) if m]
        self.assertEqual(numbers, list(range(numbers[0], 300)), "the newest lines, whole and in order")
        self.assertGreater(numbers[0], 0, "the oldest file beyond the kept ones was removed")
        self.assertTrue(seen[-1].startswith(b"All processes terminated."))

    def test_a_rotation_that_cannot_rename_is_said_once_and_keeps_the_size(self):
        root = self.make_root()
        size = 4096
        # Something not a file at the rotated name: FILE cannot become FILE.1.
        os.mkdir(root.file("zarvo.log.1"))
        lines = ["stderr " + "line %04d " % n + "y" * 80 + "\\n" for n in range(300)]
        root.scenario("eventsystem", *lines, "mark written", "wait-file sync/stop")
        launcher = self.launch_logged(root, "--log=zarvo.log", "--log-size=4k", "--log-keep=1")
        record = root.wait_record("eventsystem", launcher=launcher)
        root.wait_mark(record, "written", launcher=launcher)
        launcher.wait_for(b"line 0299 ")
        warning = error(b"[WARNING] Could not rotate the log file %s: %s: Is a directory; "
                        b"lines are lost until it can be rotated\n"
                        % (root.file("zarvo.log").encode(), root.file("zarvo.log.1").encode()))
        launcher.wait_for(warning)
        self.stop(launcher)
        self.assertEqual(bytes(launcher.out).count(b"Could not rotate the log file"), 1)
        self.assertTrue(os.path.isdir(root.file("zarvo.log.1")))
        self.assertEqual(sorted(n for n in os.listdir(root.path) if "zarvo.log" in n), ["zarvo.log", "zarvo.log.1"])
        data = read(root.file("zarvo.log"))
        self.assertLessEqual(len(data), size)
        # The lines up to the size, whole and from the first; none after.
        texts = [text for _, text in self.lines(data)]
        numbers = [int(m.group(1)) for m in (re.match(rb"line (\d{4}) y{80}\n", t) for t in texts) if m]
        self.assertGreater(len(numbers), 0)
        self.assertEqual(numbers, list(range(len(numbers))))
        self.assertNotIn(b"All processes terminated.", data)


class Refusals(LogTest):

    def test_a_planted_link_is_not_written_through(self):
        root = self.make_root()
        outside = tempfile.mkdtemp()
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", outside]))
        target = os.path.join(outside, "target")
        with open(target, "wb") as f:
            f.write(b"untouched\n")
        os.symlink(target, root.file("zarvo.log"))
        launcher = self.launch_logged(root, "--log=zarvo.log")
        refusal = error(b"[ERROR] Refusing the log file %s: it is a symbolic link, not written through\n"
                        % root.file("zarvo.log").encode())
        launcher.wait_for(b"/\n\n")
        # The run goes on without the log.
        self.assertBytes(launcher.out, refusal + full_start(80))
        before = bytes(launcher.out)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertStopped(launcher.out, before, *NAMES)
        self.assertEqual(read(target), b"untouched\n")
        self.assertTrue(os.path.islink(root.file("zarvo.log")))

    def test_a_full_disk_is_said_once_and_its_loss_when_it_works_again(self):
        root = self.make_root()
        mount = root.file("small")
        os.makedirs(mount)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mount], capture_output=True)
        if result.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here: %s" % result.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", mount])
        # More than the page that the log's last bytes left free.
        root.scenario("eventsystem", "wait-file sync/full", "flood-stderr 20000", "stderr \\nwhile full\\n", "wait-file sync/room",
                      "stderr with room\\n", "wait-file sync/stop")
        launcher = self.launch_logged(root, "--log=small/zarvo.log")
        launcher.wait_for(b"/\n\n")
        filler = os.path.join(mount, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"f" * 512) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        root.go("full")
        warning = error(b"[WARNING] Could not write the log file %s: No space left on device; "
                        b"lines are lost until it works again\n" % os.path.join(mount, "zarvo.log").encode())
        launcher.wait_for(warning)
        launcher.wait_for(b"while full\n")
        os.unlink(filler)
        root.go("room")
        launcher.wait_for(b"with room\n")
        self.stop(launcher)
        self.assertEqual(bytes(launcher.out).count(b"Could not write the log file"), 1)
        text = self.text(read(os.path.join(mount, "zarvo.log")))
        lost = re.findall(rb"\[WARNING\] (\d+) bytes were lost here: the log file could not be written\n", text)
        self.assertEqual(len(lost), 1, text)
        # What the disk refused: at least the line that found no room.
        self.assertGreaterEqual(int(lost[0]), len(b"\nwhile full\n"))
        self.assertNotIn(b"while full", text)
        self.assertIn(b"with room\n", text)
        self.assertLess(text.index(b"bytes were lost"), text.index(b"with room\n"))


class AcrossRestart(LogTest):

    def test_every_image_appends_to_the_same_file(self):
        root = self.make_root()
        root.scenario("eventsystem", "stderr first image\\n", "wait-file sync/restart", "stdout-hex 19", instance=1)
        root.scenario("eventsystem", "stderr second image\\n", instance=2)
        launcher = self.launch_logged(root, "--log=zarvo.log")
        launcher.wait_for(b"first image\n")
        inode = os.stat(root.file("zarvo.log")).st_ino
        root.go("restart")
        launcher.wait_for(b"second image\n")
        self.stop(launcher)
        self.assertEqual(os.stat(root.file("zarvo.log")).st_ino, inode)
        text = self.text(read(root.file("zarvo.log")))
        self.assertBytes(text, plain(launcher.out), "both images, everything the console showed")
        self.assertEqual(text.count(b"Webserver: Using port 80\n"), 2)
        self.assertLess(text.index(b"first image"), text.index(b"Restarting..."))
        self.assertLess(text.index(b"Restarting..."), text.index(b"second image"))


HELD_WRITES_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unit", "held_writes_fs.py")
SYSTEM_PYTHON = "/usr/bin/python3"


class HeldWrites:
    """A FUSE filesystem whose writes wait while it is told to hold them, as a
    stuck network disk's do."""

    def __init__(self, test, mount):
        self.test = test
        self.proc = subprocess.Popen([SYSTEM_PYTHON, HELD_WRITES_FS, mount, "-f"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.reports = b""
        test.addCleanup(self.stop, mount)

    def await_report(self, word, timeout=30):
        deadline = datetime.datetime.now() + datetime.timedelta(seconds=timeout)
        while word not in self.reports.split(b"\n"):
            left = (deadline - datetime.datetime.now()).total_seconds()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            if not ready:
                return False
            chunk = os.read(self.proc.stdout.fileno(), 256)
            if not chunk:
                return False
            self.reports += chunk
        return True

    def send(self, line):
        self.proc.stdin.write(line + b"\n")
        self.proc.stdin.flush()

    def release_quietly(self):
        try:
            self.send(b"release")
        except OSError:
            pass

    def stop(self, mount):
        subprocess.run(["umount", "-l", mount], capture_output=True)
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def log_writers(root):
    """The pids of the log's writer processes of this root's launcher: forks
    of its binary that named themselves."""
    binary = os.path.realpath(root.file("bin/zarvo"))
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % name, "rb") as f:
                comm = f.read()
            if comm == b"zarvo-log\n" and os.readlink("/proc/%s/exe" % name) == binary:
                pids.append(int(name))
        except OSError:
            pass
    return pids


def process_ends(pid, timeout):
    """Whether the process (not a child of the test) ends within the time."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        ready, _, _ = select.select([fd], [], [], timeout)
        return bool(ready)
    finally:
        os.close(fd)


class StuckDisk(LogTest):

    def held_disk(self, root):
        """A FUSE filesystem at ROOT/held whose writes can be held."""
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            self.skipTest("/dev/fuse is not usable here")
        if subprocess.run([SYSTEM_PYTHON, "-c", "import fuse"], capture_output=True).returncode != 0:
            self.skipTest("the system's python3 has no fuse module (Debian's python3-fuse)")
        mount = root.file("held")
        os.makedirs(mount)
        disk = HeldWrites(self, mount)
        if not disk.await_report(b"mounted"):
            self.skipTest("the filesystem that holds writes cannot be mounted here")
        return disk

    def hold_a_write(self, root, disk, go):
        """Holds the disk, lets the scenario go on, and waits until the log's
        writer waits in a write."""
        disk.send(b"hold")
        self.assertTrue(disk.await_report(b"holding"))
        root.go(go)
        self.assertTrue(disk.await_report(b"held"), "the log's writer never reached the disk")

    def test_a_disk_that_holds_its_writes_never_holds_the_game(self):
        root = self.make_root()
        disk = self.held_disk(root)
        mount = root.file("held")
        lines = ["stderr line %04d while the disk holds\\n" % n for n in range(2000)]
        # More than the log's queue, in bursts that the console (which is read) keeps up with.
        bursts = ["flood-stderr %d" % (1024 * 1024), "sleep 100"] * 6
        root.scenario("eventsystem", "wait-file sync/go", *bursts, "stderr \\n", "wait-file sync/lines",
                      *lines, "stderr the game goes on\\n", "wait-file sync/stop")
        launcher = self.launch_logged(root, "--log=held/zarvo.log")
        # Before the launcher's own clean-up, which waits for its end.
        self.addCleanup(disk.release_quietly)
        launcher.wait_for(b"/\n\n")
        self.hold_a_write(root, disk, "go")
        warning = error(b"[WARNING] Could not write the log file %s: the disk does not keep up; "
                        b"lines are lost until it does\n" % os.path.join(mount, "zarvo.log").encode())
        launcher.wait_for(warning, timeout=60)
        # The console gets everything while the log's writer waits on the disk.
        root.go("lines")
        launcher.wait_for(b"the game goes on\n", timeout=60)
        out = bytes(launcher.out)
        self.assertEqual(out.count(b" while the disk holds\n"), 2000)
        # A stop while the disk still holds: the whole stop is done and said,
        # and the launcher ends; only its log's writer waits for the disk.
        writers = log_writers(root)
        self.assertEqual(len(writers), 1)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertTrue(bytes(launcher.out).endswith(ALL_ENDED))
        self.assertFalse(process_ends(writers[0], 0), "the writer waits for the disk")
        disk.send(b"release")
        self.assertTrue(process_ends(writers[0], 20), "the writer ends once the disk answers")
        text = self.text(read(os.path.join(mount, "zarvo.log")))
        self.assertIn(b"bytes were lost here", text)

    def test_a_restart_while_the_disk_holds_the_logs_writes_completes(self):
        root = self.make_root()
        disk = self.held_disk(root)
        root.scenario("eventsystem", "stderr first image\\n", "wait-file sync/stick", "stderr the write that sticks\\n",
                      "wait-file sync/restart", "stdout-hex 19", instance=1)
        root.scenario("eventsystem", "stderr second image\\n", instance=2)
        launcher = self.launch_logged(root, "--log=held/zarvo.log")
        self.addCleanup(disk.release_quietly)
        launcher.wait_for(b"first image\n")
        self.hold_a_write(root, disk, "stick")
        launcher.wait_for(b"the write that sticks\n")
        old_writers = log_writers(root)
        self.assertEqual(len(old_writers), 1)
        root.go("restart")
        # The new image comes up while the old image's writer still waits.
        launcher.wait_for(loopback_listing(80), count=2)
        launcher.wait_for(b"second image\n")
        self.assertFalse(process_ends(old_writers[0], 0), "the old image's writer waits for the disk")
        disk.send(b"release")
        self.assertTrue(process_ends(old_writers[0], 20), "the old image's writer ends once the disk answers")
        self.stop(launcher)
        text = self.text(read(root.file("held", "zarvo.log")))
        # Both images' lines, each whole (their order may differ where the
        # old writer was stuck past the flush).
        self.assertEqual(sorted(text.splitlines(True)), sorted(plain(launcher.out).splitlines(True)))
        for line in (b"first image\n", b"the write that sticks\n", b"Restarting...\n", b"second image\n"):
            self.assertIn(line, text)
        self.assertEqual(text.count(b"Webserver: Using port 80\n"), 2)
        self.assertNotIn(b"were lost", text)

    def test_a_killed_launchers_writer_writes_what_it_held_and_ends(self):
        root = self.make_root()
        disk = self.held_disk(root)
        lines = ["stderr line %04d after the stuck write\\n" % n for n in range(200)]
        root.scenario("eventsystem", "wait-file sync/stick", "stderr the write that sticks\\n", "wait-file sync/lines",
                      *lines, "wait-file sync/sentinel", "stderr sentinel\\n", "wait-file sync/stop")
        launcher = self.launch_logged(root, "--log=held/zarvo.log")
        self.addCleanup(disk.release_quietly)
        launcher.wait_for(b"/\n\n")
        self.hold_a_write(root, disk, "stick")
        root.go("lines")
        launcher.wait_for(b"line 0199 after the stuck write\n")
        # A later read of the pipe: the lines before it are in the log's queue.
        root.go("sentinel")
        launcher.wait_for(b"sentinel\n")
        writers = log_writers(root)
        self.assertEqual(len(writers), 1)
        launcher.signal(signal.SIGKILL)
        self.assertEqual(launcher.proc.wait(20), -signal.SIGKILL)
        self.assertFalse(process_ends(writers[0], 0), "the writer waits for the disk")
        disk.send(b"release")
        self.assertTrue(process_ends(writers[0], 20), "the writer ends by itself once the disk answers")
        text = self.text(read(root.file("held", "zarvo.log")))
        self.assertIn(b"the write that sticks\n", text)
        written = re.findall(rb"line (\d{4}) after the stuck write\n", text)
        self.assertEqual(written, [b"%04d" % n for n in range(200)])


class WriterEnd(LogTest):

    def kill_writer(self, root):
        writers = log_writers(root)
        self.assertEqual(len(writers), 1)
        os.kill(writers[0], signal.SIGKILL)
        self.assertTrue(process_ends(writers[0], 20))
        return writers[0]

    def await_in_log(self, root, launcher, needle):
        for _ in deadline_loop(20, launcher):
            if needle in read(root.file("zarvo.log")):
                return
        self.fail("never in the log: %r" % needle)

    def test_a_writer_that_ends_is_replaced_once_a_minute_at_most(self):
        root = self.make_root()
        root.scenario("eventsystem", "stderr before\n", "wait-file sync/after", "stderr after\n",
                      "wait-file sync/unlogged", "stderr unlogged\n", "wait-file sync/stop")
        launcher = self.launch_logged(root, "--log=zarvo.log")
        launcher.wait_for(b"/\n\n")
        launcher.wait_for(b"before")
        self.await_in_log(root, launcher, b"before")
        path = root.file("zarvo.log").encode()
        first = self.kill_writer(root)
        replaced = error(b"[WARNING] The writer of the log file %s ended unexpectedly; a new one appends to it, "
                         b"and what the old one had not written is lost\n" % path)
        launcher.wait_for(replaced)
        self.assertNotEqual(log_writers(root), [first])
        root.go("after")
        launcher.wait_for(b"after")
        # A line's end waits for what follows it: the line itself is in the log.
        self.await_in_log(root, launcher, b"after")
        # Again at once: the log is closed, the game goes on without it.
        self.kill_writer(root)
        launcher.wait_for(error(b"[WARNING] The writer of the log file %s ended again within a minute; the log "
                                b"file is not written until the next restart\n" % path))
        self.assertEqual(log_writers(root), [])
        root.go("unlogged")
        launcher.wait_for(b"unlogged")
        self.stop(launcher)
        self.assertEqual(log_writers(root), [])
        # The killed writer's last line had not ended yet.
        text = self.text(read(root.file("zarvo.log")) + b"\n")
        for line in (b"before", plain(replaced), b"after"):
            self.assertIn(line, text)
        self.assertLess(text.index(b"before"), text.index(b"ended unexpectedly"))
        self.assertLess(text.index(b"ended unexpectedly"), text.index(b"after"))
        self.assertNotIn(b"unlogged", text)
        self.assertNotIn(b"ended again", text)


if __name__ == "__main__":
    unittest.main()
