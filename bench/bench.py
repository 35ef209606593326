#!/usr/bin/env python3
"""The launcher's benchmarks; bench/run prepares everything and calls this.

Measures (each interleaved with its baselines, medians over the rounds; the
worst round beside the median where rounds are short):
  relay    a child writes text lines to its standard error, relayed by the
           launcher into a file on /dev/shm and into /dev/null; baselines: the
           child writing to the sink itself, and the same bytes through `cat`;
           then the same into the file with the whole tree pinned to one CPU;
           all of it once for each size of the child's writes (100 B, 4 KiB,
           64 KiB).
  web      wrk against the launcher's web server, the same PHP server started
           directly (standard error to /dev/null) and piped into `cat`; for
           the demo page and for a router answering a fixed text; the CPU time
           the supervising process spends per request.
  idle     the launcher supervising three children at rest: CPU time, memory,
           context switches; reference: a loop that sleeps 250 ms at a time.
  stop     SIGTERM to the launcher until it has exited: with stand-ins that
           end at once, and on the demo installation, where the launcher
           waits for MariaDB's shutdown (checked clean in its log).
  restart  restart byte from the event system until the web server answers
           again, with the start-up sequence's fixed pauses shown apart.
  stall    wrk against the demo page while the launcher's console never
           reads, beside the same with a console that reads; the launcher's
           resident memory in both.
  latency  from a child's write (a stamped line) to the read at the console
           end of the launcher's standard output: for a quiet child (a line
           after a silence longer than the 250 ms between passes), the same
           while another child floods, and a chatty child (a line every
           20 ms); `cat` as the floor.
With --peers the relay, web, idle, stop and latency measures also run the
same children under each general-purpose supervisor of peers.py, in the same
rounds.
"""

import argparse
import atexit
import ctypes
import glob
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

import peers

MiB = 1024 * 1024
FIXED_PAUSES_S = 2.5 + 0.5  # after the database is ready; after the event system starts
AT_REST_S = 0.3  # longer than zarvo's 250 ms between passes: its start-up is over


def log(text):
    print(text, file=sys.stderr, flush=True)


def now():
    return time.monotonic()


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, digits=1):
    if value is None:
        return "-"
    if isinstance(value, str):
        return value
    return f"{value:,.{digits}f}"


def fmt_rate(value):
    return fmt(value, 0 if value is None or value >= 100 else 1)


def free_port():
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def set_port(root, port):
    with open(os.path.join(root, "lib/launcher.ini"), "w") as f:
        f.write(f"webPort={port}\n")


# ------------------------------------------------------------------ /proc


def proc_cpu(pid):
    """(schedstat on-CPU ns, utime+stime in ns at clock-tick resolution)."""
    with open(f"/proc/{pid}/schedstat") as f:
        on_cpu = int(f.read().split()[0])
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    return on_cpu, ticks * 1_000_000_000 // os.sysconf("SC_CLK_TCK")


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
                out[key] = int(value.split()[0])
    return out


def proc_children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def become_subreaper():
    # Children left by an ending launcher come to us, so their end can be timed.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER


def alive(pid):
    """True while the process exists and is no zombie (a zombie of ours is reaped)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    if state != "Z":
        return True
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass
    return False


def wait_ended(pids, timeout):
    """Waits until none of pids is alive; False when some still is at the deadline."""
    deadline = now() + timeout
    while any(alive(pid) for pid in pids):
        if now() >= deadline:
            return False
        time.sleep(0.002)
    return True


def end_demo(launcher, children):
    """Ends a demo launcher and its children whatever the launcher does with
    its SIGTERM, so that the next run finds the database stopped."""
    launcher.stop(timeout=15)
    if not wait_ended(children, 30):
        for pid in children:
            if alive(pid):
                os.kill(pid, signal.SIGTERM)
        if not wait_ended(children, 30):
            for pid in children:
                if alive(pid):
                    os.kill(pid, signal.SIGKILL)
            wait_ended(children, 10)


def db_log_size(root):
    try:
        return os.path.getsize(os.path.join(root, "tmp/db.log"))
    except OSError:
        return 0


def db_log_since(root, offset):
    with open(os.path.join(root, "tmp/db.log"), "rb") as f:
        f.seek(offset)
        return f.read().decode("utf-8", "replace")


# --------------------------------------------------------------- launcher


class Launcher:
    """The launcher of one installation root; its output is kept with the
    time at which each piece arrived, when asked for."""

    def __init__(self, root, stdout=None, keep_stdin=False, prefix=(), options=()):
        self.root = root
        self.output = bytearray()
        self.arrivals = []  # (time, length of output after this read)
        self.lock = threading.Condition()
        capture = stdout is None
        self.stdin_w = None
        stdin = subprocess.DEVNULL
        if keep_stdin:
            stdin_r, self.stdin_w = os.pipe()
            stdin = stdin_r
        self.proc = subprocess.Popen(list(prefix) + [os.path.join(root, "bin/zarvo")] + list(options), cwd=root,
                                     stdin=stdin, stdout=subprocess.PIPE if capture else stdout,
                                     stderr=subprocess.DEVNULL)
        if keep_stdin:
            os.close(stdin_r)
        self.reader = None
        if capture:
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            t = now()
            with self.lock:
                if not chunk:
                    self.arrivals.append((t, len(self.output)))
                    self.lock.notify_all()
                    return
                self.output += chunk
                self.arrivals.append((t, len(self.output)))
                self.lock.notify_all()

    def wait_for(self, text, start=0, timeout=60):
        """Offset just after text at or after start; waits for it."""
        deadline = now() + timeout
        with self.lock:
            while True:
                found = self.output.find(text, start)
                if found >= 0:
                    return found + len(text)
                if self.proc.poll() is not None and not self.reader.is_alive():
                    raise RuntimeError(f"launcher ended before {text!r}: {bytes(self.output[-600:])!r}")
                left = deadline - now()
                if left <= 0:
                    raise RuntimeError(f"no {text!r} from the launcher: {bytes(self.output[-600:])!r}")
                self.lock.wait(min(left, 0.5))

    def arrival_of(self, offset):
        with self.lock:
            for t, length in self.arrivals:
                if length >= offset:
                    return t
        return None

    def close_stdin(self):
        if self.stdin_w is not None:
            os.close(self.stdin_w)
            self.stdin_w = None

    def stop(self, timeout=60):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.close_stdin()
        if self.reader is not None:
            self.reader.join(5)


# ------------------------------------------------------------------- http


def http_get(port, timeout=1.0):
    """The body of GET /, or None when nothing answers."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET / HTTP/1.0\r\nHost: localhost\r\n\r\n")
            data = bytearray()
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.") or b" 200 " not in head.split(b"\r\n")[0] + b" ":
        return None
    return body


def wait_http(port, timeout=60, differs_from=None, step=0.002):
    deadline = now() + timeout
    while now() < deadline:
        body = http_get(port)
        if body is not None and (differs_from is None or body != differs_from):
            return body
        time.sleep(step)
    raise RuntimeError(f"nothing answers on port {port}")


def wrk_full(port, threads, connections, seconds):
    """(req/s, non-2xx responses, socket errors, requests completed)."""
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s",
                          f"http://127.0.0.1:{port}/"], capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses:\s*(\d+)", out)
    errors = re.search(r"Socket errors:(.*)", out)
    return rate, int(bad.group(1)) if bad else 0, errors.group(1).strip() if errors else "", requests


def wrk(port, threads, connections, seconds):
    rate, bad, errors, _ = wrk_full(port, threads, connections, seconds)
    return rate, bad, errors


