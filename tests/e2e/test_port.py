"""The port prompt: busy ports (held by a listener in the launcher's network namespace), answers, end of input."""

import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

from harness import (DEFAULT_TIMEOUT, E2ETest, NAMES, NOTICE, PROMPT_RE, TERMINATING, TICKS_PER_SECOND, cpu_ticks,
                     after_wait, cannot_bind, error, loopback_listing, prompt, show, status, stopped_tail, until_wait,
                     using_port, webserver_argv)

INPUT_FAILURE = error(b"Input failure\n")
NOBODY = 65534
CTRL_D = b"\x04"


class PortPrompt(E2ETest):

    def read_prompt(self, launcher, expected, start):
        """Waits for the next prompt; checks everything since `start`; returns (suggestion, end)."""
        match = launcher.wait_match(PROMPT_RE, start=start)
        suggestion = int(match.group(1))
        self.assertTrue(1000 <= suggestion <= 65535, suggestion)
        self.assertBytes(launcher.out[start:match.end()], expected + prompt(suggestion))
        return suggestion, match.end()

    def test_answers(self):
        root = self.make_root()
        launcher = self.launch(root, hold_ports=(80, 8080))
        position = 0
        # (answer typed, the candidate it leads to, which is busy or out of range)
        answers = [
            (b"8080\n", 8080),
            (b" +8080x\n", 8080),
            (b"70000\n", 70000),
            # Nine characters are taken; the rest of the line is dropped, so the next prompt waits.
            (b"123456789012\n", 123456789),
            (b"000008080123\n", 8080),
        ]
        _, position = self.read_prompt(launcher, cannot_bind(80), position)
        for answer, candidate in answers:
            launcher.send(answer)
            _, position = self.read_prompt(launcher, cannot_bind(candidate), position)
        launcher.send(b"8081\n")
        launcher.wait_for(b"/\n\n", start=position)
        started = using_port(8081) + until_wait() + after_wait() + loopback_listing(8081)
        self.assertBytes(launcher.out[position:], started)
        self.assertEqual(root.read("lib/launcher.ini"), b"webPort=8081\n")
        webserver = root.wait_record("webserver", launcher=launcher)
        self.assertEqual(webserver.argv, webserver_argv(root.path, 8081))
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertStopped(launcher.out[position:], started, *NAMES)

    def test_answers_that_select_the_suggestion(self):
        # (file content, ports held, first candidate, answer)
        cases = [
            (None, (80,), 80, b"\n"),
            (b"webPort=0\n", (), 0, b"0\n"),
            (b"webPort=-5\n", (), -5, b"-3\n"),
            (b"webPort=70000\n", (), 70000, b"abc\n"),
        ]
        for content, held, candidate, answer in cases:
            with self.subTest(content=content, answer=answer):
                root = self.make_root()
                if content is not None:
                    root.write("lib/launcher.ini", content)
                launcher = self.launch(root, hold_ports=held)
                suggestion, position = self.read_prompt(launcher, cannot_bind(candidate), 0)
                launcher.send(answer)
                mysqld = root.wait_record("mysqld", launcher=launcher)
                root.wait_mark(mysqld, "pidfile", launcher=launcher)
                launcher.wait_for(until_wait(), start=position)
                self.assertBytes(launcher.out[position:], using_port(suggestion) + until_wait())
                self.assertEqual(root.read("lib/launcher.ini"), b"webPort=%d\n" % suggestion)
                launcher.signal(signal.SIGTERM)
                self.assertEqual(launcher.wait_exit(), 0)
                self.assertBytes(launcher.out[position:], using_port(suggestion) + until_wait() + stopped_tail("MySQL"))

    def test_port_left_in_time_wait_is_free(self):
        root = self.make_root()
        launcher = self.launch(root, hold_ports=("tw:80",))
        self.assertEqual(launcher.holder_report, ["1"], "a bind without address reuse must fail here")
        mysqld = root.wait_record("mysqld", launcher=launcher)
        root.wait_mark(mysqld, "pidfile", launcher=launcher)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertBytes(launcher.out, using_port(80) + until_wait() + stopped_tail("MySQL"))

    def end_of_input(self, kind):
        """Standard input at its end: /dev/null, an empty file, or a pipe whose writer is gone."""
        if kind == "null":
            return subprocess.DEVNULL
        if kind == "file":
            empty = tempfile.TemporaryFile()
            self.addCleanup(empty.close)
            return empty
        reader, writer = os.pipe()
        os.close(writer)
        self.addCleanup(os.close, reader)
        return reader

    def test_end_of_input(self):
        for kind in ("null", "file", "pipe"):
            with self.subTest(stdin=kind):
                root = self.make_root()
                launcher = self.launch(root, hold_ports=(80,), stdin=self.end_of_input(kind))
                began = time.monotonic()
                position = 0
                rounds = 3
                for _ in range(rounds):
                    _, position = self.read_prompt(launcher, cannot_bind(80), position)
                    launcher.wait_for(INPUT_FAILURE, start=position)
                    self.assertBytes(launcher.out[position:position + len(INPUT_FAILURE)], INPUT_FAILURE)
                    position += len(INPUT_FAILURE)
                elapsed = time.monotonic() - began
                # Paced, not spinning: an unpaced loop would have printed thousands of rounds.
                launcher.settle(0.5)
                self.assertLessEqual(launcher.out.count(INPUT_FAILURE), rounds + 2 + int(elapsed * 4))
                self.assertLess(cpu_ticks(launcher.pid), TICKS_PER_SECOND // 2, "CPU time used while waiting at the prompt")
                # The hooks exist from the first moment: an interrupt in the
                # pause after the failed read ends the launcher, nothing
                # started and nothing saved.
                launcher.signal(signal.SIGINT)
                self.assertEqual(launcher.wait_exit(), 0)
                self.assertNotIn(TERMINATING, launcher.out)
                self.assertEqual(root.records("mysqld"), [])
                self.assertFalse(os.path.exists(root.file("lib/launcher.ini")))

    def command(self, root, *words):
        done = subprocess.run([root.file("bin/zarvo")] + list(words), cwd="/", stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=DEFAULT_TIMEOUT)
        return done.returncode, done.stdout, done.stderr

    def test_a_stop_at_the_prompt_ends_the_launcher(self):
        """While the prompt waits for an answer: the status says so, and a
        stop from the command line, SIGTERM or SIGHUP end the launcher with
        status 0 before anything starts."""
        for stop in ("command", signal.SIGTERM, signal.SIGHUP):
            with self.subTest(stop=stop):
                root = self.make_root()
                launcher = self.launch(root, hold_ports=(80,))
                _, position = self.read_prompt(launcher, cannot_bind(80), 0)
                code, out, err = self.command(root, "status", "--json")
                self.assertEqual((code, err), (0, b""))
                shown = json.loads(out)
                self.assertEqual((shown["pid"], shown["phase"], shown["web_port"], shown["children"]),
                                 (launcher.pid, "starting", None, []))
                if stop == "command":
                    code, out, err = self.command(root, "stop")
                    self.assertEqual((code, out, err), (0, b"Stopping...\nzarvo has ended\n", b""))
                else:
                    launcher.signal(stop)
                self.assertEqual(launcher.wait_exit(), 0)
                said = b"" if stop != "command" else status(
                    b"Stop requested from the command line (uid 0, pid %d)\n" % self.client_pid(launcher))
                self.assertBytes(launcher.out[position:], said)
                self.assertEqual(root.records("mysqld"), [])
                self.assertFalse(os.path.exists(root.file("lib/launcher.ini")), "nothing saved")
                self.assertFalse(os.path.exists(root.file("lib/zarvo.ctl")), "the endpoint is removed")

    def client_pid(self, launcher):
        match = re.search(rb"Stop requested from the command line \(uid 0, pid (\d+)\)", bytes(launcher.out))
        self.assertIsNotNone(match, show(launcher.out))
        return int(match.group(1))

    def test_terminal(self):
        """Ctrl-D fails that one read; the next prompt reads the terminal again, a long line is one answer."""
        for user in (None, NOBODY):
            with self.subTest(user=user):
                root = self.make_root()
                for name in ("lib", "record"):
                    os.chmod(root.file(name), 0o777)
                master, terminal = os.openpty()
                self.addCleanup(os.close, master)
                launcher = self.launch(root, hold_ports=(80,), stdin=terminal, user=user)
                os.close(terminal)
                _, position = self.read_prompt(launcher, (NOTICE if user else b"") + cannot_bind(80), 0)
                for keys, expected in ((CTRL_D, INPUT_FAILURE + cannot_bind(80)),
                                       (CTRL_D, INPUT_FAILURE + cannot_bind(80)),
                                       (b"123456789012\n", cannot_bind(123456789))):
                    os.write(master, keys)
                    _, position = self.read_prompt(launcher, expected, position)
                os.write(master, b"8080\n")
                launcher.wait_for(until_wait(), start=position)
                self.assertBytes(launcher.out[position:], using_port(8080) + until_wait())
                self.assertEqual(launcher.out.count(INPUT_FAILURE), 2)
                launcher.signal(signal.SIGTERM)
                self.assertEqual(launcher.wait_exit(), 0)
                self.assertBytes(launcher.out[position:], using_port(8080) + until_wait() + stopped_tail("MySQL"))
                self.assertEqual(root.read("lib/launcher.ini"), b"webPort=8080\n")


if __name__ == "__main__":
    unittest.main()
