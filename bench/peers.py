"""The general-purpose supervisors that `bench/run --peers` measures beside
the launcher, each running one given command with its output going where the
supervisor's own standard output goes, as an operator would set it up (or,
for those that can, several commands side by side, each a program of its
own); and the /proc bookkeeping that tells a supervisor's processes from
the workload's.

Every peer is started in a fresh work directory, in a session of its own,
with a standard input pipe that stays open (children that rest read it), and
ended with SIGTERM (SIGKILL to whatever is left after a bound).
"""

import os
import shlex
import shutil
import signal
import subprocess
import time

PEER_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
CONCURRENTLY_VERSION = "9.2.1"  # the newest that runs on Debian 12's Node 20; bench/run installs it
CONCURRENTLY_JS = "node_modules/concurrently/dist/bin/concurrently.js"


def now():
    return time.monotonic()


# ------------------------------------------------------------------ /proc


def tree(pid):
    """pid and all its descendants (children of any of their threads)."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{p}/task/{t}/children") as f:
                    todo += [int(c) for c in f.read().split()]
            except OSError:
                pass
    return found


def exe_of(pid):
    try:
        return os.path.realpath(f"/proc/{pid}/exe")
    except OSError:
        return None


def comm_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def cost(pids):
    """Summed over the processes and all their threads: on-CPU ns
    (schedstat), context switches (voluntary + involuntary) and VmRSS kB."""
    total = {"cpu_ns": 0, "switches": 0, "rss_kb": 0}
    for pid in pids:
        one = cost_of(pid)
        if one is not None:
            for key in total:
                total[key] += one[key]
    return total


class CostTracker:
    """The CPU time of a set of processes, some of which may end meanwhile
    (a supervisor that exits with its child): sampled now and then, each
    process counted with its last sample."""

    def __init__(self, pids):
        self.last = {}
        self.pids = list(pids)
        self.sampled = 0.0
        self.sample()
        self.first = dict(self.last)

    def sample(self):
        for pid in self.pids:
            one = cost_of(pid)
            if one is not None:
                self.last[pid] = one["cpu_ns"]
        self.sampled = now()

    def sample_now_and_then(self, every=0.01):
        if now() - self.sampled >= every:
            self.sample()

    def cpu_ns(self):
        return sum(v - self.first.get(pid, 0) for pid, v in self.last.items())


def cost_of(pid):
    """A process's cost, or None when it has gone (a zombie reads as gone)."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
        with open(f"/proc/{pid}/status") as f:
            status = f.read()
    except OSError:
        return None
    if "\nState:\tZ" in status:
        return None
    rss = sum(int(line.split()[1]) for line in status.splitlines() if line.startswith("VmRSS:"))
    cpu = switches = 0
    for t in tasks:
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                cpu += int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{t}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except OSError:
            pass
    return {"cpu_ns": cpu, "switches": switches, "rss_kb": rss}


# ------------------------------------------------------------------ peers


class Peer:
    """One supervisor. command() writes what it needs into workdir and
    returns the command line that supervises argv (run in cwd)."""
    name = ""
    programs = ()
    writer = "root"  # the process whose writes reach the output: root, a comm name, or "workload"

    def missing(self):
        return [p for p in self.programs if shutil.which(p) is None]

    def command(self, workdir, argv, cwd):
        raise NotImplementedError

    def started(self, workdir, deadline):
        """Called once the supervisor runs; may start the service."""

    def command_side_by_side(self, workdir, named_argvs, cwd):
        """The command line that supervises each (name, argv) of named_argvs
        as a program of its own, all in cwd; None for a supervisor that runs
        one command only."""
        return None

    def started_side_by_side(self, workdir, names, deadline):
        """Called once the supervisor of command_side_by_side runs."""


