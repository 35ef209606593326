"""The shipped unit under a real systemd: PID 1 of a container booted on an
overlay of this machine's own root (systemd-nspawn), with the demo
installation at the unit's /opt/zarvo, owned by and run as a user of its own.

`systemctl start` returns only once the web port accepts; the status says so
while a restart is under way, and the web port accepts again once the restart
is over; a launcher killed with SIGKILL leaves the database to finish its
shutdown and the restart policy starts a new one; `systemctl stop` stops in
order, the database last and clean; a stop that hangs is still ended by the
stop timeout. Skipped, with the reason, where the container cannot boot."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from realinstall import SOURCE_DIR, launcher_binary, skip_unless_runnable, wait_until

UNIT_FILE = os.path.join(SOURCE_DIR, "packaging", "systemd", "zarvo.service")
ROOT = "/opt/zarvo"
PORT = 80  # below 1024: the unit's one capability
BOOT_TIMEOUT = 60
START_TIMEOUT = 120
CLEAN_SHUTDOWN = re.compile(r"(mysqld|mariadbd): Shutdown complete")
CRASH_RECOVERY = re.compile(r"crash recovery|was not shut down normally")
# What the tests change of the shipped unit: a shorter pause before the
# restart, to keep the run short.
DROP_IN = "[Service]\nRestartSec=2s\n"
# Only the hung stop's test shortens the stop timeout.
HUNG_STOP_DROP_IN = "[Service]\nTimeoutStopSec=4s\n"
ACCEPTS = "exec 3<>/dev/tcp/127.0.0.1/%d && echo accepted" % PORT


def run(command, timeout=60, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)


class Container:
    """systemd as PID 1 of a container: the host's root under a tmpfs upper
    layer, the host's enabled units masked, a network of its own, the source
    tree (and the launcher) read-only."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="zarvo-systemd-")
        self.layer = os.path.join(self.base, "layer")
        self.tree = os.path.join(self.layer, "root")
        self.mounted = []
        self.nspawn = None
        self.leader = None
        self.console = os.path.join(self.base, "console.log")

    def boot(self):
        """Boots it; returns None, or why it cannot boot here."""
        if os.geteuid() != 0:
            return "booting a container needs root"
        for tool in ("systemd-nspawn", "nsenter"):
            if shutil.which(tool) is None:
                return "%s is not installed (scripts/install-deps installs systemd-container)" % tool
        if not os.path.exists("/lib/systemd/systemd"):
            return "systemd is not installed (scripts/install-deps installs it)"
        os.makedirs(self.layer)
        mounted = run(["mount", "-t", "tmpfs", "tmpfs", self.layer])
        if mounted.returncode != 0:
            return "cannot mount a tmpfs: " + mounted.stderr.strip()
        self.mounted.append(self.layer)
        for name in ("upper", "work", "root"):
            os.mkdir(os.path.join(self.layer, name))
        options = "lowerdir=/,upperdir=%s/upper,workdir=%s/work" % (self.layer, self.layer)
        mounted = run(["mount", "-t", "overlay", "overlay", "-o", options, self.tree])
        if mounted.returncode != 0:
            return "cannot mount an overlay of / : " + mounted.stderr.strip()
        self.mounted.append(self.tree)
        self.mask_enabled_units()
        binds = ["--bind-ro=" + SOURCE_DIR]
        launcher_dir = os.path.dirname(os.path.realpath(launcher_binary()))
        if not launcher_dir.startswith(SOURCE_DIR + "/"):
            binds.append("--bind-ro=" + launcher_dir)
        env = dict(os.environ, SYSTEMD_NSPAWN_UNIFIED_HIERARCHY="1")
        with open(self.console, "wb") as console:
            self.nspawn = subprocess.Popen(
                ["systemd-nspawn", "-D", self.tree, "--boot", "--register=no", "--keep-unit",
                 "--private-network", "--machine=zarvo-test-%d" % os.getpid()] + binds,
                stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT, env=env,
                start_new_session=True)
        deadline = time.monotonic() + BOOT_TIMEOUT
        while time.monotonic() < deadline:
            if self.nspawn.poll() is not None:
                return "systemd-nspawn ended with %d: %s" % (self.nspawn.returncode, self.console_tail())
            self.leader = self.find_leader()
            if self.leader is not None:
                state = self.run(["systemctl", "is-system-running"], check=False).stdout.strip()
                if state in ("running", "degraded"):
                    return None
            time.sleep(0.2)
        return "the container did not boot within %d s: %s" % (BOOT_TIMEOUT, self.console_tail())

    def mask_enabled_units(self):
        # What the host starts at boot (its database among them) would start
        # in the container too.
        etc = os.path.join(self.tree, "etc", "systemd", "system")
        for wants in os.listdir("/etc/systemd/system"):
            if not wants.endswith(".wants"):
                continue
            for unit in os.listdir(os.path.join("/etc/systemd/system", wants)):
                mask = os.path.join(etc, unit)
                if os.path.lexists(mask):
                    os.unlink(mask)
                os.symlink("/dev/null", mask)

    def find_leader(self):
        children = run(["pgrep", "-P", str(self.nspawn.pid)]).stdout.split()
        return int(children[0]) if children else None

    def console_tail(self):
        with open(self.console, "rb") as f:
            return f.read()[-2000:].decode("utf-8", "replace")

    def run(self, command, timeout=60, check=True):
        result = run(["nsenter", "-t", str(self.leader), "-a"] + command, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError("%s ended %d:\n%s%s" % (command, result.returncode, result.stdout, result.stderr))
        return result

    def shell(self, script, timeout=60, check=True):
        return self.run(["bash", "-c", script], timeout=timeout, check=check)

    def write(self, path, text):
        with open(os.path.join(self.tree, path.lstrip("/")), "w") as f:
            f.write(text)

    def read(self, path):
        try:
            with open(os.path.join(self.tree, path.lstrip("/")), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def shutdown(self):
        if self.nspawn is not None and self.nspawn.poll() is None:
            if self.leader is not None:
                self.run(["systemctl", "poweroff"], check=False)
            try:
                self.nspawn.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.nspawn.pid, signal.SIGKILL)
                self.nspawn.wait(10)
        for path in reversed(self.mounted):
            run(["umount", "-l", path])
        shutil.rmtree(self.base, ignore_errors=True)


class UnitUnderSystemd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_runnable()
        launcher_binary()
        cls.container = Container()
        reason = cls.container.boot()
        if reason is not None:
            cls.container.shutdown()
            raise unittest.SkipTest("no systemd container here: " + reason)
        try:
            cls.install()
        except BaseException:
            cls.container.shutdown()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.container.shutdown()

    @classmethod
    def install(cls):
        c = cls.container
        c.run(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir", ROOT,
               "--shell", "/usr/sbin/nologin", "zarvo"])
        c.run([os.path.join(SOURCE_DIR, "scripts", "make-installation"), ROOT, "--launcher",
               os.path.realpath(launcher_binary()), "--port", str(PORT)], timeout=600)
        c.run(["chown", "-R", "zarvo:zarvo", ROOT])
        with open(UNIT_FILE) as f:
            c.write("/etc/systemd/system/zarvo.service", f.read())
        os.makedirs(os.path.join(c.tree, "etc/systemd/system/zarvo.service.d"))
        drop_in = DROP_IN
        with open(launcher_binary(), "rb") as f:
            if b"__asan_init" in f.read():
                # LeakSanitizer's check at the exit cannot run in the sandbox.
                drop_in += "Environment=ASAN_OPTIONS=detect_leaks=0\n"
        c.write("/etc/systemd/system/zarvo.service.d/test.conf", drop_in)
        c.run(["systemctl", "daemon-reload"])

    # What the service manager and the installation show.

    def show(self, prop):
        return self.container.run(["systemctl", "show", "-p", prop, "--value", "zarvo"]).stdout.strip()

    def journal(self):
        return self.container.run(["journalctl", "-u", "zarvo", "-o", "cat", "--no-pager"]).stdout

    def describe(self):
        c = self.container
        return ("systemctl status:\n%s\njournal:\n%s\ndb.log tail:\n%s" % (
            c.run(["systemctl", "status", "--no-pager", "zarvo"], check=False).stdout, self.journal()[-4000:],
            self.db_log()[-2000:]))

    def db_log(self):
        return self.container.read(ROOT + "/tmp/db.log")

    def start(self):
        """systemctl start and, right after it returned, a connection to the web port."""
        result = self.container.shell("systemctl start zarvo && " + ACCEPTS, timeout=START_TIMEOUT + 10,
                                      check=False)
        self.assertEqual((result.returncode, result.stdout.strip()), (0, "accepted"),
                         result.stderr + self.describe())

    def stop(self):
        result = self.container.run(["systemctl", "stop", "zarvo"], timeout=400, check=False)
        self.assertEqual(result.returncode, 0, result.stderr + self.describe())

    def leftovers(self):
        return self.container.run(["pgrep", "-u", "zarvo", "-a"], check=False).stdout.strip()

    def setUp(self):
        self.addCleanup(self.container.run, ["systemctl", "reset-failed", "zarvo"], check=False)
        self.addCleanup(self.container.run, ["systemctl", "stop", "zarvo"], timeout=400, check=False)

    # The checks, each from a start of its own.

    def test_start_returns_once_the_web_port_accepts_and_the_unit_is_sandboxed(self):
        self.start()
        pid = int(self.show("MainPID"))
        status = self.container.run(["cat", "/proc/%d/status" % pid]).stdout
        uid = self.container.run(["id", "-u", "zarvo"]).stdout.strip()
        self.assertRegex(status, r"\nUid:\t%s\t" % uid, "the launcher runs as the installation's owner")
        # CAP_NET_BIND_SERVICE (bit 10) and nothing else.
        self.assertIn("\nCapEff:\t0000000000000400\n", status)
        self.assertIn("\nNoNewPrivs:\t1\n", status)
        # In the unit's own view of the file system the root is the one
        # writable path, whoever writes.
        inside = ["nsenter", "-t", str(pid), "-m", "touch"]
        self.assertNotEqual(self.container.run(inside + ["/var/lib/zarvo-probe"], check=False).returncode, 0,
                            "the unit may write outside its root")
        self.container.run(inside + [ROOT + "/tmp/probe"])
        self.stop()

    def test_the_status_says_a_restart_is_under_way_and_the_port_accepts_after_it(self):
        self.start()
        wait_until(lambda: "Tick Time" in self.show("StatusText"), START_TIMEOUT, "the tick times in the status",
                   self.describe)
        before = self.show("MainPID")
        # Watched from inside: the states as they come, and a connection as
        # soon as the unit is active again.
        script = """
            uid=$(id -u zarvo)
            setpriv --reuid=$uid --regid=$uid --clear-groups %s/bin/zarvo restart >/tmp/restart.out 2>&1 &
            seen=""
            for i in $(seq 1 6000); do
                # One query for both, so that they belong together.
                shown=$(systemctl show -p ActiveState -p StatusText zarvo)
                state=$(sed -n 's/^ActiveState=//p' <<<"$shown")
                text=$(sed -n 's/^StatusText=//p' <<<"$shown")
                if [ "$state" = reloading ]; then seen="$seen|$state:$text"; fi
                if [ -n "$seen" ] && [ "$state" = active ]; then break; fi
                sleep 0.02
            done
            echo "$seen"
            %s
            wait
        """ % (ROOT, ACCEPTS)
        result = self.container.shell(script, timeout=START_TIMEOUT + 60, check=False)
        lines = result.stdout.strip().splitlines()
        self.assertGreaterEqual(len(lines), 2, result.stdout + result.stderr + self.describe())
        seen = [entry for entry in lines[0].split("|") if entry]
        self.assertTrue(seen, "never saw the restart: " + result.stdout + self.describe())
        self.assertEqual({entry.split(":", 1)[1] for entry in seen}, {"Restarting"}, seen)
        self.assertEqual(lines[-1], "accepted", result.stdout + result.stderr + self.describe())
        self.assertEqual(self.show("MainPID"), before, "a restart keeps the launcher's pid")
        self.assertEqual(self.show("ActiveState"), "active")
        self.stop()

    def test_a_killed_launcher_leaves_the_database_to_finish_and_is_started_again(self):
        self.start()
        old = int(self.show("MainPID"))
        logged = len(self.db_log())
        journal_before = len(self.journal())
        self.container.run(["kill", "-KILL", str(old)])
        # A new launcher after RestartSec, once everything of the last run ended.
        wait_until(lambda: self.show("MainPID") not in ("0", str(old)) and self.show("ActiveState") == "active",
                   START_TIMEOUT, "a new launcher", self.describe)
        after = self.db_log()[logged:]
        ended = CLEAN_SHUTDOWN.search(after)
        self.assertIsNotNone(ended, "the database did not finish its shutdown\n" + self.describe())
        self.assertIsNone(CRASH_RECOVERY.search(after), "the next start recovered a crash\n" + self.describe())
        self.assertNotRegex(self.journal()[journal_before:], r"Killing process \d+ \((mysqld|mariadbd)\) with signal SIGKILL")
        self.assertEqual(self.container.shell(ACCEPTS).stdout.strip(), "accepted")
        self.stop()

    def test_a_stop_is_in_order_and_clean(self):
        self.start()
        logged = len(self.db_log())
        journal_before = len(self.journal())
        self.stop()
        self.assertEqual(self.show("ActiveState"), "inactive", self.describe())
        self.assertEqual(self.leftovers(), "")
        self.assertRegex(self.db_log()[logged:], CLEAN_SHUTDOWN, self.describe())
        ends = re.findall(r'Process "(\w+)" has died!', self.journal()[journal_before:])
        self.assertEqual(sorted(ends[:2]), ["EventSystem", "WebServer"], self.describe())
        self.assertEqual(ends[2:], ["MySQL"], "the database is not the last to end\n" + self.describe())
        self.assertNotIn("SIGKILL", self.journal()[journal_before:])

    def test_a_hung_stop_is_ended_by_the_stop_timeout(self):
        c = self.container
        c.write("/etc/systemd/system/zarvo.service.d/hung.conf", HUNG_STOP_DROP_IN)
        self.addCleanup(c.run, ["systemctl", "daemon-reload"])
        self.addCleanup(os.unlink, os.path.join(c.tree, "etc/systemd/system/zarvo.service.d/hung.conf"))
        c.run(["systemctl", "daemon-reload"])
        self.start()
        database = c.run(["pgrep", "-u", "zarvo", "-f", "^%s/bin/mysqld " % ROOT], check=False).stdout.split()
        self.assertEqual(len(database), 1, self.leftovers())
        # A database that takes no signal but SIGKILL.
        c.run(["kill", "-STOP", database[0]])
        result = c.run(["systemctl", "stop", "zarvo"], timeout=120, check=False)
        self.assertEqual(result.returncode, 0, result.stderr + self.describe())
        self.assertIn(self.show("ActiveState"), ("inactive", "failed"))
        self.assertEqual(self.leftovers(), "", self.describe())


if __name__ == "__main__":
    unittest.main()
