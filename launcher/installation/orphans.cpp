// Database servers left running by a launcher that was killed outright. Its
// children get SIGTERM when it dies, but a server still in its first moments
// loses that SIGTERM, never finishes starting and ignores every later one.

#include "orphans.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "claim.h"
#include "clock.h"
#include "console.h"
#include "layout.h"
#include "proc_stat.h"

namespace {

// A server takes SIGTERM once its pid file has existed this long.
constexpr int64_t readyMarginMs = 50;
// How long a server gets to write its pid file, and then to end after its
// SIGTERM, before it is killed.
constexpr int64_t readinessWaitMs = 3000;
constexpr int64_t shutdownWaitMs = 5000;
// How often the pid file is looked for while the server is being waited for.
constexpr int lookStepMs = 10;
// The most servers handled in one start; there is normally none, or one.
constexpr int orphanLimit = 16;

struct Paths {
    char program[PATH_MAX + 32];
    char pidFile[PATH_MAX + 32];
    char argument[PATH_MAX + 48];
};

Paths pathsOf(const char* root) {
    Paths paths;
    joinUnderRoot(paths.program, sizeof paths.program, root, layout::databaseProgram);
    joinUnderRoot(paths.pidFile, sizeof paths.pidFile, root, layout::databasePidFile);
    std::snprintf(paths.argument, sizeof paths.argument, "--pid-file=%s", paths.pidFile);
    return paths;
}

// Whether the process runs the installation's database program for its pid
// file: the program as the launcher starts it, and the pid file among its
// arguments. Another program that names the file is none of the
// installation's servers. A process that cannot be read (gone, or not ours to
// look at) is none either.
bool isServerOf(pid_t pid, const Paths& paths) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    bool found = false;
    char* argument = nullptr;
    size_t capacity = 0;
    bool program = getdelim(&argument, &capacity, '\0', file) > 0 && std::strcmp(argument, paths.program) == 0;
    while (program && !found && getdelim(&argument, &capacity, '\0', file) > 0) {
        found = std::strcmp(argument, paths.argument) == 0;
    }
    std::free(argument);
    std::fclose(file);
    return found;
}

// The parent of the process by its record; 0 when it cannot be read.
pid_t parentOf(pid_t pid) {
    char text[512];
    const char* fields = readProcessStat(pid, text, sizeof text);
    if (fields == nullptr) {
        return 0;
    }
    // The state letter, then the parent.
    char state = 0;
    long parent = 0;
    if (std::sscanf(fields, " %c %ld", &state, &parent) != 2 || parent <= 0 || parent > INT_MAX) {
        return 0;
    }
    return static_cast<pid_t>(parent);
}

struct Executable {
    char path[PATH_MAX + 16];
    bool known;
};

// The program the process runs, as the kernel names it, without the mark of
// a program file that was replaced since it was started.
Executable executableOf(const char* link) {
    Executable program{};
    ssize_t length = readlink(link, program.path, sizeof program.path - 1);
    if (length <= 0) {
        return program;
    }
    program.path[length] = '\0';
    constexpr const char* replaced = " (deleted)";
    size_t mark = std::strlen(replaced);
    if (static_cast<size_t>(length) > mark && std::strcmp(program.path + length - mark, replaced) == 0) {
        program.path[static_cast<size_t>(length) - mark] = '\0';
    }
    program.known = true;
    return program;
}

bool runsThisProgram(pid_t pid) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    struct stat theirs {};
    struct stat ours {};
    if (stat(link, &theirs) == 0 && stat("/proc/self/exe", &ours) == 0 && theirs.st_dev == ours.st_dev &&
        theirs.st_ino == ours.st_ino) {
        return true;
    }
    Executable their = executableOf(link);
    Executable own = executableOf("/proc/self/exe");
    return their.known && own.known && std::strcmp(their.path, own.path) == 0;
}

// A launcher of this root: the program this launcher runs (the root is where
// that program lies), or the holder of the root's claim.
bool isLauncherOf(pid_t pid, const char* root) {
    return pid > 1 && (runsThisProgram(pid) || pid == rootClaimHolder(root));
}

struct Server {
    pid_t pid;
    pid_t parent;
};

// The root's database servers, each with its parent.
int findServers(const Paths& paths, Server* found, int limit) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    int count = 0;
    pid_t self = getpid();
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid > INT_MAX || pid == self) {
            continue;
        }
        if (count < limit && isServerOf(static_cast<pid_t>(pid), paths)) {
            found[count] = {static_cast<pid_t>(pid), parentOf(static_cast<pid_t>(pid))};
            ++count;
        }
    }
    closedir(proc);
    return count;
}