class Supervisord(Peer):
    name = "supervisord"
    programs = ("supervisord",)

    def command(self, workdir, argv, cwd):
        return self.command_side_by_side(workdir, [("web", argv)], cwd)

    def command_side_by_side(self, workdir, named_argvs, cwd):
        programs = "".join(f"""
[program:{name}]
command={shlex.join(argv)}
directory={cwd}
autostart=true
autorestart=false
startsecs=0
startretries=0
redirect_stderr=true
stdout_logfile=/dev/stdout
stdout_logfile_maxbytes=0
""" for name, argv in named_argvs)
        conf = write_file(os.path.join(workdir, "supervisord.conf"), f"""[supervisord]
nodaemon=true
silent=true
user=root
loglevel=warn
logfile={workdir}/supervisord.log
pidfile={workdir}/supervisord.pid
childlogdir={workdir}
""" + programs)
        return ["supervisord", "-n", "-c", conf]


class S6(Peer):
    """s6-svscan with one service and its logger, s6-log forwarding every
    line to its standard output (action "1"), which is s6-svscan's. The
    service has a down file and is started once (s6-svc -o), so that a child
    that ends is not started again."""
    name = "s6 + s6-log"
    programs = ("s6-svscan", "s6-supervise", "s6-log", "s6-svc", "s6-svok")
    writer = "s6-log"

    def command(self, workdir, argv, cwd):
        service = os.path.join(workdir, "scan/web")
        os.makedirs(os.path.join(service, "log"))
        write_script(os.path.join(service, "run"), f"cd {shlex.quote(cwd)} || exit 1\nexec {shlex.join(argv)} 2>&1\n")
        write_script(os.path.join(service, "log/run"), "exec s6-log 1\n")
        open(os.path.join(service, "down"), "w").close()
        return ["s6-svscan", os.path.join(workdir, "scan")]

    def started(self, workdir, deadline):
        service = os.path.join(workdir, "scan/web")
        while subprocess.run(["s6-svok", service]).returncode != 0:
            if now() > deadline:
                raise RuntimeError("s6-supervise did not come up")
            time.sleep(0.01)
        subprocess.run(["s6-svc", "-o", service], check=True)

    def command_side_by_side(self, workdir, named_argvs, cwd):
        """One service with its own logger per program, as s6 keeps them."""
        for name, argv in named_argvs:
            service = os.path.join(workdir, "scan", name)
            os.makedirs(os.path.join(service, "log"))
            write_script(os.path.join(service, "run"),
                         f"cd {shlex.quote(cwd)} || exit 1\nexec {shlex.join(argv)} 2>&1\n")
            write_script(os.path.join(service, "log/run"), "exec s6-log 1\n")
            open(os.path.join(service, "down"), "w").close()
        return ["s6-svscan", os.path.join(workdir, "scan")]

    def started_side_by_side(self, workdir, names, deadline):
        for name in names:
            service = os.path.join(workdir, "scan", name)
            while subprocess.run(["s6-svok", service]).returncode != 0:
                if now() > deadline:
                    raise RuntimeError(f"s6-supervise of {name} did not come up")
                time.sleep(0.01)
        for name in names:
            subprocess.run(["s6-svc", "-o", os.path.join(workdir, "scan", name)], check=True)


class Tini(Peer):
    """The child writes straight to tini's own output: a floor with an init."""
    name = "tini"
    programs = ("tini",)
    writer = "workload"

    def command(self, workdir, argv, cwd):
        return ["tini", "-s", "--"] + argv  # -s: no warning about not being pid 1


class Foreman(Peer):
    name = "foreman"
    programs = ("foreman",)

    def command(self, workdir, argv, cwd):
        procfile = write_file(os.path.join(workdir, "Procfile"), f"web: {shlex.join(argv)}\n")
        return ["foreman", "start", "-f", procfile, "-d", cwd]

    def command_side_by_side(self, workdir, named_argvs, cwd):
        procfile = write_file(os.path.join(workdir, "Procfile"),
                              "".join(f"{name}: {shlex.join(argv)}\n" for name, argv in named_argvs))
        return ["foreman", "start", "-f", procfile, "-d", cwd]


