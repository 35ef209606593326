// The crash policy: which end counts as a crash, what each policy does with
// it, the delay before a crash restart as a timer of the waits.

#include "crash_policy.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "console.h"
#include "platform.h"
#include "run_phase.h"
#include "wait_sources.h"

namespace {

RunHistory history{};
int64_t delayEndsMs = 0;
int endStatus = 0;

struct SignalName {
    int number;
    const char* name;
};

constexpr SignalName signalNames[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGXCPU, "SIGXCPU"},
    {SIGXFSZ, "SIGXFSZ"}, {SIGSYS, "SIGSYS"},
};

struct EndText {
    char text[48];
};

EndText describeEnd(int waitStatus) {
    EndText end{};
    if (WIFSIGNALED(waitStatus)) {
        int number = WTERMSIG(waitStatus);
        for (const SignalName& known : signalNames) {
            if (known.number == number) {
                std::snprintf(end.text, sizeof end.text, "killed by %s", known.name);
                return end;
            }
        }
        std::snprintf(end.text, sizeof end.text, "killed by signal %d", number);
    } else {
        std::snprintf(end.text, sizeof end.text, "exit status %d", WEXITSTATUS(waitStatus));
    }
    return end;
}

CrashPolicy policy() {
    return launcherOptions()->onCrash;
}

int wholeSeconds(int64_t milliseconds) {
    return static_cast<int>((milliseconds + 999) / 1000);
}

void giveUp() {
    printColoured(errorColour, "[ERROR] %d crashes within %d minutes: giving up, stopping the installation\n",
                  history.crashesInWindow, static_cast<int>(defaultCrashLimits.quietResetMs / 60000));
    endStatus = exitCrashRestartsGaveUp;
}

// Under restart: the delay begins, or the policy gives up. True when the run
// now waits to restart.
bool decideRestart() {
    int64_t now = monotonicMs();
    CrashDecision decision = recordCrash(&history, now);
    if (decision.giveUp) {
        giveUp();
        return false;
    }
    delayEndsMs = now + decision.delayMs;
    printColoured(statusColour, "Restarting the installation in %d s (crash %d within %d minutes)...\n",
                  wholeSeconds(decision.delayMs), history.crashesInWindow,
                  static_cast<int>(defaultCrashLimits.quietResetMs / 60000));
    return true;
}

void crashed(const char* name, const char* how) {
    if (runPhase() != Phase::running || policy() == CrashPolicy::report) {
        return;
    }
    printColoured(errorColour, "[ERROR] \"%s\" crashed: %s\n", name, how);
    if (policy() == CrashPolicy::exit) {
        printColoured(errorColour, "[ERROR] Stopping the installation (--on-crash=exit)\n");
        endStatus = exitChildCrashed;
        takeRunEvent(RunEvent::crashStop);
        return;
    }
    takeRunEvent(decideRestart() ? RunEvent::crashRestart : RunEvent::crashStop);
}

int delayTimeoutMs(int64_t nowMs) {
    if (runPhase() != Phase::waitingAfterCrash) {
        return -1;
    }
    return delayEndsMs > nowMs ? static_cast<int>(delayEndsMs - nowMs) : 0;
}

void serviceDelay(const pollfd*, int, int64_t nowMs) {
    if (runPhase() == Phase::waitingAfterCrash && nowMs >= delayEndsMs) {
        takeRunEvent(RunEvent::delayOver);
    }
}

constexpr WaitSource delaySource{nullptr, delayTimeoutMs, serviceDelay};

} // namespace

void beginCrashPolicy() {
    history = restoreRunHistory(std::getenv(runStateVariable), monotonicMs(), static_cast<int64_t>(std::time(nullptr)),
                                static_cast<int32_t>(getpid()));
    addWaitSource(&delaySource);
}

void noteChildEnded(const ProcInfo* child, int waitStatus) {
    crashed(child->name, describeEnd(waitStatus).text);
}

void noteEventSystemSilent(int seconds) {
    char how[48];
    std::snprintf(how, sizeof how, "no tick for %d s", seconds);
    crashed("EventSystem", how);
}

bool failedStartIsCrash(int* exitStatus) {
    if (policy() != CrashPolicy::restart || history.lastRestart != RestartCause::crash) {
        return false;
    }
    printColoured(errorColour, "[ERROR] The start after the crash failed\n");
    if (decideRestart()) {
        takeRunEvent(RunEvent::crashRestart);
        return true;
    }
    *exitStatus = exitCrashRestartsGaveUp;
    return false;
}

int crashDelayLeftMs() {
    int left = delayTimeoutMs(monotonicMs());
    return left < 0 ? 0 : left;
}

int crashEndStatus() {
    return endStatus;
}

void handHistoryToNewImage(RestartCause cause) {
    noteRestart(&history, cause);
    char text[runHistoryTextSize];
    formatRunHistory(&history, text);
    setenv(runStateVariable, text, 1);
}

const RunHistory* currentRunHistory() {
    return &history;
}