// A handle that stays with the process, so that a signal never reaches
// another process that took over its number; -1 where the system has none.
int openProcessHandle(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

struct Orphan {
    pid_t pid;
    int handle;
    bool termSent;
};

int sendSignal(const Orphan& orphan, int number) {
#ifdef SYS_pidfd_send_signal
    if (orphan.handle >= 0) {
        return static_cast<int>(syscall(SYS_pidfd_send_signal, orphan.handle, number, nullptr, 0));
    }
#endif
    return kill(orphan.pid, number);
}

// A process that has ended, reaped or not, counts as gone.
bool hasEnded(const Orphan& orphan) {
    if (orphan.handle >= 0) {
        pollfd watched{orphan.handle, POLLIN, 0};
        return poll(&watched, 1, 0) > 0;
    }
    char text[512];
    const char* fields = readProcessStat(orphan.pid, text, sizeof text);
    return fields == nullptr || fields[0] == '\0' || fields[1] == 'Z' || fields[1] == 'X';
}

// Sleeps until the process ends or the time is up, whichever comes first.
void waitForEnd(const Orphan& orphan, int milliseconds) {
    if (orphan.handle >= 0) {
        pollfd watched{orphan.handle, POLLIN, 0};
        [[maybe_unused]] int ready = poll(&watched, 1, milliseconds);
        return;
    }
    int step = milliseconds < lookStepMs ? milliseconds : lookStepMs;
    sleepBriefly(static_cast<int64_t>(step) * 1000000);
}

int64_t realtimeMs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The pid that the pid file names, or 0.
pid_t pidInFile(const char* path) {
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return 0;
    }
    long pid = 0;
    if (std::fscanf(file, "%ld", &pid) != 1 || pid <= 0 || pid > INT_MAX) {
        pid = 0;
    }
    std::fclose(file);
    return static_cast<pid_t>(pid);
}

// Whether the server's own pid file has existed for the margin: by its age
// where the clock allows, else from when it was first seen here. A file left
// by an earlier server says nothing about this one.
bool canTakeTermination(pid_t pid, const char* pidFile, int64_t* firstSeen) {
    struct stat status {};
    if (stat(pidFile, &status) != 0 || !S_ISREG(status.st_mode) || pidInFile(pidFile) != pid) {
        return false;
    }
    int64_t now = monotonicMs();
    if (*firstSeen == 0) {
        *firstSeen = now;
    }
    int64_t age = realtimeMs() - (static_cast<int64_t>(status.st_mtim.tv_sec) * 1000 +
                                  status.st_mtim.tv_nsec / 1000000);
    return age >= readyMarginMs || now - *firstSeen >= readyMarginMs;
}

bool killOrphan(Orphan& orphan) {
    printColoured(errorColour, "The database server (pid %d) did not end: SIGKILL\n", static_cast<int>(orphan.pid));
    flushConsole();
    if (sendSignal(orphan, SIGKILL) != 0 && errno != ESRCH) {
        return false;
    }
    // SIGKILL cannot be refused; the wait only bounds a process in the
    // kernel's hands.
    for (int64_t deadline = monotonicMs() + shutdownWaitMs; !hasEnded(orphan) && monotonicMs() < deadline;) {
        waitForEnd(orphan, lookStepMs);
    }
    return hasEnded(orphan);
}

// SIGTERM once the server can take it, SIGKILL when it is still there when
// the waits are over.
bool stopOrphan(Orphan& orphan, const char* pidFile) {
    int64_t firstSeen = 0;
    int64_t deadline = monotonicMs() + readinessWaitMs;
    while (!hasEnded(orphan) && monotonicMs() < deadline) {
        if (!orphan.termSent && canTakeTermination(orphan.pid, pidFile, &firstSeen)) {
            if (sendSignal(orphan, SIGTERM) != 0 && errno != ESRCH) {
                return false;
            }
            orphan.termSent = true;
            deadline = monotonicMs() + shutdownWaitMs;
        }
        waitForEnd(orphan, orphan.termSent ? static_cast<int>(remainingMs(deadline)) : lookStepMs);
    }
    return hasEnded(orphan) || killOrphan(orphan);
}

void reportStopFailure(const Orphan& orphan, int error) {
    printColoured(errorColour, "Could not stop the database server (pid %d): %s\n", static_cast<int>(orphan.pid),
                  std::strerror(error));
}

} // namespace

bool stopOrphanedDatabases(const char* root) {
    Paths paths = pathsOf(root);
    Server found[orphanLimit];
    int count = findServers(paths, found, orphanLimit);
    bool stoppedAll = true;
    for (int i = 0; i < count; ++i) {
        // A launcher's own server; a server is reparented only when its
        // launcher ends, so this holds while it is being stopped.
        if (found[i].parent == getpid() || isLauncherOf(found[i].parent, root)) {
            continue;
        }
        Orphan orphan{found[i].pid, openProcessHandle(found[i].pid), false};
        // The handle is checked against the command line once more, so that
        // it is the server and not a process that took over its number.
        if (!isServerOf(orphan.pid, paths)) {
            if (orphan.handle >= 0) {
                close(orphan.handle);
            }
            continue;
        }
        printColoured(errorColour, "A database server of this installation outlived its launcher (pid %d): stopping it\n",
                      static_cast<int>(orphan.pid));
        flushConsole();
        if (!stopOrphan(orphan, paths.pidFile)) {
            reportStopFailure(orphan, errno);
            stoppedAll = false;
        }
        if (orphan.handle >= 0) {
            close(orphan.handle);
        }
    }
    return stoppedAll;
}

pid_t launcherOfARunningServer(const char* root) {
    Paths paths = pathsOf(root);
    Server found[orphanLimit];
    int count = findServers(paths, found, orphanLimit);
    for (int i = 0; i < count; ++i) {
        if (found[i].parent != getpid() && isLauncherOf(found[i].parent, root)) {
            return found[i].parent;
        }
    }
    return 0;
}