def php_server_command(root, port):
    return [os.path.join(root, "bin/php"), "-c", os.path.join(root, "lib/php.ini"), "-d",
            f"extension_dir={root}/lib/php", "-S", f"0.0.0.0:{port}", "index.php"]


# ------------------------------------------------------------------ relay

FLOOD_MARKER = b"FLOOD-END\n"
# Per run, so that two runs on one machine do not write the same file.
RELAY_SINKS = ((f"/dev/shm/zarvo-bench-relay-{os.getpid()}.out", "a file on /dev/shm"), (os.devnull, "/dev/null"))
# The flood's lines (bench/flood.c).
FLOOD_LINE_BYTES = 100


def set_fake(root, flood_size=0, stamp_lines=0, burst_seconds=0, stamp_period=20, flood_write=65536):
    """What the stand-ins do when started: nothing at all by default."""
    for name, value in (("flood.size", flood_size), ("stamp.lines", stamp_lines),
                        ("burst.seconds", burst_seconds), ("stamp.period", stamp_period),
                        ("flood.write", flood_write)):
        with open(os.path.join(root, "lib", name), "w") as f:
            f.write(f"{value}\n")


def remove_file(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def pin_prefix(cpu):
    return ["taskset", "-c", str(cpu)] if cpu is not None else []


FALLOC_FL_KEEP_SIZE = 1


def open_sink(out_path, size):
    """The relay's sink, truncated. A file has its pages allocated beforehand
    (its size still 0, so that the watch sees the flood arrive): a tmpfs file
    that allocates and clears each page as a write first reaches it takes
    2 GB/s from whoever writes it, and the rows would measure that instead of
    the relay. With the pages ready the child writes the file itself at about
    twice the rate `cat` relays it."""
    out = open(out_path, "wb")
    if out_path != os.devnull:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]
        if libc.fallocate(out.fileno(), FALLOC_FL_KEEP_SIZE, 0, size + MiB) != 0:
            log(f"{out_path}: no pages allocated beforehand: {os.strerror(ctypes.get_errno())}")
    return out


