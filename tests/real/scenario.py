"""The whole life of a real installation, as the root user or as an unprivileged owner.

Build a fresh root, start the launcher, watch the page and the title, restart
through the page, stop with SIGINT, build again over the same root and start
once more. The timings go to standard error, the test log.
"""

import os
import re
import signal
import sys
import time

from realinstall import TITLE, Installation, Launcher, pid_alive, restart_through_page, visible, wait_until

START_TIMEOUT = 120      # a cold MariaDB on a slow machine
CHILDREN = ("MySQL", "EventSystem", "WebServer")
PLAUSIBLE_TICK_MS = 5000  # a tick is two statements on a local socket, every second


class ScenarioMixin:
    """Mixed into a unittest.TestCase."""

    def run_installation(self, as_uid, root_length=None):
        unprivileged = as_uid is not None or os.geteuid() != 0
        installation = Installation(owner_uid=as_uid, root_length=root_length)
        if root_length is not None:
            self.assertEqual(len(installation.root), root_length)
        self.addCleanup(installation.remove)
        self.timings = {}

        began = time.monotonic()
        installation.build()
        self.timings["build (incl. database initialisation)"] = time.monotonic() - began
        self.assertTrue(os.path.isfile(installation.path("db", "mysql_upgrade_info")))
        self.assertEqual(installation.read("lib", "launcher.ini"), "webPort=%d\n" % installation.port)

        launcher = self.start(installation, as_uid)
        try:
            self.timings["first start until the page answers"] = self.check_start(
                launcher, installation, unprivileged, 0, launcher.started)
            if as_uid is not None:
                self.check_children_run_as(launcher, as_uid)
            self.check_database_not_on_tcp(installation)
            self.check_ticking(launcher, installation)
            self.check_restart(launcher, installation, unprivileged)
            ticks_before_stop = wait_until(installation.status, 30, "the page", launcher.describe)["ticks"]
            self.check_sigint(launcher, installation)
        except BaseException:
            sys.stderr.write("\n=== first run\n%s\n" % launcher.describe())
            raise

        # Building again keeps the database and every setting.
        settings = {name: installation.read("lib", name) for name in ("launcher.ini", "app.ini", "my.cnf",
                                                                       "php.ini")}
        marker = installation.read("db", "mysql_upgrade_info")
        installation.build()
        for name, content in settings.items():
            self.assertEqual(installation.read("lib", name), content, "lib/%s changed on rebuilding" % name)
        self.assertEqual(installation.read("db", "mysql_upgrade_info"), marker)

        log_offset = len(installation.db_log())
        launcher = self.start(installation, as_uid)
        try:
            self.timings["normal start until the page answers"] = self.check_start(
                launcher, installation, unprivileged, 0, launcher.started)
            status = wait_until(installation.status, 30, "the page", launcher.describe)
            self.assertGreaterEqual(status["ticks"], ticks_before_stop, "the counter's data was lost")
            startup_log = installation.db_log()[log_offset:]
            self.assertIn("ready for connections", startup_log)
            self.assertNotIn("crash recovery", startup_log,
                             "the database was not shut down cleanly by the previous SIGINT")
            self.check_sigint(launcher, installation)
        except BaseException:
            sys.stderr.write("\n=== second run\n%s\n" % launcher.describe())
            raise

        self.check_no_complaints(launcher, installation)

        who = "uid %d" % as_uid if as_uid is not None else ("root" if not unprivileged else "current user")
        for what, seconds in self.timings.items():
            sys.stderr.write("measured (%s): %s: %.1f s\n" % (who, what, seconds))

    def start(self, installation, as_uid):
        launcher = Launcher(installation, as_uid)
        self.addCleanup(launcher.stop)
        return launcher

    def check_start(self, launcher, installation, unprivileged, start, since):
        """The start-up messages in order, then the page; returns the seconds until it answered."""
        port = installation.port
        messages = ["Webserver: Using port %d\n" % port, "Starting MySQL...\n", "Waiting for MySQL startup...\n",
                    "Starting EventSystem...\n", "Started EventSystem...\n", "Starting WebServer...\n",
                    "Started WebServer...\n", "Possible IPv4 URLs:\n"]
        if unprivileged:
            messages.insert(0, "[NOTICE] Zarvo not running with root privileges!\n")
        end = launcher.wait_for_sequence(messages, START_TIMEOUT, start)
        if not unprivileged:
            self.assertNotIn("[NOTICE]", launcher.text()[start:end])
        launcher.wait_for_text("Possible IPv6 URLs:\n", 10, end)
        listing = launcher.text()[end:]
        urls = re.findall(r"^http://127\.0\.0\.1:(\d+)/$", listing, re.M)
        self.assertTrue(urls, "no 127.0.0.1 URL listed\n" + launcher.describe())
        self.assertEqual(int(urls[0]), port)

        wait_until(installation.status, START_TIMEOUT, "the page at http://127.0.0.1:%d/status.json" % port,
                   launcher.describe)
        return time.monotonic() - since

    def check_children_run_as(self, launcher, uid):
        children = launcher.children()
        self.assertEqual(len(children), 3, "expected three children, found %s" % sorted(children))
        for pid in children:
            with open("/proc/%d/status" % pid) as f:
                uids = re.search(r"^Uid:\s+(\d+)\s+(\d+)", f.read(), re.M)
            self.assertEqual((int(uids[1]), int(uids[2])), (uid, uid), "child %d" % pid)

    def check_database_not_on_tcp(self, installation):
        """The server listens on its socket only, on no TCP port of the machine."""
        server = int(installation.read("lib", "zarvo_db.pid"))
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % server):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (server, fd))
            except FileNotFoundError:   # closed since the listing: the server works on
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        self.assertTrue(inodes, "the server holds no sockets at all")
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[3] == "0A":   # LISTEN
                        self.assertNotIn(fields[9], inodes, "the database server listens on TCP %s" % fields[1])

    def check_no_complaints(self, launcher, installation):
        """Neither PHP nor the database server reported a problem with the installation."""
        text = launcher.text()
        for complaint in ("PHP Warning", "PHP Fatal", "PHP Notice", "PHP Deprecated", "Unable to load",
                          "[ERROR]", "tick failed", "database unavailable"):
            self.assertNotIn(complaint, text, launcher.describe())
        self.assertNotIn("[ERROR]", installation.db_log())

    def check_ticking(self, launcher, installation):
        first = wait_until(installation.status, 30, "the page", launcher.describe)
        titles_first = len(TITLE.findall(launcher.raw()))
        later = wait_until(lambda: (s := installation.status()) and s["ticks"] >= first["ticks"] + 2 and s,
                           30, "the tick counter to grow", launcher.describe)
        self.assertIsNotNone(later["last_tick"])

        code, body = installation.page()
        self.assertEqual(code, 200)
        self.assertIn("Zarvo demo game", body)
        shown = re.search(r'id="ticks">(\d+)<', body)
        self.assertIsNotNone(shown, body)
        self.assertGreaterEqual(int(shown[1]), later["ticks"])
        self.assertIn('action="/restart"', body)

        titles = wait_until(lambda: (t := TITLE.findall(launcher.raw())) and len(t) >= titles_first + 2 and t,
                            30, "title sequences from the tick records", launcher.describe)
        for average, recent in titles:
            self.assertLess(int(average), PLAUSIBLE_TICK_MS, visible(launcher.raw()[-2000:]))
            self.assertLess(int(recent), PLAUSIBLE_TICK_MS, visible(launcher.raw()[-2000:]))

    def check_restart(self, launcher, installation, unprivileged):
        before = wait_until(installation.status, 30, "the page", launcher.describe)
        old_children = launcher.children()
        self.assertEqual(len(old_children), 3, "expected three children, found %s" % sorted(old_children))
        mark = len(launcher.text())
        log_offset = len(installation.db_log())

        began = time.monotonic()
        self.assertEqual(restart_through_page(installation), 303)
        after_request = launcher.wait_for_sequence(["Eventsystem signaled restart. Restarting...\n",
                                                    "Gracefully terminating processes: SIGTERM..\n"], 30, mark)
        all_ended = launcher.wait_for_text("All processes terminated.\n", 60, after_request)
        for name in CHILDREN:
            died = launcher.wait_for_text('Process "%s" has died! ' % name, 1, after_request)
            self.assertLess(died, all_ended, "%s was reported after the end of all children" % name)
        self.assertIsNone(launcher.process.poll(), "the launcher ended instead of restarting")

        self.timings["restart through the page until the page answers"] = self.check_start(
            launcher, installation, unprivileged, all_ended, began)
        for pid in old_children:
            self.assertFalse(pid_alive(pid), "child %d of the first run survived the restart" % pid)
        # The old server had shut down completely before the new one started.
        restart_log = installation.db_log()[log_offset:]
        self.assertRegex(restart_log, r"(?s)Shutdown complete.*Starting MariaDB")

        after = wait_until(lambda: (s := installation.status()) and s["event_pid"] != before["event_pid"] and s,
                           30, "a new event system", launcher.describe)
        self.assertGreaterEqual(after["ticks"], before["ticks"], "the counter's data was lost in the restart")
        self.assertEqual(after["restarts"], before["restarts"] + 1)
        self.assertFalse(after["restart_requested"])
        wait_until(lambda: (s := installation.status()) and s["ticks"] > after["ticks"], 30,
                   "the counter to grow after the restart", launcher.describe)

    def check_sigint(self, launcher, installation):
        children = launcher.children()
        self.assertEqual(len(children), 3, "expected three children, found %s" % sorted(children))
        mark = len(launcher.text())
        log_offset = len(installation.db_log())

        launcher.signal(signal.SIGINT)
        self.assertEqual(launcher.wait(30), 0, launcher.describe())
        launcher.wait_for_text("Gracefully terminating processes: SIGTERM..\n", 5, mark)
        # The launcher does not wait for its children on SIGINT; they end on
        # the SIGTERM it sent.
        wait_until(lambda: not any(pid_alive(pid) for pid in children), 60,
                   "the children to end after SIGINT", launcher.describe)
        shutdown_log = installation.db_log()[log_offset:]
        self.assertIn("Normal shutdown", shutdown_log, launcher.describe())
        self.assertIn("Shutdown complete", shutdown_log, launcher.describe())
        self.assertFalse(os.path.exists(installation.path("lib", "zarvo_db.pid")))


