// The installation's claim: one launcher runs an installation at a time, and
// what a launcher that was killed left behind is cleared before the next one
// starts. The claim is a lock on the root directory itself, which cannot be
// removed while the installation is in it; the lock file beside it names the
// holder and is locked too, for readers and for a launcher that could not
// lock the root.

#include "claim.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "clock.h"
#include "config.h"
#include "console.h"
#include "layout.h"
#include "orphans.h"
#include "platform.h"

namespace {

// The image that executes itself anew names its lock descriptor here.
constexpr const char* handOverVariable = "ZARVO_CLAIM_FD";
constexpr const char* rootHandOverVariable = "ZARVO_CLAIM_ROOT_FD";
constexpr int refusedStatus = exitInstallationTaken;
constexpr int databaseStatus = exitDatabaseFailed;

// The database's socket is under the root, and a socket path must fit
// sockaddr_un.sun_path: 108 bytes with the terminating zero.
constexpr size_t socketPathLimit = 107;
// The socket's path below the root, with the slash that joins them.
constexpr size_t socketTailLength = 1 + std::string_view(layout::databaseSocket).size();

// A launcher that has just taken the lock writes its pid right after; a
// second one that reads the file in between looks again a few times.
constexpr int holderReadTries = 20;
constexpr int64_t holderReadPauseNs = 5 * 1000 * 1000;

int lockDescriptor = -1;
int rootDescriptor = -1;
// Set when this launcher made the lock file, which it takes away again when it
// gives the claim up before it has done anything.
bool createdLockFile = false;

bool socketPathFits(const char* root) {
    return std::strlen(root) + socketTailLength <= socketPathLimit;
}

void reportLongRoot(const char* root) {
    printColoured(errorColour,
                  "The installation's path is too long for the database's socket: %s/%s would be %zu bytes, at most "
                  "%zu fit (a root of at most %zu bytes)\n",
                  root, layout::databaseSocket, std::strlen(root) + socketTailLength, socketPathLimit,
                  socketPathLimit - socketTailLength);
}

// A root without the database's program or the interpreter is no
// installation (a freshly built binary in its build directory): said before
// the lock file or anything else under it is written.
bool reportedNoInstallation(const char* root) {
    const char* missing[2] = {nullptr, nullptr};
    int count = 0;
    for (const char* program : {layout::databaseProgram, layout::phpProgram}) {
        RootPath path = underRoot(root, program);
        struct stat status;
        if (stat(path.text, &status) != 0) {
            missing[count++] = program;
        }
    }
    if (count == 0) {
        return false;
    }
    const char* fix = "make one with scripts/make-installation ROOT";
    if (count == 1) {
        printColoured(errorColour, "%s is no installation: %s is missing; %s\n", root, missing[0], fix);
    } else {
        printColoured(errorColour, "%s is no installation: %s and %s are missing; %s\n", root, missing[0], missing[1],
                      fix);
    }
    flushConsole();
    return true;
}

struct flock wholeFile(short type) {
    struct flock region{};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 0;
    return region;
}

bool lockWholeFile(int fd) {
    struct flock region = wholeFile(F_WRLCK);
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

// --- Who holds the root directory's lock, from the kernel's table of locks.

struct TableEntry {
    bool found;
    bool exact;
    pid_t pid;
};

// One line of /proc/locks, "N: FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE
// START END"; a request that waits ("N: -> FLOCK ...") holds nothing. The
// device may read differently from what stat says (a file system with
// subvolumes), so an entry on the same inode of another device is kept as a
// second choice.
TableEntry exclusiveFlockOn(const char* line, const struct stat& directory) {
    char kind[16];
    char mode[16];
    char access[16];
    long pid = 0;
    unsigned int deviceMajor = 0;
    unsigned int deviceMinor = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid, &deviceMajor, &deviceMinor,
                    &inode) != 7 ||
        std::strcmp(kind, "FLOCK") != 0 || std::strcmp(access, "WRITE") != 0 || inode != directory.st_ino) {
        return {false, false, 0};
    }
    bool exact = deviceMajor == major(directory.st_dev) && deviceMinor == minor(directory.st_dev);
    // Not seen from this pid namespace: 0.
    return {true, exact, pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0};
}

