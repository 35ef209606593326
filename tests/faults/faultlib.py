"""Attacks on the launcher shared by the fast fault tests and scripts/stress:
signal storms, restart loops and restart-versus-signal races, on fake
installations made by the end-to-end harness."""

import itertools
import os
import random
import re
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402
from harness import (ALL_ENDED, DEFAULT_TIMEOUT, NAMES, PROMPT_END, RESTARTING, ROLES, TERMINATING,  # noqa: E402
                     Launcher, Root, deadline_loop, full_start, show, until_wait, using_port)

USING_PORT = re.compile(rb"\x1b\[1;32mWebserver: Using port \d+\n\x1b\[0m")
STARTING_MYSQL = harness.status(b"Starting MySQL...\n")
LISTING_END = b"/\n\n"
DIED = re.compile(rb'\x1b\[1;31mProcess "(MySQL|EventSystem|WebServer)" has died! (\d+)\n\x1b\[0m')
FORCED = re.compile(rb'\x1b\[1;31mForcing the stop: SIGKILL to "(MySQL|EventSystem|WebServer)" \(pid \d+\)\n\x1b\[0m')
# What the start-up prints once a child is under way.
STARTED = {"MySQL": STARTING_MYSQL, "EventSystem": harness.status(b"Started EventSystem...\n"),
           "WebServer": harness.status(b"Started WebServer...\n")}

# A restart byte from the event system, a moment after the web server started;
# in the storm only its first instance asks.
RESTART_SCENARIO = ("sleep 800", "stdout \\x19")

# The launcher holds a starting database's SIGTERM until the server is ready
# (in these runs well within this time); after a signal it may therefore take
# that long, and then the children's ends, before it ends.
DATABASE_HOLD = 5.0
STOP_BOUND = DATABASE_HOLD + PROMPT_END


class Failure(AssertionError):
    pass


def check(condition, message, launcher=None):
    if not condition:
        if launcher is not None:
            message += "\noutput: %s" % show(launcher.out)
        raise Failure(message)


def count(data, needle):
    return bytes(data).count(needle)


def images(launcher):
    """How many process images of the launcher have begun their run (as far
    as their output got out)."""
    return len(USING_PORT.findall(bytes(launcher.out)))


def in_any_order(*parts):
    """Every concatenation of the parts, each exactly once."""
    return [b"".join(order) for order in itertools.permutations(parts)]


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


def left_running(root):
    """The processes that still run one of the root's programs (a child that
    ended before it made its record included)."""
    mine = root.path.encode() + b"/"
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if mine in cmdline:
            found.append((int(entry), cmdline.replace(b"\0", b" ").decode("latin-1")))
    return found


def check_nothing_left(root, launcher=None):
    for _ in deadline_loop(DEFAULT_TIMEOUT):
        left = left_running(root)
        if not left:
            return
    check(False, "still running in %s: %r" % (root.path, left), launcher)


def check_children(root, launcher, quit_image=None, forced=()):
    """Every child that recorded its start got exactly one SIGTERM, no other
    signal, and has ended, and nothing of the root runs any more. The
    children of `quit_image` (the image that a second request ended at once)
    may also have the kernel's parent-death SIGTERM, which came when the
    launcher ended under them. A child named in `forced` (image, name) was
    killed by the forced stop: it leaves no end of its own, and a database
    whose SIGTERM was held got none. A child that a SIGTERM reached before it
    had made its record leaves none and cannot be counted."""
    records = [(name, record) for role, name in zip(ROLES, NAMES) for record in root.records(role)]
    for name, record in records:
        killed = (record.instance, name) in forced
        for _ in deadline_loop(DEFAULT_TIMEOUT):
            if record.refresh().exit is not None or (killed and harness.process_state(record.pid) is None):
                break
        check(record.exit is not None or killed, "child still running: %r" % record, launcher)
        check(harness.process_state(record.pid) is None, "child still there: %r" % record, launcher)
        allowed = [[signal.SIGTERM]] + ([[]] if killed else [])
        if record.instance == quit_image:
            allowed.append([signal.SIGTERM, signal.SIGTERM])
        check(record.signals in allowed, "child got signals %r: %r" % (record.signals, record), launcher)
    check_nothing_left(root, launcher)
    return len(records)


