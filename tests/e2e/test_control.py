"""`zarvo status`, `zarvo stop` and `zarvo restart` from outside the launcher's terminal: against a
running, a starting, a stalled, a stopped, a killed, a restarting and no launcher, and from a user who may
not."""

import json
import os
import re
import signal
import socket
import subprocess
import unittest

from harness import (ALL_ENDED, BASE_ENV, DEFAULT_TIMEOUT, NAMES, ROLES, TERMINATING, E2ETest, deadline_loop, error,
                     full_start, loopback_listing, process_state, show, status, until_wait)
from claim_support import NOBODY, as_user, notice, prepare_for
from survival_support import launch_console

NOT_RUNNING = 3
FAILED = 1
NOT_ALLOWED = 4
UNKNOWN = 4
FORCED = 2
FORCED_LINE = b"the stop is forced: SIGKILL to every child left\n"
# Another unprivileged user than the one an unprivileged launcher runs as.
OTHER_USER = 65533

REQUEST_RE = re.compile(rb"\x1b\[1;32m(Stop|Forced stop|Restart) requested from the command line \(uid (\d+), pid (\d+)\)"
                        rb"(\. Restarting\.\.\.)?\n\x1b\[0m")


def kill_if_of_root(root, pid):
    """SIGKILL to a child that a killed launcher left, while it still runs a program of the root."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            if root.path.encode() in f.read():
                os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


def wakeups(pid):
    """How often the launcher's main thread has gone to sleep and been woken."""
    with open("/proc/%d/status" % pid) as f:
        return int(next(line for line in f if line.startswith("voluntary_ctxt_switches")).split()[1])


# The poll calls by machine: (number, index of the argument that holds its
# time limit, the value of that argument that means none: poll's int -1, or
# ppoll's null timespec).
POLLS = {"x86_64": ((7, 2, 0xffffffff), (271, 2, 0)), "aarch64": ((73, 2, 0),)}


def read_syscall(pid):
    with open("/proc/%d/syscall" % pid) as f:
        return f.read().split()


def sleeps_without_timer(pid):
    """Whether the launcher's main thread is blocked in a poll without a time limit."""
    fields = read_syscall(pid)
    if len(fields) < 4 or not fields[0].isdigit():
        return False
    number, arguments = int(fields[0]), [int(a, 16) for a in fields[1:7]]
    return any(number == n and arguments[i] & 0xffffffff == none for n, i, none in POLLS.get(os.uname().machine, ()))


def all_threads_stopped(pid):
    """Whether every thread of the process is in the stopped state (T)."""
    states = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, task)) as stat:
            states.append(stat.read().rsplit(")", 1)[1].split()[0])
    return bool(states) and all(state == "T" for state in states)