TableEntry rootLockEntry(const struct stat& directory) {
    std::FILE* table = std::fopen("/proc/locks", "re");
    if (table == nullptr) {
        return {false, false, 0};
    }
    TableEntry chosen{false, false, 0};
    char line[256];
    while (!chosen.exact && std::fgets(line, sizeof line, table) != nullptr) {
        TableEntry entry = exclusiveFlockOn(line, directory);
        if (entry.found && (entry.exact || !chosen.found)) {
            chosen = entry;
        }
    }
    std::fclose(table);
    return chosen;
}

// The effective user of the process; false when it cannot be read.
bool effectiveUserOf(pid_t pid, uid_t* user) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    bool found = false;
    unsigned long real = 0;
    unsigned long effective = 0;
    char line[256];
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        found = std::sscanf(line, "Uid: %lu %lu", &real, &effective) == 2;
    }
    *user = static_cast<uid_t>(effective);
    std::fclose(file);
    return found;
}

// Only root, the installation's owner (the owner of lib) and this launcher's
// own user can run the installation; a lock that another user took on a
// directory anyone may read is not a launcher's, and must not keep the
// installation from starting.
bool mayRunTheInstallation(uid_t user, const char* root) {
    RootPath lib = underRoot(root, layout::libraryDir);
    struct stat owner {};
    return user == 0 || user == geteuid() || (stat(lib.text, &owner) == 0 && owner.st_uid == user);
}

enum class RootLock { free, launcher, stranger };

struct RootLockHolder {
    RootLock kind;
    pid_t pid; // 0 when it cannot be told
};

// A lock known to be held by someone the table does not name counts as a
// launcher's: whoever it is, nothing of the installation is taken from it.
RootLockHolder rootLockHolder(const struct stat& directory, const char* root, bool knownHeld) {
    TableEntry entry = rootLockEntry(directory);
    if (!entry.found) {
        return {knownHeld ? RootLock::launcher : RootLock::free, 0};
    }
    uid_t user = 0;
    if (entry.pid > 0 && effectiveUserOf(entry.pid, &user) && !mayRunTheInstallation(user, root)) {
        return {RootLock::stranger, entry.pid};
    }
    return {RootLock::launcher, entry.pid};
}

// --- The hand-over across the launcher's own re-execution.

// The descriptor number that the previous image named in the variable; the
// name is never passed on to anything else.
int handedOverDescriptor(const char* variable) {
    const char* named = std::getenv(variable);
    if (named == nullptr) {
        return -1;
    }
    char* end = nullptr;
    long number = std::strtol(named, &end, 10);
    bool wellFormed = end != named && *end == '\0' && number > 2 && number < INT_MAX;
    unsetenv(variable);
    return wellFormed ? static_cast<int>(number) : -1;
}

