// The installation's claim: one launcher runs an installation at a time, and
// what a launcher that was killed left behind is cleared before the next one
// starts.

#include "claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "config.h"
#include "console.h"
#include "orphans.h"
#include "platform.h"

namespace {

constexpr const char* lockName = "lib/zarvo.lock";
constexpr const char* configName = "lib/launcher.ini";
// The image that executes itself anew names its lock descriptor here.
constexpr const char* handOverVariable = "ZARVO_CLAIM_FD";
constexpr int refusedStatus = 5;
constexpr int databaseStatus = 2;

// The database's socket is ROOT/lib/zarvo_db.sock, and a socket path must fit
// sockaddr_un.sun_path: 108 bytes with the terminating zero.
constexpr size_t socketPathLimit = 107;
constexpr const char* socketName = "/lib/zarvo_db.sock";

// A launcher that has just taken the lock writes its pid right after; a
// second one that reads the file in between looks again a few times.
constexpr int holderReadTries = 20;
constexpr int64_t holderReadPauseNs = 5 * 1000 * 1000;

int lockDescriptor = -1;

struct RootPath {
    char text[PATH_MAX + 32];
};

RootPath underRoot(const char* root, const char* name) {
    RootPath path;
    std::snprintf(path.text, sizeof path.text, "%s/%s", root, name);
    return path;
}

bool socketPathFits(const char* root) {
    return std::strlen(root) + std::strlen(socketName) <= socketPathLimit;
}

void reportLongRoot(const char* root) {
    printColoured(errorColour,
                  "The installation's path is too long for the database's socket: %s%s would be %zu bytes, at most "
                  "%zu fit (a root of at most %zu bytes)\n",
                  root, socketName, std::strlen(root) + std::strlen(socketName), socketPathLimit,
                  socketPathLimit - std::strlen(socketName));
}

flock wholeFile(short type) {
    flock region{};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 0;
    return region;
}

bool lockWholeFile(int fd) {
    flock region = wholeFile(F_WRLCK);
    return fcntl(fd, F_OFD_SETLK, &region) == 0;
}

// The pid the file names, or 0 when it names none (yet).
pid_t pidInLockFile(int fd) {
    char text[32];
    ssize_t count = pread(fd, text, sizeof text - 1, 0);
    if (count <= 0) {
        return 0;
    }
    text[count] = '\0';
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    if (end == text || *end != '\n' || pid <= 0 || pid > INT_MAX) {
        return 0;
    }
    return static_cast<pid_t>(pid);
}

pid_t holderPid(int fd) {
    pid_t pid = pidInLockFile(fd);
    for (int tries = 1; pid == 0 && tries < holderReadTries; ++tries) {
        sleepBriefly(holderReadPauseNs);
        pid = pidInLockFile(fd);
    }
    return pid;
}

void writeOwnPid(int fd) {
    char text[32];
    int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) == 0 && length > 0) {
        [[maybe_unused]] ssize_t written = pwrite(fd, text, static_cast<size_t>(length), 0);
    }
}

// A launcher started without some of its standard streams must not hold its
// lock under one of their numbers, where a child's stream would be.
int aboveStandardStreams(int fd) {
    if (fd > 2) {
        return fd;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The previous image of this process held the lock and named its descriptor.
// It is taken over only when it is that file, names this process and still
// holds the lock; the name is never passed on to anything else.
int adoptHandedOverLock(const char* lockPath) {
    const char* named = std::getenv(handOverVariable);
    if (named == nullptr) {
        return -1;
    }
    char* end = nullptr;
    long number = std::strtol(named, &end, 10);
    bool wellFormed = end != named && *end == '\0' && number > 2 && number < INT_MAX;
    unsetenv(handOverVariable);
    if (!wellFormed) {
        return -1;
    }
    int fd = static_cast<int>(number);
    struct stat held {};
    struct stat atPath {};
    if (fstat(fd, &held) != 0 || lstat(lockPath, &atPath) != 0 || !S_ISREG(atPath.st_mode) ||
        !sameFile(held, atPath) || pidInLockFile(fd) != getpid() || !lockWholeFile(fd)) {
        return -1;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

enum class Opened { file, unclaimable, failed };

struct LockFile {
    Opened outcome;
    int fd;
};

// A lock file that root creates belongs to the installation's owner, the
// owner of lib, so that the owner's own launcher can take it later.
void giveToInstallationOwner(int fd, const char* root) {
    RootPath lib = underRoot(root, "lib");
    struct stat owner {};
    if (geteuid() == 0 && stat(lib.text, &owner) == 0 && owner.st_uid != 0) {
        [[maybe_unused]] int ignored = fchown(fd, owner.st_uid, owner.st_gid);
    }
}

// Never through a link planted at the path, never a fifo or a device, never
// a file that has another name too.
LockFile openLockFile(const char* root, const char* lockPath) {
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(lockPath, flags);
        if (fd < 0 && errno == ENOENT) {
            fd = open(lockPath, flags | O_CREAT | O_EXCL, 0600);
            if (fd < 0 && errno == EEXIST) {
                continue;
            }
            if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOENT)) {
                // Whoever may not create a file in lib cannot run the
                // installation's database either; it goes on as before.
                return {Opened::unclaimable, -1};
            }
            if (fd >= 0) {
                giveToInstallationOwner(fd, root);
            }
        }
        if (fd < 0) {
            return {Opened::failed, -1};
        }
        struct stat status {};
        if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
            close(fd);
            errno = EINVAL;
            return {Opened::failed, -1};
        }
        return {Opened::file, aboveStandardStreams(fd)};
    }
    return {Opened::failed, -1};
}

