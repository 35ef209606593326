// Termination and self-restart: signal hooks, the wake pipe, the exit hook,
// interruptible pauses and the database's held SIGTERM.

#include "termination.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "children.h"
#include "clock.h"
#include "console.h"
#include "platform.h"
#include "process_table.h"

bool hasExited = false;
int restart = 0;
volatile sig_atomic_t terminationRequested = 0;
volatile sig_atomic_t childStateChanged = 0;
int wakePipe[2] = {-1, -1};
int64_t databaseReadyAt = 0;

namespace {

// The server ignores a SIGTERM that reaches it while it is still starting and
// then never ends, so until it is ready its SIGTERM is held back.
constexpr int databaseReadyMarginMs = 50;
constexpr int databaseHoldLimitMs = 5000;
constexpr int databaseHoldStepMs = 5;

const char* databasePidPath = nullptr; // absolute: termination may run from any directory

void wakeMainFlow(char reason) {
    int savedErrno = errno;
    ssize_t ignored = write(wakePipe[1], &reason, 1);
    (void)ignored;
    errno = savedErrno;
}

void childStateHandler(int) {
    childStateChanged = 1;
    wakeMainFlow('c');
}

bool installHandler(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(signalNumber, &action, nullptr) == 0;
}

bool databaseIsStarting() {
    return holdsChild(childInRole(Role::database)) &&
           (databaseReadyAt == 0 || monotonicMs() - databaseReadyAt < databaseReadyMarginMs);
}

// Waits, bounded, until the starting database is ready for its SIGTERM or has
// ended; it is never killed harder than with SIGTERM.
void sendDatabaseItsTermination() {
    ProcInfo* entry = childInRole(Role::database);
    int64_t limit = monotonicMs() + databaseHoldLimitMs;
    struct stat status {};
    while (databaseIsStarting() && monotonicMs() < limit) {
        if (databaseReadyAt == 0 && databasePidPath != nullptr && stat(databasePidPath, &status) == 0) {
            databaseReadyAt = monotonicMs();
        }
        int waitStatus = 0;
        if (pollChild(entry->pid, &waitStatus) == entry->pid && !WIFSTOPPED(waitStatus)) {
            entry->exited = true;
            return;
        }
        pauseMilliseconds(databaseHoldStepMs);
    }
    kill(entry->pid, SIGTERM);
}

} // namespace

void drainWakePipe() {
    char bytes[64];
    while (read(wakePipe[0], bytes, sizeof bytes) > 0) {
    }
}

void openWakePipe() {
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakePipe[0] = wakePipe[1] = -1;
    }
}

bool terminateProcesses() {
    if (hasExited) {
        return false;
    }
    hasExited = true;
    printColoured(errorColour, "Gracefully terminating processes: SIGTERM..\n");
    bool holdDatabase = databaseIsStarting();
    for (int i = 0; i < processes; ++i) {
        ProcInfo* entry = &procList[i];
        if (holdsChild(entry) && !(holdDatabase && entry->role == Role::database)) {
            kill(entry->pid, SIGTERM);
        }
    }
    if (holdDatabase) {
        std::fflush(stdout);
        sendDatabaseItsTermination();
    }
    return true;
}

namespace {

// Only records the request: printing, signalling and ending the process are
// not safe at signal time, so the main flow does them at its next check.
void sig_handler(int) {
    terminationRequested = 1;
    wakeMainFlow('t');
}

void onExit() {
    terminateProcesses();
}

} // namespace

void handleTerminationRequest() {
    if (!terminationRequested) {
        return;
    }
    terminationRequested = 0;
    if (terminateProcesses() && restart == 0) {
        std::exit(0);
    }
}

void interruptiblePause(int milliseconds) {
    std::fflush(stdout);
    int64_t deadline = monotonicMs() + milliseconds;
    while (!terminationRequested) {
        int timeout = remainingMs(deadline);
        if (timeout == 0) {
            break;
        }
        pollfd wake{wakePipe[0], POLLIN, 0};
        if (poll(&wake, 1, timeout) > 0) {
            drainWakePipe();
        }
    }
    handleTerminationRequest();
}

bool installHooks(const char* pidPath) {
    databasePidPath = pidPath;
    std::atexit(onExit);
    if (!installHandler(SIGTERM, sig_handler)) {
        printColoured(errorColour, "\ncan't catch SIGTERM\n");
        return false;
    }
    if (!installHandler(SIGINT, sig_handler)) {
        printColoured(errorColour, "\ncan't catch SIGINT\n");
        return false;
    }
    installHandler(SIGCHLD, childStateHandler);
    // A console that goes away must not end the launcher before the
    // children: a lost standard output ends the run like SIGTERM. A SIGPIPE
    // that the launcher was told to ignore stays ignored.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        installHandler(SIGPIPE, sig_handler);
    }
    return true;
}

void executeAnewIfRequested(const char* root, const char* launcherPath, char** argv) {
    if (restart == 0) {
        return;
    }
    restart = 0;
    // The new image starts where a restarted launcher always stands.
    if (chdir(root) != 0) {
        printColoured(errorColour, "Can not switch working directory back\n");
    }
    std::fflush(stdout);
    // The resolved path, not argv[0] as typed: a relative or PATH-found name
    // means nothing from the root.
    execv(launcherPath != nullptr ? launcherPath : argv[0], argv);
    printColoured(errorColour, "Failed to restart launcher\n");
}