class Control(E2ETest):

    # ---------------------------------------------------------------- helpers

    def command(self, root, *words, user=None):
        """Runs ROOT/bin/zarvo WORDS from another directory; (status, stdout, stderr)."""
        done = subprocess.run([root.file("bin/zarvo")] + list(words), cwd="/", env=dict(BASE_ENV),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=DEFAULT_TIMEOUT,
                              preexec_fn=as_user(user))
        return done.returncode, done.stdout, done.stderr

    def start_command(self, root, *words, user=None):
        return subprocess.Popen([root.file("bin/zarvo")] + list(words), cwd="/", env=dict(BASE_ENV),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=as_user(user))

    def status_json(self, root, user=None):
        code, out, err = self.command(root, "status", "--json", user=user)
        self.assertEqual(code, 0, err)
        return json.loads(out)

    def start_running(self, root, user=None, port=80, exact=True):
        if user is not None or port != 80:
            prepare_for(root, user, port)
        launcher = self.launch(root, user=user)
        launcher.wait_for(loopback_listing(port))
        if exact:
            self.assertBytes(launcher.out, notice(user) + full_start(port))
        records = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
        return launcher, records

    def assertChildrenShown(self, shown, records, state="running"):
        self.assertEqual([c["name"] for c in shown], list(NAMES))
        for child, role in zip(shown, ROLES):
            self.assertEqual(child["pid"], records[role].pid, child)
            self.assertEqual(child["state"], state, child)

    def assertRequestLine(self, out, action, client_pid, start=0, uid=0):
        found = [m for m in REQUEST_RE.finditer(bytes(out), start) if m.group(1) == action]
        self.assertEqual(len(found), 1, "one console line for the request from outside\noutput: %s" % show(out))
        self.assertEqual(int(found[0].group(2)), uid)
        self.assertEqual(int(found[0].group(3)), client_pid)
        return found[0]

    def stop_and_check(self, root, launcher, records, user=None):
        """`zarvo stop` ends the launcher and every child and says what it waits for."""
        client = self.start_command(root, "stop", user=user)
        out, err = client.communicate(timeout=DEFAULT_TIMEOUT)
        self.assertEqual(client.returncode, 0, err)
        self.assertEqual(launcher.wait_exit(), 0)
        lines = out.decode().splitlines()
        self.assertEqual(lines[0], "Stopping...", out)
        self.assertEqual(lines[-1], "zarvo has ended", out)
        for name, role in zip(NAMES, ROLES):
            pid = records[role].pid
            self.assertIn("waiting for %s (pid %d)" % (name, pid), lines)
            self.assertIn("%s (pid %d) ended: exit status 0" % (name, pid), lines)
            self.assertIsNotNone(root.wait_exit_record(records[role]))
            self.assertOneTerm(records[role])
        self.assertRequestLine(launcher.out, b"Stop", client.pid, uid=user or 0)
        self.assertFalse(os.path.exists(root.file("lib/zarvo.ctl")), "the endpoint is removed at the end")
        return out

    # ---------------------------------------------------------------- nothing runs

    def test_nothing_runs(self):
        root = self.make_root()
        cases = [(("status",), b"zarvo is not running\n", b""),
                 (("status", "--json"), b'{"running":false}\n', b""),
                 (("stop",), b"", b"zarvo is not running\n"),
                 (("restart",), b"", b"zarvo is not running\n")]
        for words, out, err in cases:
            with self.subTest(words=words):
                self.assertEqual(self.command(root, *words), (NOT_RUNNING, out, err))
        self.assertEqual(os.listdir(root.file("record")), [], "a command started nothing")

    def test_killed_launcher_leaves_a_stale_endpoint_that_the_next_one_replaces(self):
        root = self.make_root()
        launcher, records = self.start_running(root)
        self.assertEqual(self.status_json(root)["pid"], launcher.pid)
        launcher.signal(signal.SIGKILL)
        launcher.wait_exit()
        for record in records.values():
            kill_if_of_root(root, record.pid)
        for _ in deadline_loop(DEFAULT_TIMEOUT):
            if all(process_state(r.pid) in (None, "Z") for r in records.values()):
                break
        self.assertTrue(os.path.exists(root.file("lib/zarvo.ctl")), "the killed launcher's endpoint is left")
        self.assertEqual(self.command(root, "status"), (NOT_RUNNING, b"zarvo is not running\n", b""))
        self.assertEqual(self.command(root, "stop"), (NOT_RUNNING, b"", b"zarvo is not running\n"))

        second = self.launch(root)
        second.wait_for(loopback_listing(80))
        fresh = {role: root.wait_record(role, instance=2, launcher=second) for role in ROLES}
        shown = self.status_json(root)
        self.assertEqual(shown["pid"], second.pid)
        self.assertChildrenShown(shown["children"], fresh)
        self.stop_and_check(root, second, fresh)

    def test_anything_but_a_socket_at_the_endpoint_is_said_on_a_plain_run(self):
        root = self.make_root()
        root.write("lib/zarvo.ctl", b"keep")
        launcher = self.launch(root)
        launcher.wait_for(loopback_listing(80))
        said = error(b"The control endpoint is not available: %s is not a socket; it is left as it is\n"
                     % root.file("lib/zarvo.ctl").encode())
        self.assertBytes(launcher.out, said + full_start(80))
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertEqual(root.read("lib/zarvo.ctl"), b"keep")

    # ---------------------------------------------------------------- running

    def test_status_of_a_running_launcher_as_text_and_json(self):
        root = self.make_root()
        launcher, records = self.start_running(root)
        before = bytes(launcher.out)
        code, out, err = self.command(root, "status")
        self.assertEqual((code, err), (0, b""))
        text = out.decode()
        self.assertTrue(text.startswith("zarvo is running (pid %d)\n" % launcher.pid), text)
        self.assertIn("  phase:    running\n", text)
        self.assertIn("  web port: 80\n", text)
        self.assertIn("  URL:      http://localhost:80/\n", text)
        self.assertIn("  ticks:    none reported yet\n", text)
        for name, role in zip(NAMES, ROLES):
            self.assertRegex(text, r"\n%s: running, pid %d, up \d+s\n" % (name, records[role].pid))

        shown = self.status_json(root)
        self.assertEqual((shown["running"], shown["pid"], shown["phase"]), (True, launcher.pid, "running"))
        self.assertEqual((shown["web_port"], shown["url"]), (80, "http://localhost:80/"))
        self.assertIsNone(shown["ticks"])
        self.assertIsInstance(shown["uptime_seconds"], int)
        self.assertChildrenShown(shown["children"], records)
        for child in shown["children"]:
            self.assertIsNone(child["last_end"])
        launcher.settle(0.2)
        self.assertBytes(launcher.out, before, "a status shows nothing on the launcher's console")
        self.stop_and_check(root, launcher, records)

    def test_status_shows_the_ticks_and_how_a_child_ended(self):
        root = self.make_root()
        tick = "1f" + (7).to_bytes(4, "little").hex() + (9).to_bytes(4, "little").hex()
        root.scenario("eventsystem", "stdout-hex " + tick, "mark ticked")
        root.scenario("webserver", "wait-file sync/end", "exit 3")
        launcher, records = self.start_running(root, exact=False)
        root.wait_mark(records["eventsystem"], "ticked", launcher=launcher)
        root.go("end")
        launcher.wait_for(b'Process "WebServer" has died! 3\n')
        for _ in deadline_loop(DEFAULT_TIMEOUT, launcher):
            shown = self.status_json(root)
            if shown["ticks"] is not None:
                break
        self.assertEqual((shown["ticks"]["average_ms"], shown["ticks"]["recent_ms"]), (7, 9))
        web = shown["children"][2]
        self.assertEqual((web["state"], web["pid"], web["last_end"]), ("ended", records["webserver"].pid,
                                                                        {"exit_status": 3}))
        code, out, _ = self.command(root, "status")
        self.assertIn("WebServer: ended, pid %d, last ended with exit status 3\n" % records["webserver"].pid,
                      out.decode())
        self.assertIn("  ticks:    average 7 ms, recent 9 ms, last one ", out.decode())

    def test_at_rest_nothing_wakes_the_launcher(self):
        """Neither the endpoint nor the answers it gave leave a timer: the launcher sleeps."""
        root = self.make_root()
        launcher, records = self.start_running(root)
        self.wait_untimed(launcher)
        self.assertEqual(self.status_json(root)["pid"], launcher.pid)
        self.assertEqual(self.command(root, "status")[0], 0)
        self.wait_untimed(launcher)
        before = wakeups(launcher.pid)
        launcher.settle(1.0)
        self.assertEqual(wakeups(launcher.pid), before, "the launcher woke at rest")
        self.stop_and_check(root, launcher, records)

    def wait_untimed(self, launcher):
        for _ in deadline_loop(DEFAULT_TIMEOUT, launcher):
            if sleeps_without_timer(launcher.pid):
                return
        self.fail("the launcher never slept without a timer\n/proc syscall: %s" % read_syscall(launcher.pid))

    def test_a_second_stop_joins_the_first_and_only_a_forced_one_forces(self):
        # The first request is a stop from the command line or the service
        # manager's SIGTERM; a later stop follows the same stop to its end.
        for first in ("stop", "SIGTERM"):
            with self.subTest(first=first):
                self.second_stop_joins(first)

    def second_stop_joins(self, first):
        root = self.make_root()
        root.scenario("webserver", "ignore-term", "wait-term", "mark after-term", "wait-file sync/end", "exit 0")
        launcher, records = self.start_running(root)
        webserver = records["webserver"].pid
        followers = []
        if first == "stop":
            followers.append(self.start_command(root, "stop"))
        else:
            launcher.signal(signal.SIGTERM)
        launcher.wait_for(TERMINATING)
        root.wait_mark(records["webserver"], "after-term", launcher=launcher)
        # The web server outlives its SIGTERM: the stop goes on waiting.
        for role in ("mysqld", "eventsystem"):
            root.wait_exit_record(records[role])
        joined = self.start_command(root, "stop")
        followers.append(joined)
        launcher.wait_match(REQUEST_RE, start=launcher.out.rfind(TERMINATING))
        for _ in deadline_loop(DEFAULT_TIMEOUT, launcher):
            if len(REQUEST_RE.findall(bytes(launcher.out))) == len(followers):
                break
        self.assertNotIn(b"Forcing the stop", bytes(launcher.out), "a second stop forces nothing")
        self.assertTrue(all(client.poll() is None for client in followers), "every stop client follows the stop")
        if first == "stop":
            # A third, forced, stop ends it with SIGKILL; every client hears
            # so and ends with the forced stop's status.
            code, out, err = self.command(root, "stop", "--force")
            self.assertEqual((code, err), (FORCED, b""))
            self.assertIsNone(records["webserver"].refresh().exit, "killed, no end of its own")
            launcher.wait_for(b'Forcing the stop: SIGKILL to "WebServer" (pid %d)' % webserver)
            ends = [(FORCED, b"WebServer (pid %d) ended: signal SIGKILL\n" % webserver,
                     b"zarvo has ended; the stop was forced\n")]
            outputs = [out]
        else:
            root.go("end")
            ends = [(0, b"WebServer (pid %d) ended: exit status 0\n" % webserver, b"zarvo has ended\n")]
            outputs = []
        self.assertEqual(launcher.wait_exit(), 0)
        for client in followers:
            out, err = client.communicate(timeout=DEFAULT_TIMEOUT)
            self.assertEqual(client.returncode, ends[0][0], err)
            outputs.append(out)
        for out in outputs:
            self.assertTrue(out.startswith(b"Stopping...\n"), out)
            self.assertIn(ends[0][1], out)
            self.assertTrue(out.endswith(ends[0][2]), out)
            self.assertEqual(FORCED_LINE in out, first == "stop", out)
        if first != "stop":
            self.assertNotIn(b"SIGKILL", bytes(launcher.out))
            self.assertEqual(records["webserver"].refresh().exit, 0)
        self.assertOneTerm(records["webserver"])

    def test_a_forced_stop_of_a_running_launcher(self):
        root = self.make_root()
        # Every child outlives its SIGTERM, so that each is there to be killed.
        root.scenario("mysqld", "pidfile", "ignore-term")
        root.scenario("eventsystem", "ignore-term")
        root.scenario("webserver", "ignore-term")
        launcher, records = self.start_running(root)
        for record in records.values():
            root.wait_mark(record, "idle", launcher=launcher)
        start = len(launcher.out)
        client = self.start_command(root, "stop", "--force")
        out, err = client.communicate(timeout=DEFAULT_TIMEOUT)
        self.assertEqual((client.returncode, err), (FORCED, b""))
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertIn(FORCED_LINE, out)
        self.assertTrue(out.endswith(b"zarvo has ended; the stop was forced\n"), out)
        line = self.assertRequestLine(launcher.out, b"Forced stop", client.pid, start)
        # The stop's SIGTERMs, then SIGKILL to every child still there.
        self.assertTrue(bytes(launcher.out[line.end():]).startswith(TERMINATING), show(launcher.out[start:]))
        for name, role in zip(NAMES, ROLES):
            pid = records[role].pid
            self.assertIn(b'Forcing the stop: SIGKILL to "%s" (pid %d)' % (name.encode(), pid),
                          bytes(launcher.out[line.end():]))
            self.assertIn(b"%s (pid %d) ended: signal SIGKILL\n" % (name.encode(), pid), out)
            self.assertIsNone(process_state(pid))
            # Its SIGTERM went first, but the SIGKILL right behind it may end
            # the child before it could see it.
            self.assertIn(records[role].refresh().signals, ([signal.SIGTERM], []), records[role])

    def test_restart_from_the_command_line(self):
        root = self.make_root()
        launcher, records = self.start_running(root)
        start = len(launcher.out)
        client = self.start_command(root, "restart")
        out, err = client.communicate(timeout=DEFAULT_TIMEOUT)
        self.assertEqual((client.returncode, out, err), (0, b"Restarting...\n", b""))
        fresh = {role: root.wait_record(role, instance=2, launcher=launcher) for role in ROLES}
        launcher.wait_for(loopback_listing(80), start=start)
        line = self.assertRequestLine(launcher.out, b"Restart", client.pid, start)
        self.assertEqual(line.group(4), b". Restarting...")
        self.assertNotIn(b"Eventsystem signaled restart", bytes(launcher.out))
        self.assertIn(TERMINATING, bytes(launcher.out[line.end():]))
        for record in records.values():
            root.wait_exit_record(record)
            self.assertOneTerm(record)
        for _ in deadline_loop(DEFAULT_TIMEOUT, launcher):
            shown = self.status_json(root)
            if shown["phase"] == "running":
                break
        self.assertEqual(shown["pid"], launcher.pid, "the same process runs on")
        self.assertChildrenShown(shown["children"], fresh)
        self.stop_and_check(root, launcher, fresh)

    def test_restart_is_counted_in_the_status(self):
        root = self.make_root()
        launcher, _ = self.start_running(root)
        self.assertEqual(self.status_json(root)["restarts"], {"requested": 0, "after_crashes": 0})
        self.assertEqual(self.command(root, "restart")[0], 0)
        root.wait_record("webserver", instance=2, launcher=launcher)
        launcher.wait_for(loopback_listing(80), count=2)
        self.assertEqual(self.status_json(root)["restarts"], {"requested": 1, "after_crashes": 0})

    def test_commands_right_after_a_restart_wait_for_the_new_image(self):
        # Between the two images the endpoint is gone for a moment, and a
        # connection that waited in the old image's queue is closed unanswered:
        # the commands wait for the new image within their time.
        root = self.make_root()
        launcher, records = self.start_running(root)
        self.assertEqual(self.command(root, "restart")[0], 0)
        statuses = []
        for _ in deadline_loop(DEFAULT_TIMEOUT, launcher):
            code, out, err = self.command(root, "status", "--json")
            statuses.append((code, err))
            if code == 0 and json.loads(out).get("phase") == "running" and len(root.records("webserver")) == 2:
                break
        self.assertEqual({code for code, _ in statuses}, {0}, statuses)
        # A stop sent the moment a restart was asked ends the launcher,
        # whichever image it reaches.
        self.assertEqual(self.command(root, "restart")[0], 0)
        code, out, err = self.command(root, "stop")
        self.assertEqual(code, 0, err)
        self.assertTrue(out.endswith(b"zarvo has ended\n"), out)
        self.assertEqual(launcher.wait_exit(), 0)

    def test_a_request_whose_command_gave_up_is_dropped(self):
        # The launcher is stopped (SIGSTOP): every command gives up after its
        # time, status with "unknown". Once it goes on, the stop and the
        # restart that nobody waits for any more are said and not carried out.
        root = self.make_root()
        launcher, records = self.start_running(root)
        launcher.signal(signal.SIGSTOP)
        self.addCleanup(lambda: launcher.proc.poll() is None and launcher.signal(signal.SIGCONT))
        # The commands start only once every thread of it has stopped: a
        # launcher that still runs when they connect would answer them.
        for _ in deadline_loop(DEFAULT_TIMEOUT):
            if all_threads_stopped(launcher.pid):
                break
        else:
            self.fail("the launcher did not stop on SIGSTOP")
        clients = {words: self.start_command(root, *words) for words in (("status",), ("stop",), ("restart",))}
        results = {}
        for words, client in clients.items():
            out, err = client.communicate(timeout=DEFAULT_TIMEOUT)
            results[words] = (client.returncode, out, err)
        no_answer = b"zarvo does not answer (no reply within 5 s)\n"
        self.assertEqual(results, {("status",): (UNKNOWN, b"", no_answer), ("stop",): (FAILED, b"", no_answer),
                                   ("restart",): (FAILED, b"", no_answer)})
        start = len(launcher.out)
        launcher.signal(signal.SIGCONT)
        for words in (("stop",), ("restart",)):
            what = b"Stop" if words == ("stop",) else b"Restart"
            launcher.wait_for(error(b"%s requested from the command line (uid 0, pid %d) dropped: the command no longer "
                                    b"waits for it\n" % (what, clients[words].pid)), start=start)
        self.assertEqual(self.status_json(root)["phase"], "running")
        self.assertNotIn(TERMINATING, bytes(launcher.out[start:]))
        for record in records.values():
            self.assertNoSignal(record)
        self.stop_and_check(root, launcher, records)

    # ---------------------------------------------------------------- starting

    def test_while_the_database_starts(self):
        root = self.make_root()
        root.scenario("mysqld", "wait-file sync/db", "pidfile")
        launcher = self.launch(root)
        launcher.wait_for(until_wait())
        mysqld = root.wait_record("mysqld", launcher=launcher)
        shown = self.status_json(root)
        self.assertEqual((shown["pid"], shown["phase"]), (launcher.pid, "starting"))
        self.assertEqual([(c["name"], c["pid"], c["state"]) for c in shown["children"]],
                         [("MySQL", mysqld.pid, "running")])
        code, out, err = self.command(root, "restart")
        self.assertEqual((code, out), (FAILED, b""))
        self.assertEqual(err, b"error: zarvo is starting; a restart can be asked once it runs\n")
        self.assertEqual(REQUEST_RE.findall(bytes(launcher.out)), [], "a refused restart changes nothing")

        client = self.start_command(root, "stop")
        launcher.wait_match(REQUEST_RE)
        root.go("db")
        out, err = client.communicate(timeout=DEFAULT_TIMEOUT)
        self.assertEqual(client.returncode, 0, err)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertIn(b"MySQL (pid %d) ended: exit status 0\n" % mysqld.pid, out)
        self.assertEqual(len(root.records("eventsystem")), 0, "nothing started after the stop")
        self.assertOneTerm(mysqld)

    # ---------------------------------------------------------------- a stalled console

    def test_a_stalled_console_delays_no_answer(self):
        root = self.make_root()
        root.scenario("webserver", "wait-file sync/flood", "flood-stderr %d" % (8 * 1024 * 1024), "mark flooded")
        launcher = launch_console(self, root)
        launcher.wait_for(b"/\n\n")
        records = {role: root.wait_record(role, launcher=launcher) for role in ROLES}
        launcher.paused = True
        root.go("flood")
        root.wait_mark(records["webserver"], "flooded", launcher=launcher)
        shown = self.status_json(root)
        self.assertEqual((shown["pid"], shown["phase"]), (launcher.pid, "running"))
        self.assertChildrenShown(shown["children"], records)
        out = self.stop_and_check_stalled(root, launcher, records)
        self.assertIn(b"zarvo has ended\n", out)

    def stop_and_check_stalled(self, root, launcher, records):
        code, out, err = self.command(root, "stop")
        self.assertEqual(code, 0, err)
        self.assertEqual(launcher.wait_end(), 0)
        for record in records.values():
            self.assertOneTerm(record)
        return out

    # ---------------------------------------------------------------- who may

    def test_only_root_and_the_launchers_user(self):
        for user, stranger in ((None, NOBODY), (NOBODY, OTHER_USER)):
            with self.subTest(user=user):
                root = self.make_root()
                launcher, records = self.start_running(root, user=user, port=8080)
                mode = os.stat(root.file("lib/zarvo.ctl")).st_mode
                self.assertEqual(mode & 0o777, 0o600)
                before = bytes(launcher.out)
                for words in (("status",), ("stop",), ("restart",)):
                    code, out, err = self.command(root, *words, user=stranger)
                    self.assertEqual((code, out), (NOT_ALLOWED, b""), words)
                    self.assertTrue(err.startswith(b"error: permission denied"), err)
                launcher.settle(0.2)
                self.assertBytes(launcher.out, before, "a refused user changed nothing")
                for record in records.values():
                    self.assertNoSignal(record)
                for asker in {user, None}:
                    self.assertEqual(self.status_json(root, user=asker)["pid"], launcher.pid)
                self.stop_and_check(root, launcher, records, user=user)

    # ---------------------------------------------------------------- clients that misbehave

    def test_silent_garbage_and_huge_requests_get_an_error(self):
        root = self.make_root()
        launcher, records = self.start_running(root)
        before = bytes(launcher.out)
        path = root.file("lib/zarvo.ctl")

        def connect():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(DEFAULT_TIMEOUT)
            s.connect(path)
            self.addCleanup(s.close)
            return s

        def answer(s):
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            return data

        silent = connect()
        # While one says nothing the others are answered at once.
        cases = [(b"hello\n", b"error: unknown request\n"),
                 (b"status\0garbage\n", b"error: unknown request\n"),
                 (b"x" * 100000, b"error: request too long\n")]
        for request, expected in cases:
            with self.subTest(request=request[:20]):
                s = connect()
                try:
                    s.sendall(request)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.assertEqual(answer(s), expected)
        self.assertEqual(self.status_json(root)["pid"], launcher.pid)
        self.assertEqual(answer(silent), b"error: no request within 2 s\n")
        self.assertIsNone(launcher.proc.poll())
        self.assertBytes(launcher.out, before, "nothing on the console")
        self.stop_and_check(root, launcher, records)


if __name__ == "__main__":
    unittest.main()