// The previous image of this process held the lock and named its descriptor.
// It is taken over only when it is that file, names this process and still
// holds the lock. One whose file was removed or replaced meanwhile is closed,
// so that no child inherits it; the file at the path is taken anew.
int adoptHandedOverLock(const char* lockPath) {
    int fd = handedOverDescriptor(handOverVariable);
    struct stat held {};
    if (fd < 0 || fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || pidInLockFile(fd) != getpid() ||
        !lockWholeFile(fd)) {
        return -1;
    }
    struct stat atPath {};
    if (lstat(lockPath, &atPath) != 0 || !S_ISREG(atPath.st_mode) || !sameFile(held, atPath)) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// The root's lock, when the previous image held it: a lock on the root that
// this process can take again is its own.
int adoptHandedOverRoot(const struct stat& directory) {
    int fd = handedOverDescriptor(rootHandOverVariable);
    struct stat held {};
    if (fd < 0 || fstat(fd, &held) != 0 || !S_ISDIR(held.st_mode) || !sameFile(held, directory) ||
        flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return -1;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

void handOver(int fd, const char* variable) {
    if (fd < 0) {
        return;
    }
    char number[16];
    std::snprintf(number, sizeof number, "%d", fd);
    if (setenv(variable, number, 1) == 0) {
        fcntl(fd, F_SETFD, 0);
    }
}

// --- The root's lock.

enum class RootClaim { held, none, refused };

struct RootClaimResult {
    RootClaim claim;
    pid_t holder;
};

// Held, refused (with the holder's pid, or 0), or none: a root this user may
// not read, a system without such locks, or one that a stranger locked, where
// the lock file is the claim alone.
RootClaimResult takeRootClaim(const char* root) {
    struct stat directory {};
    if (stat(root, &directory) != 0) {
        return {RootClaim::none, 0};
    }
    rootDescriptor = adoptHandedOverRoot(directory);
    if (rootDescriptor >= 0) {
        return {RootClaim::held, 0};
    }
    int fd = open(root, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return {RootClaim::none, 0};
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        rootDescriptor = aboveStandardStreams(fd);
        return {RootClaim::held, 0};
    }
    bool taken = errno == EWOULDBLOCK;
    struct stat locked {};
    RootLockHolder holder{RootLock::free, 0};
    if (taken && fstat(fd, &locked) == 0) {
        holder = rootLockHolder(locked, root, true);
    }
    close(fd);
    if (!taken || holder.kind == RootLock::stranger) {
        return {RootClaim::none, 0};
    }
    return {RootClaim::refused, holder.pid};
}

void releaseRootClaim() {
    if (rootDescriptor >= 0) {
        close(rootDescriptor);
        rootDescriptor = -1;
    }
}

// --- The lock file.

enum class Opened { file, unclaimable, failed };

struct LockFile {
    Opened outcome;
    int fd;
    bool created;
};

// A lock file that root creates belongs to the installation's owner, the
// owner of lib, so that the owner's own launcher can take it later.
void giveToInstallationOwner(int fd, const char* root) {
    RootPath lib = underRoot(root, layout::libraryDir);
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
        bool created = false;
        int fd = open(lockPath, flags);
        if (fd < 0 && errno == ENOENT) {
            fd = open(lockPath, flags | O_CREAT | O_EXCL, 0600);
            if (fd < 0 && errno == EEXIST) {
                continue;
            }
            if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOENT)) {
                // Whoever may not create a file in lib cannot run the
                // installation's database either; it goes on as before.
                return {Opened::unclaimable, -1, false};
            }
            if (fd >= 0) {
                created = true;
                giveToInstallationOwner(fd, root);
            }
        }
        if (fd < 0) {
            return {Opened::failed, -1, false};
        }
        struct stat status {};
        if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
            close(fd);
            errno = EINVAL;
            return {Opened::failed, -1, false};
        }
        return {Opened::file, aboveStandardStreams(fd), created};
    }
    return {Opened::failed, -1, false};
}

// A lock taken on a file that was removed or replaced since it was opened
// holds nothing that the next launcher sees.
bool stillAtPath(int fd, const char* lockPath) {
    struct stat held {};
    struct stat atPath {};
    return fstat(fd, &held) == 0 && lstat(lockPath, &atPath) == 0 && sameFile(held, atPath);
}

// The pid in a lock file that a live process holds, or 0.
pid_t pidOfHeldLockFile(const char* lockPath) {
    int fd = open(lockPath, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    struct flock region = wholeFile(F_WRLCK);
    pid_t pid = fcntl(fd, F_OFD_GETLK, &region) == 0 && region.l_type != F_UNLCK ? holderPid(fd) : 0;
    close(fd);
    return pid;
}

void reportRefusalBy(pid_t holder) {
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

enum class Claim { held, unclaimable, refused, notOwner };

// A lock file that may not be opened is another user's installation: the
// owner of lib/ is the user who runs it.
void reportOwner(const char* root) {
    RootPath lib = underRoot(root, "lib");
    struct stat status {};
    if (stat(lib.text, &status) != 0) {
        return;
    }
    char name[64];
    const passwd* owner = getpwuid(status.st_uid);
    if (owner != nullptr && owner->pw_name != nullptr) {
        std::snprintf(name, sizeof name, "%s", owner->pw_name);
    } else {
        std::snprintf(name, sizeof name, "#%u", static_cast<unsigned>(status.st_uid));
    }
    printColoured(errorColour,
                  "The installation belongs to %s (the owner of %s): run it as that user, for example: sudo -u %s "
                  "%s/bin/zarvo\n",
                  name, lib.text, name, root);
}

// Locks the file at the path, and looks again when it was replaced between
// the opening and the lock.
Claim lockTheFile(const char* root, const char* lockPath) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        LockFile lock = openLockFile(root, lockPath);
        if (lock.outcome == Opened::unclaimable) {
            return Claim::unclaimable;
        }
        if (lock.outcome == Opened::failed || lock.fd < 0) {
            int error = errno;
            reportLockFailure(lockPath, error);
            if (error == EACCES || error == EPERM) {
                reportOwner(root);
                return Claim::notOwner;
            }
            return Claim::refused;
        }
        if (!lockWholeFile(lock.fd)) {
            int error = errno;
            if (error == EAGAIN || error == EACCES) {
                reportRefusalBy(holderPid(lock.fd));
            } else {
                reportLockFailure(lockPath, error);
            }
            close(lock.fd);
            return Claim::refused;
        }
        if (stillAtPath(lock.fd, lockPath)) {
            lockDescriptor = lock.fd;
            createdLockFile = lock.created;
            return Claim::held;
        }
        close(lock.fd);
    }
    reportLockFailure(lockPath, EAGAIN);
    return Claim::refused;
}