class ImageEnd:
    """How one image's output ends: what its start-up printed before the
    termination message, whether that message came for a restart, the ends
    reported after it, whether "All processes terminated." closed them. The
    roots of these runs have no configuration file: the port is 80, and the
    children end on their SIGTERM, each reported with status 0."""

    def __init__(self, segment, index, what):
        self.index = index
        # A new image that took the signal before it started anything ends
        # right after its port line, with status 0.
        self.before_start = segment == using_port(80)
        if self.before_start:
            self.prefix, self.restart, self.started, self.supervised = segment, False, set(), False
            self.ended, self.forced, self.all_ended = [], [], True
            return
        at = segment.find(TERMINATING)
        if at < 0 or segment.count(TERMINATING) != 1:
            raise Failure("%s: image %d printed %d termination messages: %s" % (
                what, index + 1, segment.count(TERMINATING), show(segment)))
        self.prefix = segment[:at]
        self.restart = self.prefix.endswith(RESTARTING)
        if self.restart:
            self.prefix = self.prefix[:-len(RESTARTING)]
        start = full_start(80)
        # The start-up as far as it got, cut at one of its messages: a request
        # is handled in the pauses, the first of which follows the readiness
        # test's message.
        if not (self.prefix.startswith(using_port(80) + until_wait()) and start.startswith(self.prefix)):
            raise Failure("%s: image %d began unlike a start-up: %s" % (what, index + 1, show(segment)))
        if self.restart and self.prefix != start:
            raise Failure("%s: a restart request before the listing: %s" % (what, show(segment)))
        self.started = {name for name, line in STARTED.items() if line in self.prefix}
        self.supervised = self.prefix == start
        tail = segment[at + len(TERMINATING):]
        self.ended = []
        self.forced = []
        while True:
            forcing = FORCED.match(tail)
            if forcing:
                name = forcing.group(1).decode()
                if name not in self.started or name in self.ended or name in self.forced:
                    raise Failure("%s: image %d: unexpected forced stop %s" % (what, index + 1, show(forcing.group(0))))
                self.forced.append(name)
                tail = tail[forcing.end():]
                continue
            match = DIED.match(tail)
            if not match:
                break
            name = match.group(1).decode()
            if name not in self.started or name in self.ended or match.group(2) != b"0":
                raise Failure("%s: image %d: unexpected end report %s after the start %s" % (
                    what, index + 1, show(match.group(0)), show(self.prefix)))
            self.ended.append(name)
            tail = tail[match.end():]
        self.all_ended = tail == ALL_ENDED
        if tail not in (b"", ALL_ENDED) or (self.all_ended and set(self.ended) != self.started):
            raise Failure("%s: image %d: after the termination message expected the ends of %s, each once, "
                          "and \"All processes terminated.\": %s" % (
                              what, index + 1, sorted(self.started), show(segment[at:])))


def split_images(out, what):
    """The output of each image, from its port line on."""
    starts = [match.start() for match in USING_PORT.finditer(out)]
    if not starts or starts[0] != 0:
        raise Failure("%s: output does not begin with the port line: %s" % (what, show(out)))
    bounds = starts + [len(out)]
    return [ImageEnd(out[bounds[i]:bounds[i + 1]], i, what) for i in range(len(starts))]


