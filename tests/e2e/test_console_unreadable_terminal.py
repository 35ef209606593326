"""A terminal that the launcher cannot open anew (it runs as another user on
root's terminal, as after su or runuser) and that nobody reads never holds
the launcher: a stop is acted on at once."""

import os
import pty
import signal
import subprocess
import time
import unittest

from harness import BASE_ENV, DEFAULT_TIMEOUT, E2ETest, deadline_loop, enter_new_network_namespace, process_state

NOBODY = 65534
# The end after SIGTERM; a launcher held in a write to the terminal never
# ends while nobody reads. The bound only tells a hang.
STOP_BOUND = 5.0
FLOOD = 4 * 1024 * 1024
# Where a writer to a terminal waits for room.
HELD = ("n_tty_write", "wait_woken", "tty_write")


def launcher_under(runner_pid):
    """The launcher that runuser started (its one child)."""
    with open("/proc/%d/task/%d/children" % (runner_pid, runner_pid)) as f:
        children = f.read().split()
    return int(children[0]) if children else None


def wchan(pid):
    try:
        with open("/proc/%d/wchan" % pid) as f:
            return f.read()
    except OSError:
        return ""


class UnreadableTerminal(E2ETest):

    def test_stop_is_prompt_while_nobody_reads(self):
        root = self.make_root()
        # A port that another user may take, so that no question is asked.
        root.write("lib/launcher.ini", b"webPort=8080\n")
        # The installation belongs to the user that runs it.
        for directory, _, names in os.walk(root.path):
            for name in [directory] + [os.path.join(directory, n) for n in names]:
                os.chown(name, NOBODY, NOBODY)
        for role in ("eventsystem", "webserver"):
            root.scenario(role, "flood-stderr %d" % FLOOD, "mark flooded", "wait-term")
        # Root's terminal: its side for the launcher belongs to root, and
        # nobody reads the other side.
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        os.chmod(os.ttyname(slave), 0o620)
        runner = subprocess.Popen(["runuser", "-u", "nobody", "--", root.file("bin/zarvo")], cwd=root.path,
                                  env=dict(BASE_ENV), stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                                  preexec_fn=enter_new_network_namespace)
        os.close(slave)
        root.extra_pids.append(runner.pid)
        self.addCleanup(runner.wait)
        self.addCleanup(lambda: runner.poll() is None and runner.kill())
        launcher = None
        for _ in deadline_loop(DEFAULT_TIMEOUT):
            launcher = launcher_under(runner.pid)
            if launcher is not None:
                break
        self.assertIsNotNone(launcher, "runuser started no launcher")
        root.extra_pids.append(launcher)
        self.assertEqual(os.stat("/proc/%d" % launcher).st_uid, NOBODY)
        records = [root.wait_record(role) for role in ("eventsystem", "webserver")]
        # The children have written far more than the terminal holds: they
        # are done, or the launcher sits in a write to the terminal.
        for _ in deadline_loop(DEFAULT_TIMEOUT):
            if all("flooded" in record.refresh().marks for record in records) or wchan(launcher) in HELD:
                break
        os.kill(launcher, signal.SIGTERM)
        started = time.monotonic()
        for _ in deadline_loop(DEFAULT_TIMEOUT):
            if runner.poll() is not None:
                break
        self.assertIsNotNone(runner.poll(), "the launcher did not end while nobody read its terminal "
                             "(waiting in %s)" % wchan(launcher))
        self.assertLess(time.monotonic() - started, STOP_BOUND, "the stop waited for the terminal")


if __name__ == "__main__":
    unittest.main()
