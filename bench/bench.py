#!/usr/bin/env python3
"""The launcher's benchmarks; bench/run prepares everything and calls this.

Measures (each interleaved with its baselines, medians over the repetitions):
  relay    a child writes text lines to its standard error, relayed by the
           launcher into a file on /dev/shm; baselines: the child writing to
           the file itself, and the same bytes through `cat`.
  web      wrk against the launcher's web server, the same PHP server started
           directly (standard error to /dev/null) and piped into `cat`; for
           the demo page and for a router answering a fixed text.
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
"""

import argparse
import ctypes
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

MiB = 1024 * 1024
FIXED_PAUSES_S = 2.5 + 0.5  # after the database is ready; after the event system starts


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

    def __init__(self, root, stdout=None, keep_stdin=False):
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
        self.proc = subprocess.Popen([os.path.join(root, "bin/zarvo")], cwd=root,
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


def wrk(port, threads, connections, seconds):
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s",
                          f"http://127.0.0.1:{port}/"], capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses:\s*(\d+)", out)
    errors = re.search(r"Socket errors:(.*)", out)
    return rate, int(bad.group(1)) if bad else 0, errors.group(1).strip() if errors else ""


def php_server_command(root, port):
    return [os.path.join(root, "bin/php"), "-c", os.path.join(root, "lib/php.ini"), "-d",
            f"extension_dir={root}/lib/php", "-S", f"0.0.0.0:{port}", "index.php"]


# ------------------------------------------------------------------ relay


