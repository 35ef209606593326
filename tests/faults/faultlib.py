"""Attacks on the launcher shared by the fast fault tests and scripts/stress:
signal storms, restart loops and restart-versus-signal races, on fake
installations made by the end-to-end harness."""

import os
import random
import re
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402
from harness import (ALL_ENDED, DEFAULT_TIMEOUT, PROMPT_END, RESTARTING, ROLES, TERMINATING,  # noqa: E402
                     Launcher, Root, process_state, show)

USING_PORT = re.compile(rb"\x1b\[1;32mWebserver: Using port \d+\n\x1b\[0m")
STARTING_MYSQL = harness.status(b"Starting MySQL...\n")
LISTING_END = b"/\n\n"

# A restart byte from the event system, a moment after the web server started;
# in the storm only its first instance asks.
RESTART_SCENARIO = ("sleep 800", "stdout \\x19")


class Failure(Exception):
    pass


def check(condition, message, launcher=None):
    if not condition:
        if launcher is not None:
            message += "\noutput: %s" % show(launcher.out)
        raise Failure(message)


def count(data, needle):
    return bytes(data).count(needle)


def images(launcher):
    """How many process images of the launcher have begun their run."""
    return len(USING_PORT.findall(bytes(launcher.out)))


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def all_records(root):
    return [record for role in ROLES for record in root.records(role)]


def check_children(root, launcher):
    """Every child that recorded its start got exactly one SIGTERM, no other
    signal, and has ended. A child that a SIGTERM reached before it had made
    its record leaves none and cannot be counted."""
    records = all_records(root)
    for record in records:
        end = time.monotonic() + DEFAULT_TIMEOUT
        while record.refresh().exit is None and time.monotonic() < end:
            time.sleep(0.02)
        check(record.exit is not None, "child still running: %r" % record, launcher)
        check(record.signals == [signal.SIGTERM], "child got signals %r: %r" % (record.signals, record), launcher)
    return len(records)


class StormRun:
    """One launcher run that gets SIGINT or SIGTERM (once, or twice in quick
    succession) at a random moment."""

    def __init__(self, test, rng, with_restart):
        self.test = test
        self.rng = rng
        self.with_restart = with_restart
        self.signal = rng.choice((signal.SIGINT, signal.SIGTERM))
        self.twice = rng.random() < 0.3
        # From the first line to the end of the start-up (about 3 s) and into
        # supervision; with a restart, through the whole restart and the
        # second start-up.
        self.delay = rng.uniform(0.0, 7.0 if with_restart else 4.0)
        self.gap = rng.uniform(0.0, 0.05)
        # A database that takes its time to get ready, so that signals land
        # in the readiness wait too (its SIGTERM is then held until it is).
        self.database_delay = rng.choice((0, rng.randrange(0, 700)))
        self.latency = None
        self.outcome = None

    def describe(self):
        return "%s%s at %.3f s%s, database ready after %d ms" % (
            self.signal.name, " twice (gap %.3f s)" % self.gap if self.twice else "", self.delay,
            " with a restart" if self.with_restart else "", self.database_delay)

    def run(self):
        root = Root(self.test)
        if self.database_delay:
            root.scenario("mysqld", "sleep %d" % self.database_delay, "pidfile")
        if self.with_restart:
            root.scenario("eventsystem", *RESTART_SCENARIO, instance=1)
        launcher = Launcher(self.test, root)
        launcher.wait_for(b"\n")
        launcher.settle(self.delay)
        check(launcher.proc.poll() is None, "launcher ended before the signal", launcher)
        launcher.signal(self.signal)
        if self.twice:
            launcher.settle(self.gap)
            if launcher.proc.poll() is None:
                launcher.signal(self.signal)
        sent = time.monotonic()
        before = images(launcher)

        # Ends within a pass or so, unless a restart was pending: then the
        # restart is carried out and the new image is stopped by the test.
        end = sent + PROMPT_END
        while not launcher.eof and time.monotonic() < end:
            launcher.pump(end - time.monotonic())
        if launcher.eof:
            status = launcher.wait_exit()
            self.latency = time.monotonic() - sent
        else:
            check(count(launcher.out, RESTARTING) == 1 or images(launcher) > before,
                  "%s: the launcher did not end and no restart was pending" % self.describe(), launcher)
            launcher.wait_for(LISTING_END, count=2)
            launcher.signal(signal.SIGINT)
            status = launcher.wait_exit(PROMPT_END)
            self.outcome = "restart carried out"

        started = images(launcher)
        terminations = count(launcher.out, TERMINATING)
        restarts = count(launcher.out, RESTARTING)
        if status == -self.signal and started == 2 and count(launcher.out, STARTING_MYSQL) == 1:
            # The signal reached the new image before its hooks were in place:
            # it has the effect the launcher inherited, and no child exists.
            self.outcome = "inherited effect before the hooks"
            check(terminations == 1 and restarts == 1, "%s: %d terminations" % (self.describe(), terminations),
                  launcher)
        else:
            check(status == 0, "%s: exit status %r" % (self.describe(), status), launcher)
            check(terminations == started, "%s: %d termination messages for %d images" % (
                self.describe(), terminations, started), launcher)
            self.outcome = self.outcome or ("ended" if started == 1 else "ended after the restart")
        check(restarts <= 1 and started == 1 + restarts, "%s: %d restart messages, %d images" % (
            self.describe(), restarts, started), launcher)
        if restarts:
            # Each restart is followed by exactly one "All processes terminated."
            check(count(launcher.out, ALL_ENDED) == 1, "%s: restart without its end message" % self.describe(),
                  launcher)
        self.children = check_children(root, launcher)
        root.cleanup()
        return self


