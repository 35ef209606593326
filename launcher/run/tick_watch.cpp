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
#include "run.h"
#include "wait_sources.h"

namespace {

int64_t limitMs() {
    return static_cast<int64_t>(launcherOptions()->tickTimeoutSeconds) * 1000;
}

// The timer rests once the line was given for the present silence, until a
// tick comes.
bool eventSystemWatched(const Run* run) {
    return run->tick.watched && !run->tick.silenceReported && run->phase == Phase::running &&
           holdsChild(childInRole(Role::eventSystem));
}

int silenceTimeoutMs(int64_t nowMs) {
    const Run* run = currentRun();
    if (!eventSystemWatched(run)) {
        return -1;
    }
    int64_t due = run->tick.silenceFromMs + limitMs();
    return due > nowMs ? static_cast<int>(due - nowMs) : 0;
}

// Under report only the line: the event system may yet come back, and its
// ticks then clear it. Under the other policies it is a crash, and it ends.
void reportSilence(Run* run) {
    int seconds = launcherOptions()->tickTimeoutSeconds;
    run->tick.silenceReported = true;
    printColoured(errorColour, "[WARNING] No tick from the event system for %d s\n", seconds);
    if (launcherOptions()->onCrash == CrashPolicy::report) {
        return;
    }
    RunEvent event = noteEventSystemSilent(run, seconds);
    // A stop has sent every child its SIGTERM already; while the delay that
    // a crash restart begins runs, the silent event system gets its own.
    Child* eventSystem = childInRole(Role::eventSystem);
    if (event == RunEvent::crashRestart && holdsChild(eventSystem)) {
        kill(eventSystem->pid, SIGTERM);
    }
    raiseRunEvent(run, event);
}

void serviceSilence(const pollfd*, int, int64_t nowMs) {
    Run* run = currentRun();
    if (eventSystemWatched(run) && nowMs >= run->tick.silenceFromMs + limitMs()) {
        reportSilence(run);
    }
}

constexpr WaitSource silenceSource{nullptr, silenceTimeoutMs, serviceSilence};

} // namespace

void beginTickWatch() {
    TickRecord& tick = currentRun()->tick;
    if (launcherOptions()->tickTimeoutSeconds <= 0 || tick.watched) {
        return;
    }
    tick.watched = true;
    tick.silenceFromMs = monotonicMs();
    addWaitSource(&silenceSource);
}

void noteTick() {
    TickRecord& tick = currentRun()->tick;
    if (!tick.watched) {
        return;
    }
    tick.silenceFromMs = monotonicMs();
    if (tick.silenceReported) {
        tick.silenceReported = false;
        printColoured(statusColour, "[NOTICE] Ticks from the event system again\n");
    }
}
