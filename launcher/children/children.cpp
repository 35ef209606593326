// Descriptor hygiene, the child pipes, the process table and spawning.

#include "children.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "console_writer.h"

Child procList[tableSize];
int processes = 0;

namespace {

bool isOpen(int descriptor) {
    return fcntl(descriptor, F_GETFD) != -1;
}

void setNonBlocking(int descriptor) {
    int flags = fcntl(descriptor, F_GETFL);
    if (flags != -1) {
        fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
    }
}

// A bigger pipe lets a chatty child write on between passes; where the system
// refuses, the default size stays. Returns the pipe's size.
size_t enlargePipe(int descriptor) {
    constexpr size_t defaultSize = 64 * 1024;
#ifdef F_SETPIPE_SZ
    static int maximum = -1;
    if (maximum < 0) {
        maximum = 0;
        if (FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
            if (std::fscanf(limit, "%d", &maximum) != 1) {
                maximum = 0;
            }
            std::fclose(limit);
        }
    }
    int size = maximum > 0 ? fcntl(descriptor, F_SETPIPE_SZ, maximum) : -1;
    return size > 0 ? static_cast<size_t>(size) : defaultSize;
#else
    (void)descriptor;
    return defaultSize;
#endif
}

// Both ends close-on-exec: a child gets its pipe ends only as its descriptors
// 1 and 2, through dup2. The pipe's size goes to capacity unless it is null.
bool createChildPipe(int ends[2], size_t* capacity) {
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    size_t size = enlargePipe(ends[0]);
    if (capacity != nullptr) {
        *capacity = size;
    }
    setNonBlocking(ends[0]);
    return true;
}

void closePipe(const int ends[2]) {
    close(ends[0]);
    close(ends[1]);
}

// What a child that could not start tells its parent through the report pipe.
enum class SpawnStep { root = 1, directory = 2, program = 3, parentDeath = 4, signalMask = 5 };

struct SpawnFailure {
    SpawnStep step;
    int error;
};

// Between fork and exec only async-signal-safe calls.
[[noreturn]] void failInChild(int report, SpawnStep step) {
    SpawnFailure failure{step, errno};
    ssize_t ignored = write(report, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
}

// The launcher's own handlers mean nothing in the child; what was ignored
// when the launcher started stays ignored.
void resetCaughtSignals() {
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction current {};
        if (sigaction(number, nullptr, &current) != 0) {
            continue;
        }
        if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) {
            signal(number, SIG_DFL);
        }
    }
}

struct ChildPlace {
    const char* root; // where every child starts
    const char* dir;  // then this directory, relative to the root, when not null
};

// A launcher that is killed outright (kill -9, the OOM killer) must not
// leave the installation running headless: the child gets SIGTERM when its
// parent dies. A parent that died before the prctl took effect is seen from
// the child's new parent.
// A child that could not be tied to the launcher's life is not started.
void followParentsDeath(pid_t launcher, int report) {
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        failInChild(report, SpawnStep::parentDeath);
    }
    if (getppid() != launcher) {
        _exit(0);
    }
}

// Children start as service managers start them: default handlers, nothing
// blocked, so that a SIGTERM always reaches them.
void clearSignalMask(int report) {
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
        failInChild(report, SpawnStep::signalMask);
    }
}

[[noreturn]] void execInChild(char* const argv[], const ChildPlace& place, const int errPipe[2],
                              const int outPipe[2], int report, pid_t launcher) {
    if (dup2(errPipe[1], 2) < 0 || dup2(outPipe[1], 1) < 0) {
        failInChild(report, SpawnStep::program);
    }
    resetCaughtSignals();
    followParentsDeath(launcher, report);
    clearSignalMask(report);
    if (chdir(place.root) != 0) {
        failInChild(report, SpawnStep::root);
    }
    if (place.dir != nullptr && chdir(place.dir) != 0) {
        failInChild(report, SpawnStep::directory);
    }
    char* emptyEnvironment[] = {nullptr};
    execve(argv[0], argv, emptyEnvironment);
    failInChild(report, SpawnStep::program);
}

// Reads the child's report: true when it started its program (the report
// pipe closed at the exec), false with the failure otherwise.
bool childStarted(int report, SpawnFailure* failure) {
    ssize_t count;
    do {
        count = read(report, failure, sizeof *failure);
    } while (count < 0 && errno == EINTR);
    return count != static_cast<ssize_t>(sizeof *failure);
}

// The one waitpid of the launcher, resumed after a signal.
pid_t waitChild(pid_t pid, int* status, int options) {
    pid_t result;
    do {
        result = waitpid(pid, status, options);
    } while (result < 0 && errno == EINTR);
    return result;
}

// A child that failed before its exec ends at once.
void waitForFailedChild(pid_t pid) {
    int status = 0;
    waitChild(pid, &status, 0);
}