class StormRun:
    """One launcher run that gets SIGINT or SIGTERM (once, or twice in quick
    succession) at a random moment: of the start-up, of supervision, and with
    a restart of the restart and of the new image's start-up.

    Whichever image the signal reaches, the run stops: the children get their
    SIGTERM (a starting database once it is ready), each end is reported, and
    "All processes terminated." closes the run with status 0. A signal while
    the children end for a restart makes the restart a stop; a second Ctrl-C
    while the children end forces the stop. A signal that lands in a new image
    before it started anything ends it there, status 0."""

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
        self.children = 0

    def describe(self):
        return "%s%s at %.3f s%s, database ready after %d ms" % (
            self.signal.name, " twice (gap %.3f s)" % self.gap if self.twice else "", self.delay,
            " with a restart" if self.with_restart else "", self.database_delay)

    def prepare(self, root):
        """The children's scripts."""
        if self.database_delay:
            root.scenario("mysqld", "sleep %d" % self.database_delay, "pidfile")
        if self.with_restart:
            root.scenario("eventsystem", *RESTART_SCENARIO, instance=1)

    def await_moment(self, launcher):
        """Until the signal is due."""
        launcher.wait_for(b"\n")
        launcher.settle(self.delay)

    def run(self):
        root = Root(self.test)
        self.prepare(root)
        launcher = Launcher(self.test, root)
        self.await_moment(launcher)
        check(launcher.proc.poll() is None, "%s: the launcher ended before the signal" % self.describe(), launcher)
        launcher.signal(self.signal)
        if self.twice:
            launcher.settle(self.gap)
            if launcher.proc.poll() is None:
                launcher.signal(self.signal)
        sent = time.monotonic()
        status = self.await_end(launcher, sent)
        forced = self.check_output(launcher, status, root)
        self.children = check_children(root, launcher, forced=forced)
        self.inspect(root, launcher)
        root.cleanup()
        return self

    def inspect(self, root, launcher):
        """Further checks of a crafted run, while its root is still there."""

    def await_end(self, launcher, sent):
        """The exit status, once the launcher has ended; its end, not the end
        of its output, counts (another test thread's fork may hold a copy of
        the pipe for a moment)."""
        end = sent + STOP_BOUND
        while not launcher.eof and launcher.proc.poll() is None and time.monotonic() < end:
            launcher.pump(min(0.02, max(end - time.monotonic(), 0)))
        check(launcher.eof or launcher.proc.poll() is not None, "%s: the launcher had not ended %.1f s after the "
              "signal" % (self.describe(), STOP_BOUND), launcher)
        self.latency = time.monotonic() - sent
        return launcher.wait_exit()

    def check_output(self, launcher, status, root):
        """Checks what each image printed and how the run ended; returns the
        children that a forced stop killed, as (image, name)."""
        what = self.describe()
        out = bytes(launcher.out)
        ends = split_images(out, what)
        first, last = ends[0], ends[-1]
        check(len(ends) <= 2, "%s: %d images" % (what, len(ends)), launcher)
        for end in ends[:-1]:
            check(end.restart and end.all_ended, "%s: image %d ended without a complete restart" % (
                what, end.index + 1), launcher)
        check(not any(end.restart for end in ends[1:]), "%s: the new image restarted" % what, launcher)
        check(self.with_restart or count(out, RESTARTING) == 0, "%s: a restart nobody asked for" % what, launcher)
        instances = {record.instance for record in all_records(root)}
        check(max(instances, default=1) <= len(ends), "%s: children of image(s) %r for %d image(s) in the output" % (
            what, sorted(instances), len(ends)), launcher)
        if status == -self.signal:
            # The signal reached the new image before its hooks: it ended as
            # the launcher's default would end it, before starting anything.
            check(len(ends) == 1 and first.restart and first.all_ended and count(out, STARTING_MYSQL) == 1,
                  "%s: ended by the signal outside the new image's first moments" % what, launcher)
            self.outcome = "inherited effect in the new image before its hooks"
            return set()
        check(status == 0, "%s: exit status %r" % (what, status), launcher)
        check(last.all_ended, "%s: the run ended before every child's end was reported" % what, launcher)
        check(not last.forced or (self.twice and self.signal == signal.SIGINT),
              "%s: a stop forced without a second Ctrl-C" % what, launcher)
        where = "supervision" if last.supervised else "start-up"
        if len(ends) == 2 and last.before_start:
            self.outcome = "signal reached the new image before it started anything"
        elif len(ends) == 2:
            self.outcome = "signal reached the new image (%s)" % where
        elif first.restart:
            self.outcome = "stopped while the children ended for the restart"
        elif self.with_restart:
            self.outcome = "stopped before the restart request (%s)" % where
        else:
            self.outcome = "stopped (%s)" % where
        if last.forced:
            self.outcome += ", second signal forced the stop"
        return {(len(ends), name) for name in last.forced}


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
    ends = split_images(out, "restart loop")
    check(len(ends) == restarts + 1, "%d images for %d restarts" % (len(ends), restarts), launcher)
    for end in ends[:-1]:
        check(end.restart and end.supervised and end.all_ended and end.started == set(NAMES),
              "image %d did not restart after a whole start and every child's end" % (end.index + 1), launcher)
    check(not ends[-1].restart and ends[-1].supervised and ends[-1].all_ended
          and ends[-1].started == set(NAMES), "the last image did not stop after every child's end", launcher)
    check(count(out, RESTARTING) == restarts, "%d restart messages for %d restarts" % (
        count(out, RESTARTING), restarts), launcher)
    for role in ROLES:
        check(len(root.records(role)) == restarts + 1, "%d %s instances" % (len(root.records(role)), role),
              launcher)
    check_children(root, launcher)
    return fds, rss