Claim takeLock(const char* root) {
    RootPath lockPath = underRoot(root, layout::lockFile);
    RootClaimResult rootClaim = takeRootClaim(root);
    if (rootClaim.claim == RootClaim::refused) {
        reportRefusalBy(rootClaim.holder > 0 ? rootClaim.holder : pidOfHeldLockFile(lockPath.text));
        return Claim::refused;
    }
    lockDescriptor = adoptHandedOverLock(lockPath.text);
    Claim claim = lockDescriptor >= 0 ? Claim::held : lockTheFile(root, lockPath.text);
    if (claim != Claim::held) {
        releaseRootClaim();
    }
    return claim;
}

// Gives up a claim taken a moment ago, before anything of the root was
// touched; a lock file made for it goes too, while it is still locked, so that
// a launcher that opened it meanwhile sees it gone and looks again.
void giveUpClaim(const char* root) {
    RootPath lockPath = underRoot(root, layout::lockFile);
    if (createdLockFile && stillAtPath(lockDescriptor, lockPath.text)) {
        unlink(lockPath.text);
    }
    close(lockDescriptor);
    lockDescriptor = -1;
    createdLockFile = false;
    releaseRootClaim();
}

} // namespace

int claimInstallation(const char* root) {
    if (reportedNoInstallation(root)) {
        return exitNoInstallation;
    }
    if (!socketPathFits(root)) {
        reportLongRoot(root);
        flushConsole();
        return databaseStatus;
    }
    Claim claim = takeLock(root);
    if (claim == Claim::refused || claim == Claim::notOwner) {
        flushConsole();
        return claim == Claim::notOwner ? exitNotTheOwner : refusedStatus;
    }
    if (claim == Claim::unclaimable) {
        return 0;
    }
    // A server of this root that a live launcher started is that launcher's,
    // whatever became of its lock file.
    if (pid_t other = launcherOfARunningServer(root)) {
        giveUpClaim(root);
        reportRefusalBy(other);
        flushConsole();
        return refusedStatus;
    }
    writeOwnPid(lockDescriptor);
    // Only the holder may take what it finds for leftovers: a live
    // launcher's server and files would hold the lock.
    bool cleared = stopOrphanedDatabases(root);
    RootPath config = underRoot(root, layout::configFile);
    removeSaveLeftovers(config.text);
    flushConsole();
    return cleared ? 0 : databaseStatus;
}

void keepClaimAcrossReexec() {
    handOver(lockDescriptor, handOverVariable);
    handOver(rootDescriptor, rootHandOverVariable);
}

pid_t rootClaimHolder(const char* root) {
    struct stat directory {};
    if (stat(root, &directory) != 0) {
        return 0;
    }
    RootLockHolder holder = rootLockHolder(directory, root, false);
    return holder.kind == RootLock::launcher ? holder.pid : 0;
}

ClaimHolder installationHolder(const char* root) {
    struct stat directory {};
    RootLockHolder onRoot{RootLock::free, 0};
    if (stat(root, &directory) == 0) {
        onRoot = rootLockHolder(directory, root, false);
    }
    RootPath lockPath = underRoot(root, layout::lockFile);
    int fd = open(lockPath.text, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (onRoot.kind == RootLock::launcher) {
            return {ClaimState::held, onRoot.pid};
        }
        return {errno == ENOENT ? ClaimState::free : ClaimState::unknown, 0};
    }
    // Asking is not taking: a launcher that starts meanwhile still gets it.
    struct flock region = wholeFile(F_WRLCK);
    ClaimHolder holder{ClaimState::unknown, 0};
    if (fcntl(fd, F_OFD_GETLK, &region) == 0) {
        holder.state = region.l_type == F_UNLCK ? ClaimState::free : ClaimState::held;
        holder.pid = holder.state == ClaimState::held ? pidInLockFile(fd) : 0;
    }
    close(fd);
    if (onRoot.kind == RootLock::launcher) {
        // The root's lock outlasts a lock file that was removed or replaced.
        holder.state = ClaimState::held;
        holder.pid = onRoot.pid > 0 ? onRoot.pid : holder.pid;
    }
    return holder;
}