void reportRefusal(int fd) {
    pid_t holder = holderPid(fd);
    if (holder > 0) {
        printColoured(errorColour, "Another launcher runs this installation (pid %d)\n", static_cast<int>(holder));
    } else {
        printColoured(errorColour, "Another launcher runs this installation\n");
    }
}

void reportLockFailure(const char* lockPath, int error) {
    const char* reason = error == ELOOP ? "it is a symbolic link"
                         : error == EINVAL ? "it is not a regular file of its own"
                                           : std::strerror(error);
    printColoured(errorColour, "Cannot take the installation's lock %s: %s\n", lockPath, reason);
}

enum class Claim { held, unclaimable, refused };

Claim takeLock(const char* root) {
    RootPath lockPath = underRoot(root, lockName);
    int adopted = adoptHandedOverLock(lockPath.text);
    if (adopted >= 0) {
        lockDescriptor = adopted;
        return Claim::held;
    }
    LockFile lock = openLockFile(root, lockPath.text);
    if (lock.outcome == Opened::unclaimable) {
        return Claim::unclaimable;
    }
    if (lock.outcome == Opened::failed || lock.fd < 0) {
        reportLockFailure(lockPath.text, errno);
        return Claim::refused;
    }
    if (!lockWholeFile(lock.fd)) {
        int error = errno;
        if (error == EAGAIN || error == EACCES) {
            reportRefusal(lock.fd);
        } else {
            reportLockFailure(lockPath.text, error);
        }
        close(lock.fd);
        return Claim::refused;
    }
    writeOwnPid(lock.fd);
    lockDescriptor = lock.fd;
    return Claim::held;
}

} // namespace

int claimInstallation(const char* root) {
    if (!socketPathFits(root)) {
        reportLongRoot(root);
        flushConsole();
        return databaseStatus;
    }
    Claim claim = takeLock(root);
    if (claim == Claim::refused) {
        flushConsole();
        return refusedStatus;
    }
    if (claim == Claim::unclaimable) {
        return 0;
    }
    // Only the holder may take what it finds for leftovers: a live
    // launcher's server and files would hold the lock.
    bool cleared = stopOrphanedDatabases(root);
    RootPath config = underRoot(root, configName);
    removeSaveLeftovers(config.text);
    flushConsole();
    return cleared ? 0 : databaseStatus;
}

void keepClaimAcrossReexec() {
    if (lockDescriptor < 0) {
        return;
    }
    char number[16];
    std::snprintf(number, sizeof number, "%d", lockDescriptor);
    if (setenv(handOverVariable, number, 1) == 0) {
        fcntl(lockDescriptor, F_SETFD, 0);
    }
}

ClaimHolder installationHolder(const char* root) {
    RootPath lockPath = underRoot(root, lockName);
    int fd = open(lockPath.text, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return {errno == ENOENT ? ClaimState::free : ClaimState::unknown, 0};
    }
    // Asking is not taking: a launcher that starts meanwhile still gets it.
    flock region = wholeFile(F_WRLCK);
    ClaimHolder holder{ClaimState::unknown, 0};
    if (fcntl(fd, F_OFD_GETLK, &region) == 0) {
        holder.state = region.l_type == F_UNLCK ? ClaimState::free : ClaimState::held;
        holder.pid = holder.state == ClaimState::held ? pidInLockFile(fd) : 0;
    }
    close(fd);
    return holder;
}
