"""A console whose every write fails (a full device, a file on a full
filesystem) costs the launcher nothing: it does not spin on it, and a stop
ends as promptly as with a console that works."""

import os
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from harness import (BASE_ENV, DEFAULT_TIMEOUT, ROLES, TICKS_PER_SECOND, E2ETest, cpu_ticks, deadline_loop,
                     enter_new_network_namespace)

# The window over which the launcher's processor time is taken, and what it
# may use in it: a loop that spins uses the whole window, a launcher at rest
# next to nothing. The bound only tells the two apart.
WINDOW = 2.0
CPU_BOUND = 0.25
# The end after SIGTERM: the fakes end at once; a console that held the
# launcher took several seconds here. The bound only tells a hang.
STOP_BOUND = 3.0


def tick(average, recent):
    return b"\x1f" + struct.pack("<II", average, recent)


def full_device(test):
    return open("/dev/full", "wb")


def file_on_full_filesystem(test):
    """A file on a small tmpfs that is filled to the last block."""
    mountpoint = tempfile.mkdtemp(prefix="zarvo-full-")
    test.addCleanup(os.rmdir, mountpoint)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mountpoint],
                      stderr=subprocess.DEVNULL).returncode != 0:
        test.skipTest("cannot mount a tmpfs here")
    test.addCleanup(subprocess.run, ["umount", "-l", mountpoint])
    fill = os.open(os.path.join(mountpoint, "fill"), os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        while os.write(fill, b"f" * 4096) > 0:
            pass
    except OSError:
        pass
    finally:
        os.close(fill)
    console = open(os.path.join(mountpoint, "console"), "wb", buffering=0)
    try:
        os.write(console.fileno(), b"x")
        test.fail("the filesystem still takes writes")
    except OSError:
        pass
    return console


CONSOLES = (("FullDevice", full_device), ("FullFilesystem", file_on_full_filesystem))


class FailingConsole(E2ETest):

    def start_on(self, root, console):
        """The launcher with its standard output on the console; returns once
        every child runs."""
        proc = subprocess.Popen([root.file("bin/zarvo")], cwd=root.path, env=dict(BASE_ENV),
                                stdin=subprocess.DEVNULL, stdout=console, preexec_fn=enter_new_network_namespace)
        console.close()
        root.extra_pids.append(proc.pid)
        self.addCleanup(proc.wait)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        for role in ROLES:
            root.wait_record(role)
        return proc

    def cpu_seconds_over_window(self, pid):
        before = cpu_ticks(pid)
        for _ in deadline_loop(WINDOW):
            pass
        return (cpu_ticks(pid) - before) / TICKS_PER_SECOND

    def assertEndsPromptly(self, proc):
        proc.send_signal(signal.SIGTERM)
        started = time.monotonic()
        try:
            status = proc.wait(DEFAULT_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("the launcher did not end after SIGTERM")
        self.assertLess(time.monotonic() - started, STOP_BOUND, "the stop waited for the console")
        self.assertEqual(status, 0)

    def test_no_spin_at_rest_and_a_prompt_stop(self):
        for name, make in CONSOLES:
            with self.subTest(console=name):
                root = self.make_root()
                # The event system reports tick times: the window title waits
                # behind the output that the console did not take.
                root.scenario("eventsystem", "stdout-hex " + tick(12, 34).hex(), "stderr some text\\n",
                              "mark ticked", "wait-term")
                proc = self.start_on(root, make(self))
                root.wait_mark(root.wait_record("eventsystem"), "ticked")
                self.assertLess(self.cpu_seconds_over_window(proc.pid), CPU_BOUND,
                                "the launcher spins on a console that fails")
                self.assertEndsPromptly(proc)

    def test_children_writing_on_do_not_make_it_spin(self):
        for name, make in CONSOLES:
            with self.subTest(console=name):
                root = self.make_root()
                lines = []
                for n in range(200):
                    lines += ["stderr line %d\\n" % n, "stdout-hex " + tick(n, n).hex(), "sleep 10"]
                root.scenario("eventsystem", *lines, "mark written", "wait-term")
                proc = self.start_on(root, make(self))
                root.wait_mark(root.wait_record("eventsystem"), "written")
                self.assertLess(self.cpu_seconds_over_window(proc.pid), CPU_BOUND,
                                "the launcher spins on a console that fails")
                self.assertEndsPromptly(proc)


if __name__ == "__main__":
    unittest.main()