def signal_storm(test, runs, seed, workers=6, report=None):
    """Runs `runs` storm runs, `workers` at a time. Returns (runs, failures,
    outcomes, the longest time from the signal to the end)."""
    from concurrent.futures import ThreadPoolExecutor

    rng = random.Random(seed)
    plans = [StormRun(test, random.Random(rng.random()), rng.random() < 0.35) for _ in range(runs)]
    failures = []

    def one(plan):
        try:
            plan.run()
        except Failure as failure:
            failures.append("%s\n%s" % (plan.describe(), failure))
        except AssertionError as failure:  # the harness's own bounds
            failures.append("%s\n%s" % (plan.describe(), failure))
        if report:
            report(plan)

    with ThreadPoolExecutor(workers) as pool:
        list(pool.map(one, plans))
    outcomes = {}
    for plan in plans:
        if plan.outcome:
            outcomes[plan.outcome] = outcomes.get(plan.outcome, 0) + 1
    latencies = [plan.latency for plan in plans if plan.latency is not None]
    return runs, failures, outcomes, max(latencies) if latencies else 0.0


def restart_loop(test, restarts, rss_slack_kib=4096):
    """One run whose event system asks for a restart `restarts` times in a row.
    Returns the descriptor counts and resident sizes of every image."""
    root = Root(test)
    root.scenario("eventsystem", *RESTART_SCENARIO)
    root.scenario("eventsystem", "mark last", instance=restarts + 1)
    launcher = Launcher(test, root)
    fds, rss = [], []
    for image in range(1, restarts + 2):
        launcher.wait_for(LISTING_END, count=image, timeout=DEFAULT_TIMEOUT)
        for role in ROLES:
            root.wait_record(role, image, launcher=launcher)
        fds.append(fd_count(launcher.pid))
        rss.append(rss_kib(launcher.pid))
        check(fds[-1] == fds[0], "image %d has %d descriptors open, the first had %d: %s" % (
            image, fds[-1], fds[0], sorted(os.listdir("/proc/%d/fd" % launcher.pid))), launcher)
        check(rss[-1] <= rss[0] + rss_slack_kib, "image %d resident %d KiB, the first %d KiB" % (
            image, rss[-1], rss[0]), launcher)
    launcher.signal(signal.SIGINT)
    check(launcher.wait_exit() == 0, "exit status after the restarts", launcher)
    out = bytes(launcher.out)
    check(count(out, RESTARTING) == restarts, "%d restart messages for %d restarts" % (
        count(out, RESTARTING), restarts), launcher)
    check(count(out, ALL_ENDED) == restarts, "%d end messages" % count(out, ALL_ENDED), launcher)
    check(count(out, TERMINATING) == restarts + 1, "%d termination messages" % count(out, TERMINATING), launcher)
    check(images(launcher) == restarts + 1, "%d images" % images(launcher), launcher)
    for role in ROLES:
        check(len(root.records(role)) == restarts + 1, "%d %s instances" % (len(root.records(role)), role),
              launcher)
    check_children(root, launcher)
    return fds, rss
