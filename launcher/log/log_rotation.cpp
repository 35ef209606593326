// The log file on disk, in the writer: opening FILE for appending and
// rotating it. Calls the system only (log_rotation.h).

#include "log_rotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace logfile {

namespace {

constexpr mode_t logFileMode = 0640;

constexpr int appendingFlags = O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// A file that did not exist, with its mode whatever the umask; -1 otherwise.
int createNew(int directory, const char* name) {
    int fd = openat(directory, name, appendingFlags | O_WRONLY | O_CREAT | O_EXCL, logFileMode);
    if (fd >= 0) {
        fchmod(fd, logFileMode);
    }
    return fd;
}

// Opens name in the directory for appending. A link at the name is never
// followed (ELOOP), and only a regular file is kept (EINVAL otherwise); the
// open itself does not wait on a fifo. A new file gets its mode whatever the
// umask. An existing one is opened for reading too where that is allowed, so
// that its last byte tells whether a line was left open there.
int openAppending(int directory, const char* name) {
    int flags = appendingFlags;
    int fd = createNew(directory, name);
    if (fd < 0 && errno == EEXIST) {
        fd = openat(directory, name, flags | O_RDWR);
        if (fd < 0 && errno == EACCES) {
            fd = openat(directory, name, flags | O_WRONLY);
        }
    }
    if (fd < 0) {
        return -1;
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

bool failRotation(RotationFailure* failure, int error, const char* name) {
    failure->error = error;
    std::snprintf(failure->name, sizeof failure->name, "%s", name);
    return false;
}

// FILE.(keep-1) becomes FILE.keep, ..., FILE.1 becomes FILE.2, after
// FILE.keep was removed. The oldest goes first, so that no rename replaces a
// file: a rename over an existing file makes some filesystems (ext4) write
// out the renamed file's pages at once, which would cost the writer a wait on
// the disk at every rotation. A name that cannot be removed or moved (a
// directory, a file of another user's in a sticky directory) stops it there:
// nothing moves over it, and the gap that the moves so far left is filled by
// the next rotation.
bool moveOlderUp(const Writer* writer, RotationFailure* failure) {
    char older[rotatedNameCapacity];
    char newer[rotatedNameCapacity];
    std::snprintf(older, sizeof older, "%s.%d", writer->name, writer->keep);
    if (unlinkat(writer->directory, older, 0) != 0 && errno != ENOENT) {
        return failRotation(failure, errno, older);
    }
    for (int index = writer->keep - 1; index >= 1; --index) {
        std::snprintf(older, sizeof older, "%s.%d", writer->name, index);
        std::snprintf(newer, sizeof newer, "%s.%d", writer->name, index + 1);
        if (renameat(writer->directory, older, writer->directory, newer) != 0 && errno != ENOENT) {
            return failRotation(failure, errno, older);
        }
    }
    return true;
}

enum class FirstRotated { linked, moved, missing };

// FILE gets the name FILE.1 as well, so that it stays at its own name until
// the new file replaces it; a filesystem without hard links gets the rename
// instead (FILE is missing until the next one). The link never follows a
// symbolic link at FILE, and never replaces a FILE.1 still there.
bool keepAsFirstRotated(const Writer* writer, FirstRotated* how, RotationFailure* failure) {
    char first[rotatedNameCapacity];
    std::snprintf(first, sizeof first, "%s.1", writer->name);
    if (linkat(writer->directory, writer->name, writer->directory, first, 0) == 0) {
        *how = FirstRotated::linked;
        return true;
    }
    if (errno == ENOENT) {
        // Removed by someone else: nothing of it to keep.
        *how = FirstRotated::missing;
        return true;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
        return failRotation(failure, errno, errno == EEXIST ? first : "");
    }
    if (renameat(writer->directory, writer->name, writer->directory, first) != 0) {
        return failRotation(failure, errno, "");
    }
    *how = FirstRotated::moved;
    return true;
}

// The new file under its temporary name, made before anything moves: a
// directory that cannot be written to stops the rotation here. What a writer
// that ended in the middle of a rotation left there goes first.
int makeNewFile(const Writer* writer, const char* temporary, RotationFailure* failure) {
    if (unlinkat(writer->directory, temporary, 0) != 0 && errno != ENOENT) {
        failRotation(failure, errno, temporary);
        return -1;
    }
    int fd = createNew(writer->directory, temporary);
    if (fd < 0) {
        failRotation(failure, errno, errno == EEXIST ? temporary : "");
        return -1;
    }
    fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

} // namespace

// Splits the path at its last slash: the directory (opened) and the name.
int openDirectoryOf(const char* path, char* name, size_t nameSize) {
    const char* slash = std::strrchr(path, '/');
    const char* base = slash == nullptr ? path : slash + 1;
    size_t baseLength = std::strlen(base);
    if (baseLength == 0 || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) {
        errno = EISDIR;
        return -1;
    }
    if (baseLength + suffixRoom >= nameSize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(name, base, baseLength + 1);
    char directory[PATH_MAX];
    if (slash == nullptr) {
        std::snprintf(directory, sizeof directory, ".");
    } else if (slash == path) {
        std::snprintf(directory, sizeof directory, "/");
    } else {
        std::snprintf(directory, sizeof directory, "%.*s", static_cast<int>(slash - path), path);
    }
    return open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens the file (the first time, after a rotation or a failed open),
// without a look at what it holds.
bool openFile(Writer* writer) {
    if (writer->fd >= 0) {
        return true;
    }
    writer->fd = openAppending(writer->directory, writer->name);
    if (writer->fd < 0) {
        writer->openErrno = errno;
        return false;
    }
    return true;
}

// Its size, and whether its last line was left open.
void learnFileEnd(Writer* writer) {
    struct stat status;
    writer->fileSize = fstat(writer->fd, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
    char last = '\n';
    if (writer->fileSize > 0) {
        // Unreadable, it counts as ended.
        [[maybe_unused]] ssize_t ignored = pread(writer->fd, &last, 1, static_cast<off_t>(writer->fileSize - 1));
    }
    writer->fileEndsLine = last == '\n';
    writer->needBreak = !writer->fileEndsLine;
}

bool ensureFile(Writer* writer) {
    if (writer->fd >= 0) {
        return true;
    }
    if (!openFile(writer)) {
        return false;
    }
    learnFileEnd(writer);
    return true;
}

// Replaces FILE with the new file in one rename, after FILE was kept as
// FILE.1 (or removed, keeping none): FILE is never missing (a rename over a
// file is atomic), and FILE.1 is the file FILE was. The rename replaces FILE
// with an empty file: nothing for ext4 to write out. On a failure everything
// is left as it was, but for the older files moved up. Renames and links
// never follow a link.
bool rotate(Writer* writer, RotationFailure* failure) {
    char temporary[rotatedNameCapacity];
    std::snprintf(temporary, sizeof temporary, ".%s.new", writer->name);
    int fd = makeNewFile(writer, temporary, failure);
    if (fd < 0) {
        return false;
    }
    char first[rotatedNameCapacity];
    std::snprintf(first, sizeof first, "%s.1", writer->name);
    FirstRotated how = FirstRotated::missing;
    bool replaced = writer->keep <= 0 || (moveOlderUp(writer, failure) && keepAsFirstRotated(writer, &how, failure));
    if (replaced && renameat(writer->directory, temporary, writer->directory, writer->name) != 0) {
        failRotation(failure, errno, "");
        if (how == FirstRotated::linked) {
            unlinkat(writer->directory, first, 0);
        } else if (how == FirstRotated::moved) {
            renameat(writer->directory, first, writer->directory, writer->name);
        }
        replaced = false;
    }
    if (!replaced) {
        unlinkat(writer->directory, temporary, 0);
        close(fd);
        return false;
    }
    if (writer->fd >= 0) {
        close(writer->fd);
    }
    writer->fd = fd;
    writer->fileSize = 0;
    writer->fileEndsLine = true;
    // The new file starts empty: nothing in it waits for a break.
    writer->needBreak = false;
    return true;
}

} // namespace logfile
