"""Helpers for the tests of the installation's claim and of what a killed launcher leaves behind."""

import fcntl
import os
import shutil
import subprocess
import tempfile

from harness import BASE_ENV, DEFAULT_TIMEOUT, FAKE_MYSQLD, FAKE_PHP, NOTICE, ZARVO_BIN, error, mysqld_argv

NOBODY = 65534
# A user who owns nothing of the installation and is no launcher's.
STRANGER = 4321
REFUSED = 5


def refused(pid):
    return error(b"Another launcher runs this installation (pid %d)\n" % pid)


def lock_failed(path, reason):
    return error(b"Cannot take the installation's lock %s: %s\n" % (path.encode(), reason))


def outlived(pid):
    return error(b"A database server of this installation outlived its launcher (pid %d): stopping it\n" % pid)


def killed(pid):
    return error(b"The database server (pid %d) did not end: SIGKILL\n" % pid)


def notice(user):
    return NOTICE if user is not None else b""


def prepare_for(root, user, port=8080):
    """A root that `user` (None: root) can run: lib and the records writable, a port it may bind."""
    if user is not None:
        for name in ("lib", "record", "tmp"):
            os.chmod(root.file(name), 0o777)
    root.write("lib/launcher.ini", b"webPort=%d\n" % port)


def as_user(user):
    def become():
        if user is not None:
            os.setgroups([])
            os.setgid(user)
            os.setuid(user)
    return become


def control(root, *words, user=None):
    """Runs ROOT/bin/zarvo WORDS (a control command) from another directory; (status, stdout, stderr)."""
    done = subprocess.run([root.file("bin/zarvo")] + list(words), cwd="/", env=dict(BASE_ENV),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=DEFAULT_TIMEOUT,
                          preexec_fn=as_user(user))
    return done.returncode, done.stdout, done.stderr


def lock_root_as(test, root, user):
    """A process of `user` that holds a lock on the root directory, as anyone who may read it can, for
    the rest of the test."""
    said, tell = os.pipe()
    hold, release = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(said)
            os.close(release)
            as_user(user)()
            fd = os.open(root.path, os.O_RDONLY | os.O_DIRECTORY)
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.write(tell, b"held\n")
            os.read(hold, 1)
        finally:
            os._exit(0)
    os.close(tell)
    os.close(hold)
    root.extra_pids.append(pid)
    test.addCleanup(os.waitpid, pid, 0)
    test.addCleanup(os.close, release)
    try:
        test.assertEqual(os.read(said, 16), b"held\n")
    finally:
        os.close(said)


def start_database_by_hand(test, root, user=None):
    """A database server of this root that no launcher started: its parent is the test."""
    proc = subprocess.Popen(mysqld_argv(root.path, admin=user is None), cwd=root.path, env={},
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=as_user(user))
    root.extra_pids.append(proc.pid)

    def reap():
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    test.addCleanup(reap)
    return proc


def record_lines(record):
    with open(record.path, "rb") as f:
        return f.read().decode("latin-1").splitlines()


class LongRoot:
    """An installation root whose path has exactly `length` bytes (the fakes in place)."""

    def __init__(self, test, length):
        self.base = os.path.realpath(tempfile.mkdtemp(prefix="zarvo-long-"))
        os.chmod(self.base, 0o755)
        test.addCleanup(shutil.rmtree, self.base, True)
        name_length = length - len(self.base) - 1
        if name_length < 1:
            raise AssertionError("the temporary directory's path is already %d bytes" % len(self.base))
        # Several components, none beyond a name's 255 bytes.
        parts, left = [], name_length
        while left > 0:
            take = min(left, 200)
            if left - take == 1:
                take -= 1
            parts.append("r" * take)
            left -= take + 1
        self.path = os.path.join(self.base, *parts)
        assert len(self.path) == length, (len(self.path), length)
        for d in ("bin", "lib", "lib/php", "db", "tmp", "htdocs", "record", "scenario", "sync"):
            os.makedirs(os.path.join(self.path, d), exist_ok=True)
        for name in ("lib/my.cnf", "lib/php.ini", "htdocs/index.php"):
            with open(os.path.join(self.path, name), "wb"):
                pass
        shutil.copy2(ZARVO_BIN, os.path.join(self.path, "bin/zarvo"))
        shutil.copy2(FAKE_MYSQLD, os.path.join(self.path, "bin/mysqld"))
        shutil.copy2(FAKE_PHP, os.path.join(self.path, "bin/php"))

    def file(self, *parts):
        return os.path.join(self.path, *parts)

    def adopt(self, launcher):
        """The run in this root; the launcher ends it itself at cleanup."""
        self.launcher = launcher