def relay_direct(root, out_path, size, prefix):
    with open_sink(out_path, size) as out:
        proc = subprocess.Popen(prefix + [os.path.join(root, "bin/php"), "-S"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=out, env={})
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = 0
    start, end = read_times(root)
    check_size(out_path, size)
    return {"MB/s": size / 1e6 / ((end - start) / 1e9), "cpu": usage.ru_utime + usage.ru_stime}


def relay_cat(root, out_path, size, prefix):
    with open_sink(out_path, size) as out:
        child = subprocess.Popen(prefix + [os.path.join(root, "bin/php"), "-S"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env={})
        cat = subprocess.Popen(prefix + ["cat"], stdin=child.stderr, stdout=out)
        child.stderr.close()
        _, _, usage = os.wait4(cat.pid, 0)
        end = time.monotonic_ns()
        cat.returncode = 0
        child.wait()
    start, _ = read_times(root)
    check_size(out_path, size)
    return {"MB/s": size / 1e6 / ((end - start) / 1e9), "cpu": usage.ru_utime + usage.ru_stime}


class ZarvoRelay:
    """The launcher with its three stand-ins, relaying the web server's flood;
    the resting two end when their standard input closes, and so does it."""

    def __init__(self, root, out, workload, prefix, options=()):
        self.launcher = Launcher(root, stdout=out, keep_stdin=True, prefix=prefix, options=options)
        self.proc = self.launcher.proc
        self.workload = workload

    def supervisor_pids(self):
        return [self.proc.pid] + log_writers_of(self.proc.pid)

    def writer_pid(self):
        return self.proc.pid

    def workload_pids(self):
        return [p for p in peers.tree(self.proc.pid) if peers.exe_of(p) in self.workload]

    def finish(self):
        self.launcher.close_stdin()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.launcher.stop()


class PeerRelay(peers.Supervised):
    def finish(self):
        self.stop()


def open_gate(gate, proc, timeout=60):
    """The gate FIFO's write end, once the flood child waits at it."""
    deadline = now() + timeout
    while True:
        try:
            return os.open(gate, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError("the supervisor ended before its child began")
            if now() > deadline:
                raise RuntimeError("the flood child did not start")
            time.sleep(0.001)


def relayed_end(watch, to_null, writer, size, threshold):
    """(time, output length up to the end marker or None) once all the flood
    is at the sink, else None."""
    if to_null:
        written = sink_written(writer) if writer is not None else None
        if written is not None and written >= threshold:
            return time.monotonic_ns(), None
        return None
    length = os.fstat(watch.fileno()).st_size
    if length < size:
        return None
    watch.seek(max(0, length - 4096))
    tail = watch.read()
    found = tail.rfind(FLOOD_MARKER)
    if found < 0:
        return None
    return time.monotonic_ns(), length - len(tail) + found + len(FLOOD_MARKER)


def relay_supervised(start, root, out_path, size, out_ratio, limit):
    """A supervisor relays the flood of its child to out_path. The child waits
    at a gate until the supervisor runs, so that its start-up is not counted
    in its CPU time; a relay that is not over after limit seconds is cut and
    its rate estimated from what the child has written by then."""
    gate = os.path.join(root, "tmp/flood.gate")
    remove_file(gate)
    remove_file(os.path.join(root, "tmp/flood.times"))
    os.mkfifo(gate)
    to_null = out_path == os.devnull
    threshold = size * out_ratio - 65536  # the supervisor's own few messages may go elsewhere
    result = {"cut": False}
    try:
        with open_sink(out_path, size) as out, open(out_path, "rb") as watch:
            subject = start(out)
            try:
                fd = open_gate(gate, subject.proc)
                # The flood meets its supervisor at rest, as a child's flood
                # meets a running installation.
                time.sleep(AT_REST_S)
                writer = subject.writer_pid()
                cpu = peers.CostTracker(subject.supervisor_pids())
                opened = time.monotonic_ns()
                os.close(fd)
                deadline = now() + limit
                end = None
                while end is None:
                    end = relayed_end(watch, to_null, writer, size, threshold)
                    if end is not None:
                        break
                    cpu.sample_now_and_then()
                    if subject.proc.poll() is not None:
                        # Gone with its child (foreman, concurrently): whatever it relayed is out.
                        end = relayed_end(watch, to_null, None, size, threshold)
                        if end is None and to_null and os.path.exists(os.path.join(root, "tmp/flood.times")):
                            end = time.monotonic_ns(), None
                        if end is None:
                            raise RuntimeError("the supervisor ended before it relayed the whole flood")
                        break
                    if now() > deadline:
                        break
                    time.sleep(0.0005)
                cpu.sample()
                result["cpu"] = cpu.cpu_ns() / 1e9
                if end is None:
                    cut_at = time.monotonic_ns()
                    children = subject.workload_pids()
                    written = max((proc_written(p) or 0) for p in children) if children else 0
                    for p in children:
                        os.kill(p, signal.SIGKILL)
                    result.update({"MB/s": written / 1e6 / ((cut_at - opened) / 1e9), "cut": True})
                    if not to_null and written:
                        result["out_ratio"] = os.fstat(watch.fileno()).st_size / written
                    return result
                if end[1] is not None:
                    result["out_ratio"] = end[1] / size
                if isinstance(subject, ZarvoRelay):
                    result["hwm"] = proc_status(subject.proc.pid).get("VmHWM")
            finally:
                subject.finish()
        flood_start, _ = read_times(root)
        result["MB/s"] = size / 1e6 / ((end[0] - flood_start) / 1e9)
        return result
    finally:
        remove_file(gate)
        remove_file(os.path.join(root, "tmp/flood.times"))
        if out_path != os.devnull:
            remove_file(out_path)


def read_times(root):
    with open(os.path.join(root, "tmp/flood.times")) as f:
        start, end, cpu_us, vol, invol = (int(x) for x in f.read().split())
    log(f"  writer: {(end - start) / 1e6:.0f} ms writing, CPU {cpu_us / 1000:.0f} ms, {vol} waits, {invol} preemptions")
    os.unlink(os.path.join(root, "tmp/flood.times"))
    return start, end


def proc_written(pid):
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return 0


def sink_written(pid):
    """What the process wrote (zarvo's log is written by a process of its
    own, which a /dev/null sink's count leaves out)."""
    return proc_written(pid)


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def log_writers_of(launcher):
    """The log's writer processes that the launcher started: named zarvo-log,
    in its process group, started after it (the writer is not its child)."""
    try:
        own = stat_fields(launcher)
    except OSError:
        return []
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or peers.comm_of(entry) != "zarvo-log":
            continue
        try:
            fields = stat_fields(entry)
        except OSError:
            continue
        # Fields from the state on: the process group is the third, the start time the twentieth.
        if fields[2] == own[2] and int(fields[19]) >= int(own[19]):
            found.append(int(entry))
    return found


def check_size(path, size):
    if path == os.devnull:
        return
    actual = os.path.getsize(path)
    if actual != size:
        raise RuntimeError(f"{path}: {actual} bytes, expected {size}")


def rotated(names, rep):
    shift = rep % len(names)
    return names[shift:] + names[:shift]


# `cat` a second time in every round: how far two runs of the same relay
# differ in the same rounds, against which zarvo's ratio is judged.
CAT_AGAIN = "cat, again"


def relay_subjects(args):
    return ["direct", "cat", CAT_AGAIN, "zarvo", ZARVO_LOGGED] + [p.name for p in args.peer_list]


# The launcher again, keeping a log of everything it relays (rotated at the
# default size) on the work directory's disk.
ZARVO_LOGGED = "zarvo --log"


def log_options(args, place):
    """Rotated at the default size; every rotated file kept, so that the
    rows can say how much of the flood the log kept."""
    directory = os.path.join(args.work_dir, place)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    return [f"--log={os.path.join(directory, 'zarvo.log')}", "--log-keep=99"]


def log_lines_kept(options, timeout=30):
    """The lines in the launcher's log and its rotated files, once they have
    stopped growing (the log's writer may still be writing what it holds
    when the launcher has ended)."""
    path = next(o.split("=", 1)[1] for o in options if o.startswith("--log="))
    deadline, sizes = now() + timeout, None
    while now() < deadline:
        current = sorted((name, os.path.getsize(name)) for name in glob.glob(path + "*"))
        if current == sizes:
            break
        sizes = current
        time.sleep(0.5)
    lines = 0
    for name, _ in sizes or []:
        with open(name, "rb") as f:
            lines += f.read().count(b"\n")
    return lines


def relay_once(args, name, out_path, prefix, out_ratios):
    root = args.fake_root
    size = args.relay_mib * MiB
    if name == "direct":
        return relay_direct(root, out_path, size, prefix)
    if name in ("cat", CAT_AGAIN):
        return relay_cat(root, out_path, size, prefix)
    if name in ("zarvo", ZARVO_LOGGED):
        options = log_options(args, "relay-log") if name == ZARVO_LOGGED else []

        def start(out):
            return ZarvoRelay(root, out, args.workload, prefix, options)

        if options:
            result = relay_supervised(start, root, out_path, size, out_ratios.get(name, 1.0), args.relay_limit)
            result["log_kept"] = log_lines_kept(options) / (size / FLOOD_LINE_BYTES)
            return result
    else:
        peer = next(p for p in args.peer_list if p.name == name)

        def start(out):
            return PeerRelay(peer, [os.path.join(root, "bin/php"), "-S"], os.path.join(root, "htdocs"), out,
                             os.path.join(args.work_dir, "peer"), args.workload, prefix)
    return relay_supervised(start, root, out_path, size, out_ratios.get(name, 1.0), args.relay_limit)


def warm_up_sink(args, out_path, prefix):
    """One untimed flood of the child alone. On a machine that has just
    started, the first writes of a few hundred MiB also pay for the first use
    of the memory that the sink's pages (and the pipes') then take: the round
    that came first ran at half its later rate, whichever subject it was."""
    log(f"relay {out_path}{' pinned' if prefix else ''}: warm-up, not counted")
    relay_direct(args.fake_root, out_path, args.relay_mib * MiB, prefix)
    if out_path != os.devnull:
        remove_file(out_path)


def relay_rounds(args, out_path, prefix, out_ratios):
    names = relay_subjects(args)
    results = {name: [] for name in names}
    warm_up_sink(args, out_path, prefix)
    for rep in range(args.rounds):
        for name in rotated(names, rep):
            try:
                r = relay_once(args, name, out_path, prefix, out_ratios)
            except Exception as failure:  # one subject's failure leaves the others' figures
                log(f"relay {out_path} round {rep + 1} {name} failed: {failure!r}")
                continue
            r["round"] = rep
            results[name].append(r)
            if "out_ratio" in r:
                out_ratios[name] = r["out_ratio"]
            log(f"relay {out_path}{' pinned' if prefix else ''} round {rep + 1} {name}: {r['MB/s']:.0f} MB/s, "
                f"cpu {r['cpu']:.3f} s" + (" (cut)" if r.get("cut") else ""))
    return results


def paired_ratios(rs, baseline):
    """The subject's rate over the baseline's in each round that both ran."""
    by_round = {r["round"]: r["MB/s"] for r in baseline}
    return [r["MB/s"] / by_round[r["round"]] for r in rs if r["round"] in by_round]


def relay_rows(args, rows, title, results):
    cat = median([r["MB/s"] for r in results["cat"]]) if results["cat"] else None
    direct = median([r["MB/s"] for r in results["direct"]]) if results["direct"] else None
    rows.append([title, "", "MB/s median", "worst round", "x cat", "worst x cat", "x direct", "relay CPU s", ""])
    labels = {"direct": "child writes the sink itself", "cat": "child | cat", "zarvo": "zarvo"}
    for name, rs in results.items():
        if not rs:
            rows.append([title, labels.get(name, name), "FAILED", "", "", "", "", "", ""])
            continue
        rates = [r["MB/s"] for r in rs]
        mbs, worst = median(rates), min(rates)
        cut = sum(1 for r in rs if r.get("cut"))
        notes = []
        if cut:
            notes.append(f"{cut} of {len(rs)} rounds cut at {args.relay_limit:.0f} s, rate so far")
        pairs = paired_ratios(rs, results["cat"]) if name != "cat" else []
        if name in (CAT_AGAIN, "zarvo") and pairs:
            notes.append(f"paired x cat {fmt(median(pairs), 2)} ({fmt(min(pairs), 2)}-{fmt(max(pairs), 2)})")
        if name in ("zarvo", ZARVO_LOGGED) and rs[0].get("hwm") is not None:
            notes.append(f"HWM {median([r.get('hwm') for r in rs]):.0f} kB")
        if name == ZARVO_LOGGED and results.get("zarvo"):
            notes.append(f"{mbs / median([r['MB/s'] for r in results['zarvo']]):.2f}x zarvo (target >= 0.9)")
        if name == ZARVO_LOGGED and all("log_kept" in r for r in rs):
            notes.append(f"log kept {100 * median([min(r['log_kept'], 1.0) for r in rs]):.0f}% of the lines")
        rows.append([title, labels.get(name, name), fmt_rate(mbs), fmt_rate(worst),
                     fmt(mbs / cat, 2) if cat else "-", fmt(worst / cat, 2) if cat else "-",
                     fmt(mbs / direct, 2) if direct else "-",
                     fmt(median([r["cpu"] for r in rs]), 3), ", ".join(notes)])


# The relay rows come once for each size of the child's write() calls. The
# child writes one stream of 100-byte lines, cut wherever a write ends: 100 B
# is a program that writes each line itself (stderr unbuffered), 4 KiB the
# buffer a C library puts on a pipe, 64 KiB a program that writes big blocks.
# The size decides how many pipe slots (pages) a MiB takes and how often the
# writer finds the pipe full and waits, and so how often the relay is woken
# and how much each of its reads gets. Every row is timed from the child's
# first write to the end marker at the sink; the rounds interleave the
# subjects. `cat` reads through the default 64 KiB pipe and the launcher
# through its enlarged ones. Pinned rows put the child, the relay and its
# sink on one CPU, so that they add up each one's CPU time per MiB instead
# of the scheduler's luck in spreading them over two cores.
RELAY_WRITES = {"100": 100, "4k": 4096, "64k": 65536}


def write_size_label(size):
    return f"{size // 1024} KiB" if size >= 1024 else f"{size} B"


def parse_relay_writes(text):
    sizes = []
    for word in text.split(","):
        word = word.strip().lower()
        if word in RELAY_WRITES:
            sizes.append(RELAY_WRITES[word])
        elif word.isdigit() and 0 < int(word) <= 65536:
            sizes.append(int(word))
        else:
            raise argparse.ArgumentTypeError(f"{word!r}: a write size is 100, 4k, 64k or 1..65536 bytes")
    return sizes


def measure_relay(args, rows):
    root = args.fake_root
    set_port(root, free_port())
    try:
        for write_size in args.relay_writes:
            set_fake(root, flood_size=args.relay_mib * MiB, flood_write=write_size)
            writes = f"in {write_size_label(write_size)} writes"
            out_ratios = {}
            for out_path, place in RELAY_SINKS:
                if out_path == os.devnull and not args.relay_null:
                    continue
                log(f"--- relay {writes} to {place}")
                results = relay_rounds(args, out_path, [], out_ratios)
                relay_rows(args, rows, f"1. relay {args.relay_mib} MiB of text lines {writes} to {place}, "
                                       f"{args.rounds} interleaved rounds", results)
                rows.append([rows[-1][0], "target (zarvo)", "", "", ">= 1.0", ">= 0.8", "", "", ""])
            if args.pin_cpu is not None:
                log(f"--- relay {writes}, pinned")
                # The benchmark watches a supervised relay's sink (and its CPU) every
                # half millisecond; on the pinned core it would take turns with
                # the tree it measures, and only with the supervised ones.
                everywhere = os.sched_getaffinity(0)
                os.sched_setaffinity(0, (everywhere - {args.pin_cpu}) or everywhere)
                try:
                    results = relay_rounds(args, RELAY_SINKS[0][0], pin_prefix(args.pin_cpu), out_ratios)
                finally:
                    os.sched_setaffinity(0, everywhere)
                relay_rows(args, rows, f"1b. relay {args.relay_mib} MiB {writes} to a file on /dev/shm, the whole "
                                       f"tree pinned to CPU {args.pin_cpu} (taskset), {args.rounds} interleaved "
                                       f"rounds", results)
                rows.append([rows[-1][0], "target (zarvo)", "", "", ">= 1.0", ">= 1.0", "", "", ""])
    finally:
        set_fake(root)


# -------------------------------------------------------------------- web


def measure_web(args, rows):
    for root, label in ((args.demo_root, "demo page (database)"), (args.fixed_root, "fixed-text router")):
        if root is None:
            continue
        measure_web_root(args, root, label, rows)


class WebSubject:
    def __init__(self, port, cost_pids, stop):
        self.port, self.cost_pids, self.stop = port, cost_pids, stop


def start_web_subjects(args, root, started):
    """The same PHP server behind zarvo, alone, piped into cat and behind each
    peer; started gets each subject as it comes up, for the caller to stop."""
    htdocs = os.path.join(root, "htdocs")
    port = free_port()
    set_port(root, port)
    launcher = Launcher(root, stdout=subprocess.DEVNULL)
    started["zarvo"] = WebSubject(port, lambda: [launcher.proc.pid], launcher.stop)
    wait_http(port, timeout=90)

    port = free_port()
    direct = subprocess.Popen(php_server_command(root, port), cwd=htdocs, env={},
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started["direct"] = WebSubject(port, lambda: [], lambda: end_process(direct))

    port = free_port()
    piped = subprocess.Popen(php_server_command(root, port), cwd=htdocs, env={},
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    cat = subprocess.Popen(["cat"], stdin=piped.stderr, stdout=subprocess.DEVNULL)
    piped.stderr.close()
    started["cat"] = WebSubject(port, lambda: [cat.pid], lambda: (end_process(piped), end_process(cat)))

    for peer in args.peer_list:
        port = free_port()
        try:
            sup = peers.Supervised(peer, php_server_command(root, port), htdocs, args.devnull,
                                   os.path.join(args.work_dir, "web-" + peer.name.split()[0]), args.workload)
        except Exception as failure:
            log(f"web: {peer.name} did not start: {failure!r}")
            continue
        started[peer.name] = WebSubject(port, sup.supervisor_pids, sup.stop)
    for name, subject in list(started.items()):
        try:
            wait_http(subject.port, timeout=30)
        except RuntimeError:
            log(f"web: nothing answers behind {name}; left out")
            subject.stop()
            del started[name]


def end_process(proc):
    if proc.poll() is None:
        proc.terminate()
    proc.wait()


def measure_web_root(args, root, label, rows):
    subjects = {}
    try:
        start_web_subjects(args, root, subjects)
        names = list(subjects)
        for name in names:  # warm-up
            wrk(subjects[name].port, args.wrk_threads, args.wrk_connections, 1)
        rates = {name: [] for name in names}
        per_request = {name: [] for name in names}
        for rep in range(args.rounds):
            for name in rotated(names, rep):
                subject = subjects[name]
                pids = subject.cost_pids()
                cpu = peers.CostTracker(pids)
                rate, bad, errors, requests = wrk_full(subject.port, args.wrk_threads, args.wrk_connections,
                                                       args.wrk_seconds)
                cpu.sample()
                rates[name].append(rate)
                if pids and requests:
                    per_request[name].append(cpu.cpu_ns() / 1000 / requests)
                log(f"web {label} round {rep + 1} {name}: {rate:.0f} req/s"
                    + (f", {per_request[name][-1]:.1f} us CPU/request" if pids and requests else "")
                    + (f", {bad} non-2xx" if bad else "") + (f", socket errors {errors}" if errors else ""))
        zarvo_status = proc_status(subjects["zarvo"].cost_pids()[0])
    finally:
        for subject in subjects.values():
            subject.stop()
    alone = median(rates["direct"])
    title = (f"2. web server, wrk -t{args.wrk_threads} -c{args.wrk_connections} -d{args.wrk_seconds}s: {label}, "
             f"{args.rounds} interleaved rounds")
    rows.append([title, "", "req/s median", "worst round", "x alone", "worst x alone", "supervisor CPU/request", ""])
    labels = {"zarvo": "behind zarvo", "direct": "PHP server alone, stderr to /dev/null",
              "cat": "PHP server, stderr | cat"}
    for name in names:
        rate, worst = median(rates[name]), min(rates[name])
        cpu = median(per_request[name])
        rows.append([title, labels.get(name, "behind " + name), fmt(rate, 0), fmt(worst, 0), fmt(rate / alone, 3),
                     fmt(worst / alone, 3), fmt(cpu, 1) + " us" if cpu is not None else "-",
                     f"zarvo HWM {zarvo_status.get('VmHWM')} kB" if name == "zarvo" else ""])
    rows.append([title, "target (zarvo)", "", "", ">= 0.97", "", "" if "demo" in label else "<= cat's", ""])


# ------------------------------------------------------------------- idle


def idle_sample(pids):
    sample = peers.cost(pids)
    sample["t"] = now()
    ticks = 0
    for pid in pids:
        try:
            ticks += proc_cpu(pid)[1]
        except OSError:
            pass
    sample["ticks_ns"] = ticks
    return sample


def measure_idle(args, rows):
    """All subjects rest at the same time: sleeping processes do not disturb
    each other, and the run takes the measure's length only once."""
    subjects = []  # (label, the processes whose cost counts)
    fake = args.fake_root
    set_fake(fake)
    set_port(fake, free_port())
    launcher_fake = Launcher(fake, keep_stdin=True)
    subjects.append(("zarvo, three resting stand-in children", [launcher_fake.proc.pid]))
    # A copy of the stand-in installation: one launcher per installation.
    logged_fake = os.path.join(args.work_dir, "idle-logged")
    shutil.rmtree(logged_fake, ignore_errors=True)
    shutil.copytree(fake, logged_fake, symlinks=True)
    set_port(logged_fake, free_port())
    launcher_logged = Launcher(logged_fake, keep_stdin=True, options=log_options(args, "idle-log"))
    subjects.append(("zarvo --log, three resting stand-in children", [launcher_logged.proc.pid]))
    launcher_real = None
    if args.fixed_root is not None:
        port = free_port()
        set_port(args.fixed_root, port)
        launcher_real = Launcher(args.fixed_root)
    passloop = subprocess.Popen([args.passloop])
    subjects.append(("reference: a loop that sleeps 250 ms at a time", [passloop.pid]))
    supervised = []
    try:
        for peer in args.peer_list:
            try:
                sup = peers.Supervised(peer, [os.path.join(fake, "bin/php"), "-S"], os.path.join(fake, "htdocs"),
                                       args.devnull, os.path.join(args.work_dir, "idle-" + peer.name.split()[0]),
                                       args.workload)
                supervised.append(sup)
                sup.wait_workload()
            except Exception as failure:
                log(f"idle: {peer.name} left out: {failure!r}")
                continue
            subjects.append((f"{peer.name}, one resting stand-in child", sup))
        launcher_fake.wait_for(b"Possible IPv6 URLs:")
        launcher_logged.wait_for(b"Possible IPv6 URLs:")
        if launcher_real is not None:
            wait_http(port, timeout=90)
            subjects.insert(1, ("zarvo, MariaDB + PHP event system + PHP server at rest", [launcher_real.proc.pid]))
        time.sleep(2)  # let the start-up settle
        # The log's writer is a process of its own beside the launcher.
        subjects = [(label, who + log_writers_of(who[0]) if who == [launcher_logged.proc.pid] else who)
                    if isinstance(who, list) else (label, who.supervisor_pids()) for label, who in subjects]
        segments = 3
        samples = {label: [idle_sample(pids)] for label, pids in subjects}
        for _ in range(segments):
            time.sleep(args.idle_seconds / segments)
            for label, pids in subjects:
                samples[label].append(idle_sample(pids))
        hwm = {label: proc_status(pids[0]).get("VmHWM") for label, pids in subjects if len(pids) == 1}
    finally:
        launcher_fake.stop()
        launcher_logged.stop()
        if launcher_real is not None:
            launcher_real.stop()
        passloop.kill()
        passloop.wait()
        for sup in supervised:
            sup.stop()
    title = f"3. idle, {args.idle_seconds} s (3 windows), per 30 s; peers: summed over the supervisor's processes"
    rows.append([title, "", "CPU ms (schedstat)", "utime+stime ms", "ctx switches/s", "VmRSS kB", "processes"])
    for label, pids in subjects:
        s = samples[label]
        cpu, ticks, switches = [], [], []
        for a, b in zip(s, s[1:]):
            span = b["t"] - a["t"]
            cpu.append((b["cpu_ns"] - a["cpu_ns"]) / 1e6 * 30 / span)
            ticks.append((b["ticks_ns"] - a["ticks_ns"]) / 1e6 * 30 / span)
            switches.append((b["switches"] - a["switches"]) / span)
        rss = f"{s[-1]['rss_kb']}" + (f" (HWM {hwm[label]})" if hwm.get(label) else "")
        rows.append([title, label, fmt(median(cpu), 3), fmt(median(ticks), 0), fmt(median(switches), 2), rss,
                     str(len(pids))])
    rows.append([title, "target (zarvo)", "<= ~1.2", "", "0", "<= 2048", ""])


# ------------------------------------------------------------------- stop


def stop_zarvo_once(root):
    set_port(root, free_port())
    launcher = Launcher(root, keep_stdin=True)
    launcher.wait_for(b"Possible IPv6 URLs:")
    time.sleep(0.3)  # into the sleep between passes
    children = proc_children(launcher.proc.pid)
    t0 = now()
    os.kill(launcher.proc.pid, signal.SIGTERM)
    os.waitpid(launcher.proc.pid, 0)
    t1 = now()
    launcher.proc.returncode = 0
    for pid in children:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
    t2 = now()
    launcher.close_stdin()
    launcher.reader.join(5)
    return (t1 - t0) * 1000, (t2 - t0) * 1000


def stop_peer_once(args, peer):
    fake = args.fake_root
    sup = peers.Supervised(peer, [os.path.join(fake, "bin/php"), "-S"], os.path.join(fake, "htdocs"), args.devnull,
                           os.path.join(args.work_dir, "stop-" + peer.name.split()[0]), args.workload)
    try:
        sup.wait_workload()
        time.sleep(0.3)
        others = [p for p in sup.pids() if p != sup.proc.pid]
        t0 = now()
        os.kill(sup.proc.pid, signal.SIGTERM)
        os.waitpid(sup.proc.pid, 0)
        t1 = now()
        sup.proc.returncode = 0
        # Orphans come to us (a subreaper) or to their own supervisor's parent.
        ended = wait_ended(others, 30)
        t2 = now()
    finally:
        sup.stop()
    return (t1 - t0) * 1000, (t2 - t0) * 1000 if ended else None


def measure_stop(args, rows):
    root = args.fake_root
    set_fake(root)
    become_subreaper()
    results = {"zarvo": ([], [])}
    for peer in args.peer_list:
        results[peer.name] = ([], [])
    names = list(results)
    for run in range(args.stop_runs):
        for name in rotated(names, run):
            if name != "zarvo" and run >= args.peer_stop_runs:
                continue
            try:
                if name == "zarvo":
                    exit_ms, end_ms = stop_zarvo_once(root)
                else:
                    exit_ms, end_ms = stop_peer_once(args, next(p for p in args.peer_list if p.name == name))
            except Exception as failure:
                log(f"stop {name} run {run + 1} failed: {failure!r}")
                continue
            results[name][0].append(exit_ms)
            results[name][1].append(end_ms)
    for name, (exits, _) in results.items():
        log(f"stop latencies of {name} (ms): " + " ".join(f"{x:.2f}" for x in exits))
    title = (f"4. stop, SIGTERM to exit, stand-ins that end at once, median of {args.stop_runs} "
             f"(peers: {args.peer_stop_runs}, one child)")
    rows.append([title, "", "exit ms median", "min", "max", "and all its children ended, ms"])
    for name, (exits, ends) in results.items():
        if not exits:
            rows.append([title, name, "FAILED", "", "", ""])
            continue
        label = "zarvo (three children)" if name == "zarvo" else name
        rows.append([title, label, fmt(median(exits), 2), fmt(min(exits), 2), fmt(max(exits), 2),
                     fmt(median(ends), 2)])
    rows.append([title, "target (zarvo)", "<= 2", "", "", ""])
    if args.demo_root is not None:
        measure_stop_demo(args, rows)


def measure_stop_demo(args, rows):
    """SIGTERM to the launcher of the demo installation until it exits, which
    it does once MariaDB has shut down; the shutdown must be a clean one."""
    root = args.demo_root
    exits, ends, clean = [], [], 0
    for run in range(args.stop_demo_runs):
        port = free_port()
        set_port(root, port)
        launcher = Launcher(root, stdout=subprocess.DEVNULL)
        children = []
        try:
            wait_http(port, timeout=90)
            time.sleep(0.3)  # into the sleep between passes
            children = proc_children(launcher.proc.pid)
            offset = db_log_size(root)
            t0 = now()
            os.kill(launcher.proc.pid, signal.SIGTERM)
            launcher.proc.wait(120)
            t1 = now()
            if not wait_ended(children, 120):
                raise RuntimeError("the demo's children did not end within 120 s of the SIGTERM")
            t2 = now()
            shut_down = "Shutdown complete" in db_log_since(root, offset)
        finally:
            end_demo(launcher, children)
        clean += shut_down
        exits.append((t1 - t0) * 1000)
        ends.append((t2 - t0) * 1000)
        log(f"stop demo {run + 1}: exit {exits[-1]:.0f} ms, children ended {ends[-1]:.0f} ms, "
            f"clean shutdown {'yes' if shut_down else 'NO'}")
    title = f"4b. stop, SIGTERM to exit, demo installation (MariaDB, PHP), median of {args.stop_demo_runs}"
    rows.append([title, "zarvo exits", fmt(median(exits), 0) + " ms",
                 f"min {min(exits):.0f}, max {max(exits):.0f} ms", ""])
    rows.append([title, "... and its three children have ended", fmt(median(ends), 0) + " ms", "", ""])
    rows.append([title, "clean shutdowns in tmp/db.log", f"{clean} of {len(exits)}", "", ""])
    rows.append([title, "target", "exit after the children, every shutdown clean", "", ""])


# ------------------------------------------------------------------ stall


STALL_PREFILL_REQUESTS = 15000  # about 100 bytes of web server log each
STALL_PREFILL_STEP_S = 5
STALL_PREFILL_LIMIT_S = 60


def stall_run(args, root, console):
    """One start of the demo with its console reading (cat) or never reading
    (a pipe nobody takes from); wrk once warm. Returns (req/s, launcher's
    /proc status at the end of the load, wrk's complaints)."""
    port = free_port()
    set_port(root, port)
    read_end, write_end = os.pipe()
    drain = None
    if console == "reading":
        drain = subprocess.Popen(["cat"], stdin=read_end, stdout=subprocess.DEVNULL)
        os.close(read_end)
        read_end = None
    launcher = Launcher(root, stdout=write_end)
    os.close(write_end)
    children = []
    try:
        wait_http(port, timeout=90)
        children = proc_children(launcher.proc.pid)
        # Warm, and until the web server has logged more than a launcher that
        # blocked on its console could hold (the web server's 1 MiB pipe and
        # its own buffers): the measured run then meets the stall, if any.
        began, served = now(), 0.0
        while served < STALL_PREFILL_REQUESTS and now() - began < STALL_PREFILL_LIMIT_S:
            rate, _, _ = wrk(port, args.wrk_threads, args.wrk_connections, STALL_PREFILL_STEP_S)
            served += rate * STALL_PREFILL_STEP_S
        rate, bad, errors = wrk(port, args.wrk_threads, args.wrk_connections, args.wrk_seconds)
        status = proc_status(launcher.proc.pid)
    finally:
        end_demo(launcher, children)  # the console still unread
        if read_end is not None:
            os.close(read_end)
        if drain is not None:
            drain.wait()
    complaints = (f"{bad} non-2xx " if bad else "") + (f"socket errors {errors}" if errors else "")
    return rate, status, complaints


def measure_stall(args, rows):
    root = args.demo_root
    order = ["reading", "stalled"]
    rates = {name: [] for name in order}
    memory = {name: [] for name in order}
    for rep in range(args.reps):
        for name in order[rep % 2:] + order[:rep % 2]:
            rate, status, complaints = stall_run(args, root, name)
            rates[name].append(rate)
            memory[name].append((status.get("VmRSS"), status.get("VmHWM")))
            log(f"stall rep {rep + 1} console {name}: {rate:.0f} req/s, VmRSS {status.get('VmRSS')} kB, "
                f"VmHWM {status.get('VmHWM')} kB" + (f", {complaints}" if complaints else ""))
    reading = median(rates["reading"])
    title = (f"6. stalled console, demo page, wrk -t{args.wrk_threads} -c{args.wrk_connections} "
             f"-d{args.wrk_seconds}s, median of {args.reps}")
    for name, label in (("reading", "console reads (| cat)"), ("stalled", "console never reads")):
        rate = median(rates[name])
        rows.append([title, label, fmt(rate, 0) + " req/s",
                     fmt(rate / reading, 3) + " x reading" if reading else "-",
                     f"zarvo VmRSS {fmt(median([m[0] for m in memory[name]]), 0)} kB, "
                     f"VmHWM {fmt(median([m[1] for m in memory[name]]), 0)} kB"])
    rows.append([title, "target", ">= 0.9 x reading", "", ""])


# ---------------------------------------------------------------- restart


def measure_restart(args, rows):
    root = args.fixed_root
    port = free_port()
    set_port(root, port)
    fifo = os.path.join(root, "tmp/bench-restart.fifo")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    launcher = Launcher(root)
    phases = {k: [] for k in ("byte to restart seen", "children ended", "re-execution to database start",
                              "database start to ready", "fixed pauses", "web server spawn to answer",
                              "total", "total less the fixed pauses")}
    try:
        body = wait_http(port, timeout=90)
        offset = launcher.wait_for(b"Started WebServer...")
        for run in range(args.restart_runs):
            fd = None
            deadline = now() + 30
            while fd is None:
                try:
                    fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                except OSError:
                    if now() > deadline:
                        raise
                    time.sleep(0.002)
            # Our own requests above made the web server log; the pass that
            # relays that is over before the byte comes, as at rest.
            time.sleep(0.6)
            t0 = now()
            os.write(fd, b"r")
            os.close(fd)
            body = wait_http(port, timeout=120, differs_from=body, step=0.001)
            t1 = now()
            at = {}
            pos = offset
            for key, text in (("seen", b"Eventsystem signaled restart"), ("ended", b"All processes terminated."),
                              ("mysql", b"Starting MySQL..."), ("es", b"Starting EventSystem..."),
                              ("ws", b"Starting WebServer..."), ("wsd", b"Started WebServer...")):
                pos = launcher.wait_for(text, pos)
                at[key] = launcher.arrival_of(pos)
            offset = pos
            ready = at["es"] - 2.5
            phases["byte to restart seen"].append(at["seen"] - t0)
            phases["children ended"].append(at["ended"] - at["seen"])
            phases["re-execution to database start"].append(at["mysql"] - at["ended"])
            phases["database start to ready"].append(ready - at["mysql"])
            phases["fixed pauses"].append(at["ws"] - ready)
            phases["web server spawn to answer"].append(t1 - at["ws"])
            phases["total"].append(t1 - t0)
            phases["total less the fixed pauses"].append(t1 - t0 - FIXED_PAUSES_S)
            log(f"restart {run + 1}: {t1 - t0:.3f} s")
    finally:
        launcher.stop()
    title = f"5. restart, byte to answer, median of {args.restart_runs} (MariaDB, PHP)"
    for key, values in phases.items():
        rows.append([title, key, fmt(median(values) * 1000, 1) + " ms", "", ""])


# ---------------------------------------------------------------- latency


# One per run: a shared machine may run two benchmarks at once.
LATENCY_OUT = f"/dev/shm/zarvo-bench-latency-{os.getpid()}.txt"
CONSOLE_STILL_S = 1.0  # a peer has relayed all it will once its console end has read nothing for this long
CONSOLE_STILL_LIMIT_S = 30


def wait_file(path, timeout, gone=None):
    """Waits for path to exist; gone() true means it never will."""
    deadline = now() + timeout
    while not os.path.exists(path):
        if gone is not None and gone():
            raise RuntimeError(f"the supervisor ended before its child wrote {os.path.basename(path)}")
        if now() > deadline:
            raise RuntimeError(f"no {path} within {timeout:.0f} s")
        time.sleep(0.02)


def proc_read(pid):
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return 0


def wait_console_still(reader):
    """Waits until the console end has read nothing for a while. zarvo and
    cat relay what they hold before they end; a peer is ended with SIGTERM,
    and what it still held then would be lost."""
    deadline = now() + CONSOLE_STILL_LIMIT_S
    last, since = proc_read(reader.pid), now()
    while now() < deadline and now() - since < CONSOLE_STILL_S:
        time.sleep(0.05)
        seen = proc_read(reader.pid)
        if seen != last:
            last, since = seen, now()


def latency_delays(root, burst):
    """The stamps' delays in ms, those written while the burst ran when
    there was one."""
    window = None
    if burst:
        with open(os.path.join(root, "tmp/burst.times")) as f:
            window = [int(x) for x in f.read().split()]
    delays = []
    with open(LATENCY_OUT) as f:
        for line in f:
            stamp, delay = (int(x) for x in line.split())
            if window is None or window[0] <= stamp <= window[1]:
                delays.append(delay / 1e6)
    return delays


def latency_children(root):
    """The two stand-ins, by the names a peer gives them: the event system
    (which floods when asked) and the web server (which writes the stamps)."""
    php = os.path.join(root, "bin/php")
    return [("events", [php, "index.php", "-b"]), ("web", [php, "-S"])]


class PeerDidNotStart(RuntimeError):
    pass


def start_latency_peer(args, peer, console_w):
    """Both stand-ins under the peer, their standard error to its output:
    each a program of its own where the peer can, else one shell that starts
    both."""
    children = latency_children(args.fake_root)
    htdocs = os.path.join(args.fake_root, "htdocs")
    workdir = os.path.join(args.work_dir, "latency-" + peer.name.split()[0])
    if peers.runs_side_by_side(peer):
        supervised, argv = peers.SideBySide(peer, children), []
    else:
        supervised, argv = peer, peers.shell_starting_all(children)
    try:
        return peers.Supervised(supervised, argv, htdocs, console_w, workdir, args.workload)
    except Exception as failure:
        raise PeerDidNotStart(f"did not start: {failure}") from failure


def latency_run(args, subject, lines, burst, period):
    """One run: the web server stand-in writes a stamped line every period
    ms, the event system stand-in floods meanwhile when burst > 0; stampread
    reads the console end. subject is "zarvo", "cat" or a peer."""
    root = args.fake_root
    set_fake(root, stamp_lines=lines, burst_seconds=burst, stamp_period=period)
    for name in ("stamps.done", "burst.times"):
        remove_file(os.path.join(root, "tmp", name))
    remove_file(LATENCY_OUT)
    console_r, console_w = os.pipe()
    reader = subprocess.Popen([args.stampread, LATENCY_OUT], stdin=console_r, stdout=subprocess.DEVNULL)
    os.close(console_r)
    started = []
    gone = None
    try:
        if subject == "zarvo":
            set_port(root, free_port())
            launcher = Launcher(root, stdout=console_w, keep_stdin=True)
            started.append(launcher)
        elif subject == "cat":
            stdin_r, stdin_w = os.pipe()
            relay_r, relay_w = os.pipe()
            cat = subprocess.Popen(["cat"], stdin=relay_r, stdout=console_w)
            for _, argv in latency_children(root):
                started.append(subprocess.Popen(argv, cwd=os.path.join(root, "htdocs"), env={}, stdin=stdin_r,
                                                stdout=subprocess.DEVNULL, stderr=relay_w))
            started.append(cat)
            for fd in (stdin_r, relay_r, relay_w):
                os.close(fd)
        else:
            supervised = start_latency_peer(args, subject, console_w)
            started.append(supervised)

            def gone():
                return supervised.proc.poll() is not None
        os.close(console_w)
        console_w = None
        wait_file(os.path.join(root, "tmp/stamps.done"), 60 + lines * period / 1000, gone)
        if burst:
            wait_file(os.path.join(root, "tmp/burst.times"), 60 + burst, gone)
        if gone is not None:
            wait_console_still(reader)
    finally:
        if console_w is not None:
            os.close(console_w)
        if subject == "zarvo":
            for launcher in started:
                launcher.close_stdin()
                try:
                    launcher.proc.wait(30)
                except subprocess.TimeoutExpired:
                    launcher.stop()
        elif subject == "cat":
            if started:
                os.close(stdin_w)  # the stand-ins end, then cat
            for proc in started:
                try:
                    proc.wait(30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        else:
            for supervised in started:
                supervised.stop()
        try:
            reader.wait(30)
        except subprocess.TimeoutExpired:
            reader.kill()
            reader.wait()
        set_fake(root)
    try:
        return latency_delays(root, burst)
    finally:
        remove_file(LATENCY_OUT)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


# A quiet child writes a line after a silence longer than zarvo's 250 ms
# between passes; a chatty one writes more often than passes come, and its
# lines wait for the next pass.
QUIET_PERIOD_MS = 300
CHATTY_PERIOD_MS = 20


def latency_subject_name(subject):
    return subject if isinstance(subject, str) else subject.name


def latency_label(subject, case):
    name = latency_subject_name(subject)
    return ("child | cat" if name == "cat" else name) + ", " + case


def latency_note(subject):
    if isinstance(subject, str) or peers.runs_side_by_side(subject):
        return ""
    return "runs one command: a shell that starts both stand-ins"


def measure_latency(args, rows):
    def burst_for(lines, period):  # covers the web server's later start and its stamps
        return int(0.5 + lines * period / 1000 + 2.5)

    cases = (("quiet", args.quiet_lines, 0, QUIET_PERIOD_MS),
             ("quiet, during a flood", args.flood_lines, burst_for(args.flood_lines, QUIET_PERIOD_MS),
              QUIET_PERIOD_MS),
             ("chatty", args.chatty_lines, 0, CHATTY_PERIOD_MS))
    subjects = ["zarvo", "cat"] + list(args.peer_list)
    results = {(latency_subject_name(s), c[0]): [] for c in cases for s in subjects}
    # A peer's round that fails counts as failed in its row; a peer that does
    # not start is left out of every case.
    left_out = {}  # peer: why
    failed = {}  # (peer, case): [why, in how many rounds]
    for rep in range(args.rounds):
        for case, lines, seconds, period in cases:
            for subject in rotated(subjects, rep):
                name = latency_subject_name(subject)
                if name in left_out:
                    continue
                if isinstance(subject, str):
                    delays = latency_run(args, subject, lines, seconds, period)
                else:
                    try:
                        delays = latency_run(args, subject, lines, seconds, period)
                    except PeerDidNotStart as failure:
                        log(f"latency: {name} left out, it {failure}")
                        left_out[name] = str(failure)
                        continue
                    except Exception as failure:  # the others' figures still count
                        log(f"latency {name} {case} round {rep + 1} failed: {failure!r}")
                        failed.setdefault((name, case), [str(failure), 0])[1] += 1
                        continue
                if not delays:
                    log(f"latency {name} {case} round {rep + 1}: no stamps")
                    continue
                p50, p99 = percentile(delays, 0.5), percentile(delays, 0.99)
                results[(name, case)].append((p50, p99, max(delays), len(delays)))
                log(f"latency {name} {case} round {rep + 1}: p50 {p50:.3f} ms, p99 {p99:.3f} ms, "
                    f"max {max(delays):.3f} ms, {len(delays)} stamps")
    title = (f"7. latency from a child's write to the console, {args.rounds} rounds: quiet, a line every "
             f"{QUIET_PERIOD_MS} ms ({args.quiet_lines}; {args.flood_lines} during another child's flood); "
             f"chatty, a line every {CHATTY_PERIOD_MS} ms ({args.chatty_lines})")
    rows.append([title, "", "p50 ms median", "p99 ms median", "worst p99", "max", "stamps per round", ""])
    for case, _, _, _ in cases:
        for subject in subjects:
            name = latency_subject_name(subject)
            rs = results[(name, case)]
            label = latency_label(subject, case)
            if name in left_out:
                rows.append([title, label, "-", "-", "-", "-", "-", "left out: " + left_out[name]])
                continue
            notes = [latency_note(subject)] if latency_note(subject) else []
            if (name, case) in failed:
                why, times = failed[(name, case)]
                notes.append(f"{times} of {args.rounds} rounds failed: {why}")
            if not rs:
                figures = ["-"] * 5 if (name, case) in failed else ["FAILED", "", "", "", ""]
                rows.append([title, label] + figures + [", ".join(notes)])
                continue
            rows.append([title, label, fmt(median([r[0] for r in rs]), 3), fmt(median([r[1] for r in rs]), 3),
                         fmt(max(r[1] for r in rs), 3), fmt(max(r[2] for r in rs), 3),
                         fmt(median([r[3] for r in rs]), 0), ", ".join(notes)])
    rows.append([title, "target (zarvo, every row)", "<= 2", "<= 5", "", "", "", ""])


# ------------------------------------------------------------------- main


def print_table(rows, out):
    """One table per title, its columns as wide as their widest cell."""
    groups = {}
    for r in rows:
        groups.setdefault(r[0], []).append([str(c) for c in r[1:]])
    for title, group in groups.items():
        out.write(f"\n{title}\n")
        columns = max(len(r) for r in group)
        widths = [max((len(r[i]) for r in group if i < len(r)), default=0) for i in range(columns)]
        for r in group:
            out.write("  " + "  ".join(c.ljust(widths[i]) for i, c in enumerate(r)).rstrip() + "\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--fake-root", required=True)
    p.add_argument("--demo-root")
    p.add_argument("--fixed-root")
    p.add_argument("--passloop", required=True)
    p.add_argument("--stampread", required=True)
    p.add_argument("--work-dir", required=True, help="scratch space for the peers' configurations")
    p.add_argument("--node-dir", help="the npm prefix that holds concurrently")
    p.add_argument("--quick", action="store_true")
    p.add_argument("--only", default="relay,web,idle,stop,restart,stall,latency")
    p.add_argument("--reps", type=int)
    p.add_argument("--peers", action="store_true",
                   help="measure supervisord, s6, tini, foreman and concurrently beside the launcher")
    p.add_argument("--pin", type=int, metavar="CPU", dest="pin_cpu",
                   help="the CPU for the pinned relay rows (default: the last one this process may use)")
    p.add_argument("--no-pin", action="store_true", help="leave the pinned relay rows out")
    p.add_argument("--results")
    p.add_argument("--relay-writes", type=parse_relay_writes, default=[100, 4096, 65536], metavar="SIZES",
                   help="the sizes of the child's writes in the relay rows, comma-separated: 100, 4k, 64k or "
                        "bytes up to 65536 (default: 100,4k,64k)")
    p.add_argument("--relay-null", action=argparse.BooleanOptionalAction, default=True,
                   help="also relay into /dev/null (default: yes)")
    p.add_argument("--relay-mib", type=int, default=256,
                   help="size of the relayed flood; short floods measure how soon the scheduler spreads the "
                        "launcher and its child over two cores as much as the relay itself")
    args = p.parse_args()
    # An interrupted run leaves no flood in memory: /dev/shm keeps its files.
    atexit.register(remove_file, RELAY_SINKS[0][0])
    atexit.register(remove_file, LATENCY_OUT)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    args.rounds = args.reps or (3 if args.quick else 5)  # relay, web, latency: interleaved rounds
    args.reps = args.reps or 3  # stall, stop on the demo: each a long run
    args.wrk_threads, args.wrk_connections = 2, 16
    args.wrk_seconds = 3 if args.quick else 10
    args.idle_seconds = 30 if args.quick else 60
    args.stop_runs = 20
    args.peer_stop_runs = 5 if args.quick else 10
    args.stop_demo_runs = args.reps
    args.restart_runs = 3 if args.quick else 5
    args.relay_limit = 5 if args.quick else 10
    args.quiet_lines = 30 if args.quick else 60
    args.flood_lines = 20 if args.quick else 40
    args.chatty_lines = 100 if args.quick else 300
    if args.no_pin:
        args.pin_cpu = None
    elif args.pin_cpu is None:
        args.pin_cpu = max(os.sched_getaffinity(0))
    args.peer_list = []
    if args.peers:
        for peer in peers.all_peers(args.node_dir):
            gone = peer.missing()
            if gone:
                log(f"peers: {peer.name} left out, not installed: {' '.join(gone)}")
            else:
                args.peer_list.append(peer)
    args.devnull = open(os.devnull, "wb")
    args.workload = {os.path.realpath(path) for path in (
        os.path.join(args.fake_root, "bin/php"), os.path.join(args.fake_root, "bin/mysqld"),
        shutil.which("php") or "/usr/bin/php",
        os.path.join(args.demo_root or args.fake_root, "bin/mysqld"))}
    rows = []
    wanted = args.only.split(",")
    for name, fn in (("relay", measure_relay), ("web", measure_web), ("idle", measure_idle),
                     ("stop", measure_stop), ("restart", measure_restart), ("stall", measure_stall),
                     ("latency", measure_latency)):
        if name not in wanted:
            continue
        if (name == "restart" and args.fixed_root is None) or (name == "stall" and args.demo_root is None):
            log(f"{name}: skipped (no installation)")
            continue
        log(f"--- {name}")
        began = now()
        try:
            fn(args, rows)
        except Exception as failure:  # the other measures still count
            log(f"{name} failed: {failure!r}")
            rows.append([name, "FAILED", repr(failure)[:100]])
        log(f"--- {name}: {now() - began:.0f} s")
    print_table(rows, sys.stdout)
    if args.results:
        with open(args.results, "w") as f:
            print_table(rows, f)


if __name__ == "__main__":
    main()
