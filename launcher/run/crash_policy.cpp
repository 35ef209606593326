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

#include "child_end.h"
#include "clock.h"
#include "console.h"
#include "platform.h"
#include "wait_sources.h"

namespace {

CrashPolicy policy() {
    return launcherOptions()->onCrash;
}

// Rounds up, so a delay never reads shorter than it is: 1500 ms gives 2, 2000 ms stays 2, and 1 ms
// still shows as 1 rather than 0.
int wholeSeconds(int64_t milliseconds) {
    return static_cast<int>((milliseconds + 999) / 1000);
}

// Sets only the message and the exit status. The stop itself has to follow from the event that the
// caller returns.
void giveUp(Run* run) {
    printColoured(errorColour, "[ERROR] %d crashes within %d minutes: giving up, stopping the installation\n",
                  run->history.crashesInWindow, static_cast<int>(defaultCrashLimits.quietResetMs / 60000));
    run->exitStatus = exitCrashRestartsGaveUp;
}

// Under restart: the delay begins, or the policy gives up. True when the run
// now waits to restart.
bool decideRestart(Run* run) {
    int64_t now = monotonicMs();
    CrashDecision decision = recordCrash(&run->history, now);
    if (decision.giveUp) {
        giveUp(run);
        return false;
    }
    // Kept as a point on the monotonic clock, not as a duration, so that each wait can work out
    // afresh what is left however often it wakes in between.
    run->crashDelayEndsMs = now + decision.delayMs;
    printColoured(statusColour, "Restarting the installation in %d s (crash %d within %d minutes)...\n",
                  wholeSeconds(decision.delayMs), run->history.crashesInWindow,
                  static_cast<int>(defaultCrashLimits.quietResetMs / 60000));
    return true;
}

// Ends in any phase but running, and all ends under report, return before anything is printed or
// counted, so children that end during a stop or a restart don't use up the crash limit.
RunEvent crashed(Run* run, const char* name, const char* how) {
    if (run->phase != Phase::running || policy() == CrashPolicy::report) {
        return RunEvent::none;
    }
    printColoured(errorColour, "[ERROR] \"%s\" crashed: %s\n", name, how);
    if (policy() == CrashPolicy::exit) {
        printColoured(errorColour, "[ERROR] Stopping the installation (--on-crash=exit)\n");
        run->exitStatus = exitChildCrashed;
        return RunEvent::crashStop;
    }
    return decideRestart(run) ? RunEvent::crashRestart : RunEvent::crashStop;
}

// With the delay ending at 5000, a call at 4200 gives 800 and one at 5100 gives 0, which is due at
// once. Outside the crash wait it gives -1, no deadline, because crashDelayEndsMs means nothing
// then.
int delayTimeoutMs(const Run* run, int64_t nowMs) {
    if (run->phase != Phase::waitingAfterCrash) {
        return -1;
    }
    return run->crashDelayEndsMs > nowMs ? static_cast<int>(run->crashDelayEndsMs - nowMs) : 0;
}

int delaySourceTimeoutMs(int64_t nowMs) {
    return delayTimeoutMs(currentRun(), nowMs);
}

void serviceDelay(const pollfd*, int, int64_t nowMs) {
    Run* run = currentRun();
    // The time is checked again because a wait can also wake early for another source.
    if (run->phase == Phase::waitingAfterCrash && nowMs >= run->crashDelayEndsMs) {
        raiseRunEvent(run, RunEvent::delayOver);
    }
}

constexpr WaitSource delaySource{nullptr, delaySourceTimeoutMs, serviceDelay};

} // namespace

void beginCrashPolicy(Run* run) {
    run->history = restoreRunHistory(std::getenv(runStateVariable), monotonicMs(),
                                     static_cast<int64_t>(std::time(nullptr)), static_cast<int32_t>(getpid()));
    addWaitSource(&delaySource);
}

RunEvent noteChildEnded(Run* run, const Child* child, int waitStatus) {
    char how[childEndTextSize];
    describeEnd(waitStatus, how, sizeof how, EndWording::crash);
    return crashed(run, child->name, how);
}

RunEvent noteEventSystemSilent(Run* run, int seconds) {
    char how[48];
    std::snprintf(how, sizeof how, "no tick for %d s", seconds);
    return crashed(run, "EventSystem", how);
}

// Doesn't go through crashed(), which would return none here unless the phase were running. The
// last restart's cause, carried over in the history, tells a start after a crash from an ordinary
// one.
RunEvent failedStartIsCrash(Run* run) {
    if (policy() != CrashPolicy::restart || run->history.lastRestart != RestartCause::crash) {
        return RunEvent::none;
    }
    printColoured(errorColour, "[ERROR] The start after the crash failed\n");
    if (decideRestart(run)) {
        // The delay and the restart follow; the failed step's status is not
        // the run's.
        run->exitStatus = exitNormal;
        return RunEvent::crashRestart;
    }
    return RunEvent::none;
}

// Zero means either that the delay is over or that no crash wait is under way; the phase tells
// which.
int crashDelayLeftMs(const Run* run) {
    int left = delayTimeoutMs(run, monotonicMs());
    return left < 0 ? 0 : left;
}

void handHistoryToNewImage(RunHistory* history, RestartCause cause) {
    // Comes before the formatting, or the text handed on would lack this restart and its cause,
    // which failedStartIsCrash reads in the new image.
    noteRestart(history, cause);
    char text[runHistoryTextSize];
    formatRunHistory(history, text);
    // The 1 overwrites the value this image may have inherited itself. setenv copies the text, so
    // the local buffer may go.
    setenv(runStateVariable, text, 1);
}
