// Termination and self-restart: signal hooks, the wake pipe, the exit hook,
// interruptible pauses and the database's held SIGTERM.

#include "termination.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "children.h"
#include "clock.h"
#include "console.h"
#include "console_writer.h"
#include "platform.h"
#include "process_table.h"

bool hasExited = false;
int restart = 0;
volatile sig_atomic_t terminationRequested = 0;
volatile sig_atomic_t childStateChanged = 0;
volatile sig_atomic_t consoleLost = 0;
int wakePipe[2] = {-1, -1};
int64_t databaseReadyAt = 0;

namespace {

// The server ignores a SIGTERM that reaches it while it is still starting and
// then never ends, so until it is ready its SIGTERM is held back.
constexpr int databaseReadyMarginMs = 50;
constexpr int databaseHoldLimitMs = 5000;
constexpr int databaseHoldStepMs = 5;

const char* databasePidPath = nullptr;
// A termination request is being carried out: the run ends once the children have.
bool stopping = false;
// While the database's SIGTERM is held back: when it goes out regardless.
int64_t heldTerminationDeadline = 0;

void wakeMainFlow(char reason) {
    int savedErrno = errno;
    ssize_t ignored = write(wakePipe[1], &reason, 1);
    (void)ignored;
    errno = savedErrno;
}

// Only records the request: printing, signalling and ending the process are
// not safe at signal time, so the main flow does them at its next check.
void sig_handler(int) {
    terminationRequested = 1;
    wakeMainFlow('t');
}

// A write to a console pipe whose reader has gone; the writer stops writing,
// so this comes once, and it is never taken for a second request.
void consoleLostHandler(int) {
    consoleLost = 1;
    wakeMainFlow('p');
}

void childStateHandler(int) {
    childStateChanged = 1;
    wakeMainFlow('c');
}

// A stopped child would keep its SIGTERM, and the stop, waiting for good:
// it is let go on to take it.
void sendTermination(const ProcInfo* entry) {
    kill(entry->pid, SIGTERM);
    if (entry->stopped) {
        kill(entry->pid, SIGCONT);
    }
}

bool installHandler(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(signalNumber, &action, nullptr) == 0;
}

bool startedIgnored(int signalNumber) {
    struct sigaction current {};
    return sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

sigset_t handledSignals() {
    sigset_t handled;
    sigemptyset(&handled);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        sigaddset(&handled, number);
    }
    return handled;
}

void noteDatabaseReadiness() {
    struct stat status {};
    if (databaseReadyAt == 0 && databasePidPath != nullptr && stat(databasePidPath, &status) == 0 &&
        S_ISREG(status.st_mode)) {
        databaseReadyAt = monotonicMs();
    }
}

bool databaseIsStarting() {
    noteDatabaseReadiness();
    return holdsChild(childInRole(Role::database)) &&
           (databaseReadyAt == 0 || monotonicMs() - databaseReadyAt < databaseReadyMarginMs);
}

void onExit() {
    terminateProcesses();
    drainConsoleBeforeExit();
}

bool consoleIsLost() {
    return consoleLost || consoleGone();
}

} // namespace

void unblockSignals() {
    sigset_t handled = handledSignals();
    sigprocmask(SIG_UNBLOCK, &handled, nullptr);
}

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
    // Nothing to terminate when no child was even registered (the database
    // of this installation already runs elsewhere).
    if (hasExited || processes == 0) {
        return false;
    }
    hasExited = true;
    printColoured(errorColour, "Gracefully terminating processes: SIGTERM..\n");
    bool holdDatabase = databaseIsStarting();
    for (int i = 0; i < processes; ++i) {
        ProcInfo* entry = &procList[i];
        if (holdsChild(entry) && !(holdDatabase && entry->role == Role::database)) {
            sendTermination(entry);
        }
    }
    if (holdDatabase) {
        heldTerminationDeadline = monotonicMs() + databaseHoldLimitMs;
    }
    return true;
}

int serviceHeldTermination() {
    if (heldTerminationDeadline == 0) {
        return -1;
    }
    ProcInfo* database = childInRole(Role::database);
    if (holdsChild(database) && databaseIsStarting() && monotonicMs() < heldTerminationDeadline) {
        return databaseHoldStepMs;
    }
    if (holdsChild(database)) {
        sendTermination(database);
    }
    heldTerminationDeadline = 0;
    return -1;
}

bool terminationPending() {
    return terminationRequested || (!stopping && consoleIsLost());
}

void handleTerminationRequest() {
    if (!terminationPending()) {
        return;
    }
    bool requested = terminationRequested;
    terminationRequested = 0;
    if (stopping && requested) {
        // A second request while the children end: the operator will not wait.
        std::exit(0);
    }
    stopping = true;
    // A request while the children end for a restart turns it into a stop.
    restart = 0;
    terminateProcesses();
}

bool stopRequested() {
    return stopping;
}

void interruptiblePause(int milliseconds) {
    int64_t deadline = monotonicMs() + milliseconds;
    flushConsole();
    while (!terminationPending()) {
        int timeout = remainingMs(deadline);
        if (timeout == 0) {
            break;
        }
        pollfd watched[2] = {{wakePipe[0], POLLIN, 0}, {consolePollDescriptor(), POLLOUT, 0}};
        if (poll(watched, 2, timeout) > 0) {
            drainWakePipe();
            flushConsole();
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
    // Closing the terminal must not leave the database running; a launcher
    // started with SIGHUP ignored (nohup) is meant to outlive its terminal.
    if (!startedIgnored(SIGHUP)) {
        installHandler(SIGHUP, sig_handler);
    }
    installHandler(SIGCHLD, childStateHandler);
    // A console that goes away must not end the launcher before the
    // children: a lost standard output ends the run like SIGTERM. A SIGPIPE
    // that the launcher was told to ignore stays ignored.
    if (!startedIgnored(SIGPIPE)) {
        installHandler(SIGPIPE, consoleLostHandler);
    }
    unblockSignals();
    return true;
}

void executeAnewIfRequested(const char* root, const char* launcherPath, char** argv) {
    if (restart == 0) {
        return;
    }
    restart = 0;
    // From the last look at the requests to the new image, a signal must not
    // be lost: it stays pending, blocked, and the new image, which unblocks
    // it first thing, ends by it before it starts anything.
    // The new image starts where a restarted launcher always stands.
    if (chdir(root) != 0) {
        printColoured(errorColour, "Can not switch working directory back\n");
    }
    // What a stalled console has not taken by now is lost with this image.
    drainConsoleBeforeExit();
    sigset_t handled = handledSignals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &handled, &previous);
    if (terminationPending()) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        return;
    }
    // The resolved path, not argv[0] as typed: a relative or PATH-found name
    // means nothing from the root.
    execv(launcherPath != nullptr ? launcherPath : argv[0], argv);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    printColoured(errorColour, "Failed to restart launcher\n");
}
