// The signal hooks: each sets its flag and writes a byte to the wake pipe,
// keeping errno; nothing else is safe at signal time.

#include "signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "console.h"
#include "platform.h"

volatile sig_atomic_t terminationRequested = 0;
volatile sig_atomic_t interruptRequested = 0;
volatile sig_atomic_t childStateChanged = 0;
volatile sig_atomic_t consoleLost = 0;
int wakePipe[2] = {-1, -1};

namespace {

void wakeMainFlow(char reason) {
    int savedErrno = errno;
    ssize_t ignored = write(wakePipe[1], &reason, 1);
    (void)ignored;
    errno = savedErrno;
}

void terminationHandler(int) {
    terminationRequested = 1;
    wakeMainFlow('t');
}

// Only a person at the terminal forces a stop: a service manager's or a
// script's SIGTERM that comes twice is still one stop.
void interruptHandler(int) {
    interruptRequested = 1;
    wakeMainFlow('i');
}

// The writer stops writing to a pipe whose reader has gone, so this comes
// once, and it is never taken for a second request.
void consoleLostHandler(int) {
    consoleLost = 1;
    wakeMainFlow('p');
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

bool installReported(int signalNumber, void (*handler)(int), const char* name) {
    if (installHandler(signalNumber, handler)) {
        return true;
    }
    printColoured(errorColour, "\ncan't catch %s\n", name);
    return false;
}

} // namespace

void unblockSignals() {
    sigset_t handled = handledSignals();
    if (sigprocmask(SIG_UNBLOCK, &handled, nullptr) != 0) {
        // Blocked, a termination request would never reach the launcher.
        int error = errno;
        printColoured(errorColour, "Could not unblock the termination signals: %s (%d)\n", std::strerror(error),
                      error);
    }
}

bool blockHandledSignals(sigset_t* previous) {
    sigset_t handled = handledSignals();
    return sigprocmask(SIG_BLOCK, &handled, previous) == 0;
}

void restoreSignalMask(const sigset_t* previous) {
    sigprocmask(SIG_SETMASK, previous, nullptr);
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

bool installSignalHooks() {
    if (!installReported(SIGTERM, terminationHandler, "SIGTERM") ||
        !installReported(SIGINT, interruptHandler, "SIGINT")) {
        return false;
    }
    // Closing the terminal must not leave the database running; a launcher
    // started with SIGHUP ignored (nohup) is meant to outlive its terminal.
    if (!startedIgnored(SIGHUP)) {
        installHandler(SIGHUP, terminationHandler);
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
