#!/usr/bin/python3
"""A filesystem in memory whose writes can be held, as a stuck network or
FUSE disk holds them: mounted at the path given, in the foreground.

Standard input takes lines "hold" and "release". Standard output says
"mounted" once the filesystem serves, "holding" once a hold is in force, and
"held" when a write begins to wait (once per hold). Everything but writes is answered at once, so the test can
still read what the filesystem holds.
"""

import errno
import stat
import sys
import threading
import time

import fuse

fuse.fuse_python_api = (0, 2)


class Node:
    def __init__(self, mode):
        self.mode = mode
        self.data = bytearray()
        now = time.time()
        self.times = now


class Stat(fuse.Stat):
    def __init__(self, node):
        self.st_mode = node.mode
        self.st_ino = 0
        self.st_dev = 0
        self.st_nlink = 2 if stat.S_ISDIR(node.mode) else 1
        self.st_uid = 0
        self.st_gid = 0
        self.st_size = len(node.data)
        self.st_atime = self.st_mtime = self.st_ctime = int(node.times)


class HeldWrites(fuse.Fuse):
    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self._nodes = {"/": Node(stat.S_IFDIR | 0o755)}
        self._guard = threading.Lock()
        self._released = threading.Condition(self._guard)
        self._held = False
        self._told = False

    def fsinit(self):
        threading.Thread(target=self._control, daemon=True).start()
        say("mounted")

    def _control(self):
        for line in sys.stdin:
            with self._guard:
                if line.strip() == "hold":
                    self._held = True
                    self._told = False
                    say("holding")
                elif line.strip() == "release":
                    self._held = False
                    self._released.notify_all()

    def getattr(self, path):
        node = self._nodes.get(path)
        if node is None:
            return -errno.ENOENT
        return Stat(node)

    def readdir(self, path, offset):
        for name in (".", ".."):
            yield fuse.Direntry(name)
        prefix = path.rstrip("/") + "/"
        for other in list(self._nodes):
            if other != "/" and other.startswith(prefix) and "/" not in other[len(prefix):]:
                yield fuse.Direntry(other[len(prefix):])

    def mknod(self, path, mode, dev):
        if path in self._nodes:
            return -errno.EEXIST
        if not stat.S_ISREG(mode):
            return -errno.EPERM
        self._nodes[path] = Node(mode)
        return 0

    def open(self, path, flags):
        return 0 if path in self._nodes else -errno.ENOENT

    def read(self, path, size, offset):
        node = self._nodes.get(path)
        if node is None:
            return -errno.ENOENT
        return bytes(node.data[offset:offset + size])

    def write(self, path, buf, offset):
        with self._guard:
            if self._held and not self._told:
                self._told = True
                say("held")
            while self._held:
                self._released.wait()
        node = self._nodes.get(path)
        if node is None:
            return -errno.ENOENT
        end = offset + len(buf)
        if len(node.data) < offset:
            node.data.extend(b"\0" * (offset - len(node.data)))
        node.data[offset:end] = buf
        return len(buf)

    def truncate(self, path, size):
        node = self._nodes.get(path)
        if node is None:
            return -errno.ENOENT
        del node.data[size:]
        return 0

    def chmod(self, path, mode):
        node = self._nodes.get(path)
        if node is None:
            return -errno.ENOENT
        node.mode = stat.S_IFMT(node.mode) | stat.S_IMODE(mode)
        return 0

    def chown(self, path, uid, gid):
        return 0

    def utimens(self, path, accessed, modified):
        return 0

    def unlink(self, path):
        return 0 if self._nodes.pop(path, None) is not None else -errno.ENOENT

    def rename(self, old, new):
        node = self._nodes.pop(old, None)
        if node is None:
            return -errno.ENOENT
        self._nodes[new] = node
        return 0

    def release(self, path, flags):
        return 0

    def flush(self, path):
        return 0

    def fsync(self, path, datasync):
        return 0


def say(word):
    sys.stdout.write(word + "\n")
    sys.stdout.flush()


def main():
    server = HeldWrites(version="held writes", usage="held_writes_fs.py MOUNTPOINT -f",
                        dash_s_do="setsingle")
    server.parse(errex=1)
    server.multithreaded = True
    server.main()


if __name__ == "__main__":
    main()