int reportSpawnFailure(const SpawnFailure& failure, const ChildPlace& place) {
    if (failure.step == SpawnStep::parentDeath || failure.step == SpawnStep::signalMask) {
        printColoured(errorColour, "%s failed in the child: %s (%d)\n",
                      failure.step == SpawnStep::parentDeath ? "prctl(PR_SET_PDEATHSIG)" : "sigprocmask",
                      std::strerror(failure.error), failure.error);
        return -2;
    }
    if (failure.step != SpawnStep::program) {
        printColoured(errorColour, "chdir to %s failed\n", failure.step == SpawnStep::root ? place.root : place.dir);
        return -3;
    }
    printColoured(errorColour, "posix_spawnp failed with %s\n", std::strerror(failure.error));
    return -2;
}

// Forks with every signal blocked, so that no handler of the launcher runs
// in the child before the exec.
int forkAndExec(char* const argv[], const ChildPlace& place, const int errPipe[2], const int outPipe[2],
                pid_t* pid) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return -1;
    }
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pid_t launcher = getpid();
    if (sigprocmask(SIG_SETMASK, &all, &saved) != 0) {
        // A handler of the launcher could run in the child before its exec.
        int error = errno;
        closePipe(report);
        printColoured(errorColour, "sigprocmask failed before the fork: %s (%d)\n", std::strerror(error), error);
        return -1;
    }
    *pid = fork();
    if (*pid == 0) {
        execInChild(argv, place, errPipe, outPipe, report[1], launcher);
    }
    int forkError = errno;
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    close(report[1]);
    SpawnFailure failure{SpawnStep::program, forkError};
    bool started = *pid > 0 && childStarted(report[0], &failure);
    close(report[0]);
    if (started) {
        return 0;
    }
    if (*pid > 0) {
        waitForFailedChild(*pid);
    }
    return reportSpawnFailure(failure, place);
}

} // namespace

void ensureStandardDescriptors() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (!isOpen(descriptor)) {
            int opened = open("/dev/null", O_RDWR);
            if (opened > 2) {
                close(opened);
            }
        }
    }
}

void markInheritedDescriptorsCloseOnExec() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return;
    }
    int own = dirfd(directory);
    while (dirent* entry = readdir(directory)) {
        char* end = nullptr;
        long descriptor = std::strtol(entry->d_name, &end, 10);
        if (*end == '\0' && descriptor > 2 && descriptor != own) {
            int flags = fcntl(static_cast<int>(descriptor), F_GETFD);
            if (flags != -1) {
                fcntl(static_cast<int>(descriptor), F_SETFD, flags | FD_CLOEXEC);
            }
        }
    }
    closedir(directory);
}

Child* registerEntry(const char* name, Role role) {
    Child* entry = &procList[processes];
    *entry = Child{};
    entry->name = name;
    entry->role = role;
    entry->endStatus = -1;
    entry->errPipe = -1;
    entry->outPipe = -1;
    consoleNameSource(processes, name);
    // Counted only once the record is filled.
    ++processes;
    return entry;
}

Child* childInRole(Role role) {
    for (int i = 0; i < processes; ++i) {
        if (procList[i].role == role) {
            return &procList[i];
        }
    }
    return nullptr;
}

int spawnProcess(char* const argv[], const char* root, const char* dir, Child* record) {
    int errPipe[2];
    int outPipe[2];
    size_t errCapacity = 0;
    if (!createChildPipe(errPipe, &errCapacity)) {
        return -1;
    }
    if (!createChildPipe(outPipe, nullptr)) {
        closePipe(errPipe);
        return -1;
    }
    pid_t pid = 0;
    int result = forkAndExec(argv, ChildPlace{root, dir}, errPipe, outPipe, &pid);
    // The write ends belong to the child alone.
    close(errPipe[1]);
    close(outPipe[1]);
    if (result != 0) {
        close(errPipe[0]);
        close(outPipe[0]);
        return result;
    }
    record->pid = pid;
    record->errPipe = errPipe[0];
    record->errCapacity = errCapacity;
    record->outPipe = outPipe[0];
    return 0;
}

ChildChange collectChange(Child* record, int* status) {
    *status = 0;
    pid_t result = waitChild(record->pid, status, WNOHANG | WUNTRACED);
    if (result < 0) {
        // A child that cannot be waited for is no longer the launcher's to
        // collect: counted as ended, it holds neither the run nor a stop.
        int error = errno;
        record->exited = true;
        errno = error;
        return ChildChange::waitFailed;
    }
    if (result == 0) {
        return ChildChange::none;
    }
    if (WIFSTOPPED(*status)) {
        record->stopped = true;
        return ChildChange::stopped;
    }
    record->exited = true;
    record->endStatus = *status;
    return ChildChange::ended;
}

void closeReadEnd(int* descriptor) {
    if (*descriptor >= 0) {
        close(*descriptor);
        *descriptor = -1;
    }
}
