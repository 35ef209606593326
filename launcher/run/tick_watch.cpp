// The tick watch: one timer of the waits, due when the silence since the last
// tick (or since the installation began to run) reaches the limit.

#include "tick_watch.h"

#include <csignal>
#include <cstdint>

#include "clock.h"
#include "console.h"
#include "crash_policy.h"
#include "platform.h"
#include "process_table.h"
#include "run_phase.h"
#include "wait_sources.h"

namespace {

bool watching = false;
int64_t lastTickMs = 0;
// The line was given for the present silence; the timer rests until a tick.
bool silenceReported = false;

int64_t limitMs() {
    return static_cast<int64_t>(launcherOptions()->tickTimeoutSeconds) * 1000;
}

bool eventSystemWatched() {
    return watching && !silenceReported && runPhase() == Phase::running &&
           holdsChild(childInRole(Role::eventSystem));
}

int silenceTimeoutMs(int64_t nowMs) {
    if (!eventSystemWatched()) {
        return -1;
    }
    int64_t due = lastTickMs + limitMs();
    return due > nowMs ? static_cast<int>(due - nowMs) : 0;
}

// Under report only the line: the event system may yet come back, and its
// ticks then clear it. Under the other policies it is a crash, and it ends.
void reportSilence() {
    int seconds = launcherOptions()->tickTimeoutSeconds;
    silenceReported = true;
    printColoured(errorColour, "[WARNING] No tick from the event system for %d s\n", seconds);
    if (launcherOptions()->onCrash == CrashPolicy::report) {
        return;
    }
    noteEventSystemSilent(seconds);
    // A stop has sent every child its SIGTERM already; while the delay runs
    // the silent event system gets its own.
    ProcInfo* eventSystem = childInRole(Role::eventSystem);
    if (runPhase() == Phase::waitingAfterCrash && holdsChild(eventSystem)) {
        kill(eventSystem->pid, SIGTERM);
    }
}

void serviceSilence(const pollfd*, int, int64_t nowMs) {
    if (eventSystemWatched() && nowMs >= lastTickMs + limitMs()) {
        reportSilence();
    }
}

constexpr WaitSource silenceSource{nullptr, silenceTimeoutMs, serviceSilence};

} // namespace

void beginTickWatch() {
    if (launcherOptions()->tickTimeoutSeconds <= 0 || watching) {
        return;
    }
    watching = true;
    lastTickMs = monotonicMs();
    addWaitSource(&silenceSource);
}

void noteTick() {
    if (!watching) {
        return;
    }
    lastTickMs = monotonicMs();
    if (silenceReported) {
        silenceReported = false;
        printColoured(statusColour, "[NOTICE] Ticks from the event system again\n");
    }
}
