"""The port prompt: busy ports (held by a listener in the launcher's network namespace), answers, end of input."""

import signal
import subprocess
import time
import unittest

from harness import (E2ETest, PROMPT_RE, TERMINATING, TICKS_PER_SECOND, cpu_ticks, after_wait, cannot_bind, error, loopback_listing,
                     prompt, until_wait, using_port, webserver_argv)

INPUT_FAILURE = error(b"Input failure\n")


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
            # Nine characters are taken; the rest of the line answers the next prompt at once.
            (b"123456789012\n", 123456789),
        ]
        _, position = self.read_prompt(launcher, cannot_bind(80), position)
        for answer, candidate in answers:
            launcher.send(answer)
            _, position = self.read_prompt(launcher, cannot_bind(candidate), position)
        launcher.wait_for(b"/\n\n", start=position)
        self.assertBytes(launcher.out[position:],
                         using_port(12) + until_wait() + after_wait() + loopback_listing(12))
        self.assertEqual(root.read("lib/launcher.ini"), b"webPort=12\n")
        webserver = root.wait_record("webserver", launcher=launcher)
        self.assertEqual(webserver.argv, webserver_argv(root.path, 12))
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertTrue(launcher.out.endswith(b"\n\n" + TERMINATING))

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

    def test_port_left_in_time_wait_is_free(self):
        root = self.make_root()
        launcher = self.launch(root, hold_ports=("tw:80",))
        self.assertEqual(launcher.holder_report, ["1"], "a bind without address reuse must fail here")
        mysqld = root.wait_record("mysqld", launcher=launcher)
        root.wait_mark(mysqld, "pidfile", launcher=launcher)
        launcher.signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(), 0)
        self.assertBytes(launcher.out, using_port(80) + until_wait() + TERMINATING)

    def test_end_of_input(self):
        root = self.make_root()
        launcher = self.launch(root, hold_ports=(80,), stdin=subprocess.DEVNULL)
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
        # No hook exists yet: an interrupt has its inherited effect.
        launcher.signal(signal.SIGINT)
        self.assertEqual(launcher.wait_exit(), -signal.SIGINT)
        self.assertNotIn(TERMINATING, launcher.out)
        self.assertEqual(root.records("mysqld"), [])


if __name__ == "__main__":
    unittest.main()