def relay_direct(root, out_path, size):
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([os.path.join(root, "bin/php"), "-S"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=out, env={})
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = 0
    start, end = read_times(root)
    check_size(out_path, size)
    return {"MB/s": size / 1e6 / ((end - start) / 1e9), "cpu": usage.ru_utime + usage.ru_stime}


def relay_cat(root, out_path, size):
    with open(out_path, "wb") as out:
        child = subprocess.Popen([os.path.join(root, "bin/php"), "-S"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env={})
        cat = subprocess.Popen(["cat"], stdin=child.stderr, stdout=out)
        child.stderr.close()
        _, _, usage = os.wait4(cat.pid, 0)
        end = time.monotonic_ns()
        cat.returncode = 0
        child.wait()
    start, _ = read_times(root)
    check_size(out_path, size)
    return {"MB/s": size / 1e6 / ((end - start) / 1e9), "cpu": usage.ru_utime + usage.ru_stime}


def relay_launcher(root, out_path, size):
    marker = b"FLOOD-END\n"
    with open(out_path, "wb") as out:
        launcher = Launcher(root, stdout=out, keep_stdin=True)
        deadline = now() + 300
        end = None
        with open(out_path, "rb") as watch:
            while now() < deadline:
                if out_path == os.devnull:
                    # Everything written: the relayed bytes and a few messages.
                    if proc_written(launcher.proc.pid) >= size:
                        end = time.monotonic_ns()
                        break
                else:
                    length = os.fstat(watch.fileno()).st_size
                    if length >= size:
                        watch.seek(max(0, length - 4096))
                        if marker in watch.read():
                            end = time.monotonic_ns()
                            break
                if launcher.proc.poll() is not None:
                    break
                time.sleep(0.0005)
        cpu_ns, ticks_ns = proc_cpu(launcher.proc.pid)
        status = proc_status(launcher.proc.pid)
        launcher.close_stdin()  # the resting children end; so does the launcher
        try:
            launcher.proc.wait(30)
        except subprocess.TimeoutExpired:
            launcher.stop()
    if end is None:
        raise RuntimeError("the launcher did not relay the whole flood")
    start, _ = read_times(root)
    headers = relayed = None
    if out_path != os.devnull:
        with open(out_path, "rb") as f:
            data = f.read()
        headers = data.count(b"\x1b[1;31mWebServer:\n\x1b[0m")
        relayed = len(data)
        del data
    return {"MB/s": size / 1e6 / ((end - start) / 1e9), "cpu": cpu_ns / 1e9, "cpu_ticks": ticks_ns / 1e9,
            "headers": headers, "bytes": relayed, "hwm": status.get("VmHWM")}


def read_times(root):
    with open(os.path.join(root, "tmp/flood.times")) as f:
        start, end, cpu_us, vol, invol = (int(x) for x in f.read().split())
    log(f"  writer: {(end - start) / 1e6:.0f} ms writing, CPU {cpu_us / 1000:.0f} ms, {vol} waits, {invol} preemptions")
    os.unlink(os.path.join(root, "tmp/flood.times"))
    return start, end


def proc_written(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def check_size(path, size):
    if path == os.devnull:
        return
    actual = os.path.getsize(path)
    if actual != size:
        raise RuntimeError(f"{path}: {actual} bytes, expected {size}")


def measure_relay(args, rows):
    for sink in ("/dev/shm/zarvo-bench-relay.out", os.devnull):
        measure_relay_into(args, rows, sink)


def measure_relay_into(args, rows, out_path):
    root = args.fake_root
    size = args.relay_mib * MiB
    with open(os.path.join(root, "lib/flood.size"), "w") as f:
        f.write(f"{size}\n")
    set_port(root, free_port())
    results = {"direct": [], "cat": [], "launcher": []}
    runners = {"direct": relay_direct, "cat": relay_cat, "launcher": relay_launcher}
    try:
        for rep in range(args.reps):
            for name in ("direct", "cat", "launcher"):
                r = runners[name](root, out_path, size)
                results[name].append(r)
                log(f"relay {out_path} rep {rep + 1} {name}: {r['MB/s']:.0f} MB/s, cpu {r['cpu']:.3f} s"
                    + (f", {r['headers']} headers, HWM {r['hwm']} kB" if name == "launcher" else ""))
                if out_path != os.devnull:
                    os.unlink(out_path)
    finally:
        with open(os.path.join(root, "lib/flood.size"), "w") as f:
            f.write("0\n")
        if out_path != os.devnull and os.path.exists(out_path):
            os.unlink(out_path)
    cat = median([r["MB/s"] for r in results["cat"]])
    title = f"1. relay {args.relay_mib} MiB of text lines to " + ("/dev/null" if out_path == os.devnull else "a file on /dev/shm")
    for name, label in (("launcher", "zarvo (stderr relayed)"), ("direct", "child writes the file itself"),
                        ("cat", "child | cat")):
        mbs = median([r["MB/s"] for r in results[name]])
        rows.append([title, label, fmt(mbs, 0) + " MB/s", fmt(mbs / cat, 2) + " x cat",
                     "CPU " + fmt(median([r["cpu"] for r in results[name]]), 3) + " s"
                     + (f", HWM {median([r['hwm'] for r in results[name]]):.0f} kB" if name == "launcher" else "")])
    rows.append([title, "target", ">= 0.5 x cat", "", ""])


# -------------------------------------------------------------------- web


def measure_web(args, rows):
    for root, label in ((args.demo_root, "demo page (database)"), (args.fixed_root, "fixed-text router")):
        if root is None:
            continue
        measure_web_root(args, root, label, rows)


def measure_web_root(args, root, label, rows):
    ports = {"launcher": free_port()}
    set_port(root, ports["launcher"])
    launcher = Launcher(root, stdout=subprocess.DEVNULL)
    others = []
    try:
        wait_http(ports["launcher"], timeout=90)
        htdocs = os.path.join(root, "htdocs")
        ports["direct"] = free_port()
        direct = subprocess.Popen(php_server_command(root, ports["direct"]), cwd=htdocs, env={},
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        others.append(direct)
        ports["cat"] = free_port()
        piped = subprocess.Popen(php_server_command(root, ports["cat"]), cwd=htdocs, env={},
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        cat = subprocess.Popen(["cat"], stdin=piped.stderr, stdout=subprocess.DEVNULL)
        piped.stderr.close()
        others += [piped, cat]
        for name in ("direct", "cat"):
            wait_http(ports[name], timeout=30)
        order = ["launcher", "direct", "cat"]
        for name in order:  # warm-up
            wrk(ports[name], args.wrk_threads, args.wrk_connections, 1)
        results = {name: [] for name in order}
        for rep in range(args.reps):
            for name in order[rep % 3:] + order[:rep % 3]:
                rate, bad, errors = wrk(ports[name], args.wrk_threads, args.wrk_connections, args.wrk_seconds)
                results[name].append(rate)
                log(f"web {label} rep {rep + 1} {name}: {rate:.0f} req/s"
                    + (f", {bad} non-2xx" if bad else "") + (f", socket errors {errors}" if errors else ""))
        cpu_ns, _ = proc_cpu(launcher.proc.pid)
        status = proc_status(launcher.proc.pid)
    finally:
        launcher.stop()
        for p in others:
            if p.poll() is None:
                p.terminate()
        for p in others:
            p.wait()
    alone = median(results["direct"])
    title = f"2. web server, wrk -t{args.wrk_threads} -c{args.wrk_connections} -d{args.wrk_seconds}s: {label}"
    for name, text in (("launcher", "behind zarvo"), ("direct", "PHP server alone, stderr to /dev/null"),
                       ("cat", "PHP server, stderr | cat")):
        rate = median(results[name])
        rows.append([title, text, fmt(rate, 0) + " req/s", fmt(rate / alone, 3) + " x alone",
                     f"zarvo CPU {cpu_ns / 1e9:.2f} s over the whole run, HWM {status.get('VmHWM')} kB"
                     if name == "launcher" else ""])
    rows.append([title, "target", ">= 0.95 x alone" if "demo" in label else ">= the ratio of cat", "", ""])


# ------------------------------------------------------------------- idle


def idle_sample(pid):
    cpu_ns, ticks_ns = proc_cpu(pid)
    status = proc_status(pid)
    return now(), cpu_ns, ticks_ns, status


def measure_idle(args, rows):
    """All subjects rest at the same time: sleeping processes do not disturb
    each other, and the run takes the measure's length only once."""
    subjects = []
    fake = args.fake_root
    with open(os.path.join(fake, "lib/flood.size"), "w") as f:
        f.write("0\n")
    set_port(fake, free_port())
    launcher_fake = Launcher(fake, keep_stdin=True)
    subjects.append(("zarvo, three resting stand-in children", launcher_fake.proc.pid))
    launcher_real = None
    if args.fixed_root is not None:
        port = free_port()
        set_port(args.fixed_root, port)
        launcher_real = Launcher(args.fixed_root)
    passloop = subprocess.Popen([args.passloop])
    subjects.append(("reference: a loop that sleeps 250 ms at a time", passloop.pid))
    try:
        launcher_fake.wait_for(b"Possible IPv6 URLs:")
        if launcher_real is not None:
            wait_http(port, timeout=90)
            subjects.insert(1, ("zarvo, MariaDB + PHP event system + PHP server at rest", launcher_real.proc.pid))
        time.sleep(2)  # let the start-up settle
        segments = 3
        samples = {pid: [idle_sample(pid)] for _, pid in subjects}
        for _ in range(segments):
            time.sleep(args.idle_seconds / segments)
            for _, pid in subjects:
                samples[pid].append(idle_sample(pid))
    finally:
        launcher_fake.stop()
        if launcher_real is not None:
            launcher_real.stop()
        passloop.kill()
        passloop.wait()
    title = f"3. idle, {args.idle_seconds} s (3 windows), per 30 s"
    for label, pid in subjects:
        s = samples[pid]
        cpu, ticks, wakes, switches = [], [], [], []
        for a, b in zip(s, s[1:]):
            span = b[0] - a[0]
            cpu.append((b[1] - a[1]) / 1e6 * 30 / span)
            ticks.append((b[2] - a[2]) / 1e6 * 30 / span)
            vol = b[3]["voluntary_ctxt_switches"] - a[3]["voluntary_ctxt_switches"]
            inv = b[3]["nonvoluntary_ctxt_switches"] - a[3]["nonvoluntary_ctxt_switches"]
            switches.append((vol + inv) / span)
        last = s[-1][3]
        rows.append([title, label, f"CPU {fmt(median(cpu), 3)} ms (utime+stime {fmt(median(ticks), 0)} ms)",
                     f"{fmt(median(switches), 2)} ctx switches/s",
                     f"VmRSS {last['VmRSS']} kB, VmHWM {last['VmHWM']} kB"])
    rows.append([title, "target", "CPU <= ~1.2 ms", "0 wake-ups", "RSS <= 2048 kB"])


# ------------------------------------------------------------------- stop


def measure_stop(args, rows):
    root = args.fake_root
    with open(os.path.join(root, "lib/flood.size"), "w") as f:
        f.write("0\n")
    become_subreaper()
    exits, ends = [], []
    for run in range(args.stop_runs):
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
        exits.append((t1 - t0) * 1000)
        ends.append((t2 - t0) * 1000)
        launcher.close_stdin()
        launcher.reader.join(5)
    log("stop latencies (ms): " + " ".join(f"{x:.2f}" for x in exits))
    title = f"4. stop, SIGTERM to exit, stand-ins that end at once, median of {args.stop_runs}"
    rows.append([title, "zarvo exits", fmt(median(exits), 2) + " ms",
                 f"min {min(exits):.2f}, max {max(exits):.2f} ms", ""])
    rows.append([title, "... and its three children have ended", fmt(median(ends), 2) + " ms", "", ""])
    rows.append([title, "target", "<= 2 ms", "", ""])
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


# ------------------------------------------------------------------- main


def print_table(rows, out):
    last = None
    widths = [max(len(r[i]) for r in rows) for i in range(1, 5)]
    for r in rows:
        if r[0] != last:
            out.write(f"\n{r[0]}\n")
            last = r[0]
        out.write("  " + "  ".join(r[i].ljust(widths[i - 1]) for i in range(1, 5)).rstrip() + "\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--fake-root", required=True)
    p.add_argument("--demo-root")
    p.add_argument("--fixed-root")
    p.add_argument("--passloop", required=True)
    p.add_argument("--quick", action="store_true")
    p.add_argument("--only", default="relay,web,idle,stop,restart,stall")
    p.add_argument("--reps", type=int)
    p.add_argument("--results")
    p.add_argument("--relay-mib", type=int, default=256,
                   help="size of the relayed flood; short floods measure how soon the scheduler spreads the "
                        "launcher and its child over two cores as much as the relay itself")
    args = p.parse_args()
    args.reps = args.reps or 3
    args.wrk_threads, args.wrk_connections = 2, 16
    args.wrk_seconds = 3 if args.quick else 10
    args.idle_seconds = 30 if args.quick else 60
    args.stop_runs = 20
    args.stop_demo_runs = args.reps
    args.restart_runs = 3 if args.quick else 5
    rows = []
    wanted = args.only.split(",")
    for name, fn in (("relay", measure_relay), ("web", measure_web), ("idle", measure_idle),
                     ("stop", measure_stop), ("restart", measure_restart), ("stall", measure_stall)):
        if name not in wanted:
            continue
        if (name == "restart" and args.fixed_root is None) or (name == "stall" and args.demo_root is None):
            log(f"{name}: skipped (no installation)")
            continue
        log(f"--- {name}")
        try:
            fn(args, rows)
        except Exception as failure:  # the other measures still count
            log(f"{name} failed: {failure!r}")
            rows.append([name, "FAILED", repr(failure)[:100], "", ""])
    print_table(rows, sys.stdout)
    if args.results:
        with open(args.results, "w") as f:
            print_table(rows, f)


if __name__ == "__main__":
    main()