class Concurrently(Peer):
    name = "concurrently"
    programs = ("node",)

    def __init__(self, node_dir):
        self.script = os.path.join(node_dir, CONCURRENTLY_JS) if node_dir else None

    def missing(self):
        gone = super().missing()
        if self.script is None or not os.path.exists(self.script):
            gone.append(f"concurrently@{CONCURRENTLY_VERSION}")
        return gone

    def command(self, workdir, argv, cwd):
        return ["node", self.script, shlex.join(argv)]

    def command_side_by_side(self, workdir, named_argvs, cwd):
        return ["node", self.script] + [shlex.join(argv) for _, argv in named_argvs]


def write_file(path, text):
    """Writes text to path and returns the path."""
    with open(path, "w") as f:
        f.write(text)
    return path


def write_script(path, body):
    os.chmod(write_file(path, "#!/bin/sh\n" + body), 0o755)


def all_peers(node_dir):
    return [Supervisord(), S6(), Tini(), Foreman(), Concurrently(node_dir)]


class SideBySide(Peer):
    """A peer that supervises several programs at once, each as its own
    (see command_side_by_side), seen through the one-command interface that
    Supervised uses."""

    def __init__(self, peer, named_argvs):
        self.peer = peer
        self.named_argvs = list(named_argvs)
        self.name = peer.name
        self.programs = peer.programs
        self.writer = peer.writer

    def missing(self):
        return self.peer.missing()

    def command(self, workdir, argv, cwd):
        return self.peer.command_side_by_side(workdir, self.named_argvs, cwd)

    def started(self, workdir, deadline):
        self.peer.started_side_by_side(workdir, [name for name, _ in self.named_argvs], deadline)


def runs_side_by_side(peer):
    """True when the peer can supervise several programs of its own."""
    return type(peer).command_side_by_side is not Peer.command_side_by_side


def shell_starting_all(named_argvs):
    """One command that starts every argv, for a peer that runs one command
    only: a shell that starts the others in the background, keeping its
    standard input for them (a background job's would be /dev/null), and
    becomes the last."""
    *others, (_, last) = named_argvs
    script = "".join(f"{shlex.join(argv)} <&0 &\n" for _, argv in others) + f"exec {shlex.join(last)}\n"
    return ["sh", "-c", script]


# -------------------------------------------------------------- supervised


class Supervised:
    """A peer running argv in cwd, its output to out (a file object)."""

    def __init__(self, peer, argv, cwd, out, workdir, workload, prefix=()):
        self.peer = peer
        self.workload = workload  # real paths of the workload's executables
        shutil.rmtree(workdir, ignore_errors=True)
        os.makedirs(workdir)
        command = list(prefix) + peer.command(workdir, argv, cwd)
        stdin_r, self.stdin_w = os.pipe()
        self.proc = subprocess.Popen(command, cwd=cwd, stdin=stdin_r, stdout=out, stderr=out, env=PEER_ENV,
                                     start_new_session=True)
        os.close(stdin_r)
        try:
            peer.started(workdir, now() + 30)
        except BaseException:
            self.stop()
            raise

    def pids(self):
        return tree(self.proc.pid)

    def workload_pids(self):
        return [p for p in self.pids() if exe_of(p) in self.workload]

    def supervisor_pids(self):
        return [p for p in self.pids() if exe_of(p) not in self.workload]

    def writer_pid(self):
        if self.peer.writer == "root":
            return self.proc.pid
        if self.peer.writer == "workload":
            found = self.workload_pids()
        else:
            found = [p for p in self.pids() if comm_of(p) == self.peer.writer]
        return found[0] if found else None

    def wait_workload(self, timeout=60):
        deadline = now() + timeout
        while not self.workload_pids():
            if self.proc.poll() is not None or now() > deadline:
                raise RuntimeError(f"{self.peer.name} did not start its child")
            time.sleep(0.005)

    def stop(self, timeout=30):
        pids = [(pid, comm_of(pid)) for pid in self.pids()]
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
        for pid, comm in pids:  # what did not end with its supervisor
            if comm is not None and comm_of(pid) == comm:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        if self.proc.poll() is None:
            self.proc.wait()
        if self.stdin_w is not None:
            os.close(self.stdin_w)
            self.stdin_w = None
