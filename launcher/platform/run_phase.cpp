// The run's phases and every move between them, as the README describes a
// stop and a restart: the first termination request sends every child its
// SIGTERM (the database's waits until the server can take it) and the run
// ends once they have ended; a restart request does the same and the launcher
// then executes itself anew; a termination request during a restart turns it
// into a stop; a second request forces the stop with SIGKILL.

#include "run_phase.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "claim.h"
#include "clock.h"
#include "console.h"
#include "console_writer.h"
#include "platform.h"
#include "service_link.h"
#include "signals.h"
#include "termination.h"
#include "wait_sources.h"

namespace {

Phase phase = Phase::starting;
const char* rootOfRun = nullptr;
const char* launcherOfRun = nullptr;
char** argvOfRun = nullptr;

void nothing() {}

void announceRestart() {
    printColoured(errorColour, "Eventsystem signaled restart. Restarting...\n");
    terminateChildren();
}

struct Transition {
    Phase from;
    RunEvent event;
    Phase to;
    void (*action)();
};

// A pair without a row leaves the phase as it is: a restart asked while the
// run starts or ends, a lost console once a stop is under way (the writer
// stops writing; it is never taken for a second request).
constexpr Transition transitions[] = {
    {Phase::starting, RunEvent::started, Phase::running, nothing},
    {Phase::starting, RunEvent::startFailed, Phase::stopping, terminateChildren},
    {Phase::starting, RunEvent::stopAsked, Phase::stopping, terminateChildren},
    {Phase::starting, RunEvent::consoleLost, Phase::stopping, terminateChildren},
    {Phase::running, RunEvent::restartAsked, Phase::restarting, announceRestart},
    {Phase::running, RunEvent::stopAsked, Phase::stopping, terminateChildren},
    {Phase::running, RunEvent::consoleLost, Phase::stopping, terminateChildren},
    // The SIGTERMs are out already; the children's ends now end the run.
    {Phase::restarting, RunEvent::stopAsked, Phase::stopping, nothing},
    {Phase::restarting, RunEvent::consoleLost, Phase::stopping, nothing},
    {Phase::stopping, RunEvent::stopAsked, Phase::forcing, forceChildren},
};

bool consoleIsLost() {
    return consoleLost || consoleGone();
}

// The new image starts where a restarted launcher always stands, and from the
// last look at the requests to the new image a signal must not be lost: it
// stays pending, blocked, and the new image, which unblocks it first thing,
// ends by it before it starts anything. Returns when a request came first or
// the execution failed (reported).
void executeAnew() {
    if (chdir(rootOfRun) != 0) {
        printColoured(errorColour, "Can not switch working directory back\n");
    }
    // What a stalled console has not taken by now is lost with this image.
    drainConsoleBeforeExit();
    flushServiceLog();
    sigset_t previous;
    if (!blockHandledSignals(&previous)) {
        return;
    }
    if (requestPending()) {
        restoreSignalMask(&previous);
        return;
    }
    keepClaimAcrossReexec();
    // The resolved path, not argv[0] as typed: a relative or PATH-found name
    // means nothing from the root.
    execv(launcherOfRun != nullptr ? launcherOfRun : argvOfRun[0], argvOfRun);
    int error = errno;
    restoreSignalMask(&previous);
    (void)error;
    printColoured(errorColour, "Failed to restart launcher\n");
}

// An end the run did not arrange (a return from main, abort paths through
// exit) still takes the children down.
void onExit() {
    if (!childrenEnding()) {
        terminateChildren();
    }
    drainConsoleBeforeExit();
}

} // namespace

Phase runPhase() {
    return phase;
}

bool stopUnderWay() {
    return phase == Phase::stopping || phase == Phase::forcing;
}

bool childrenEnding() {
    return phase == Phase::restarting || stopUnderWay();
}

void beginRun(const char* root, const char* launcherPath, char** argv) {
    rootOfRun = root;
    launcherOfRun = launcherPath;
    argvOfRun = argv;
    std::atexit(onExit);
}

void takeRunEvent(RunEvent event) {
    for (const Transition& row : transitions) {
        if (row.from == phase && row.event == event) {
            // The phase changes first: a step of the action that looks at it
            // sees the run as the action leaves it.
            phase = row.to;
            serviceRunChanged(row.from, row.to);
            row.action();
            return;
        }
    }
}

bool requestPending() {
    return terminationRequested || (!stopUnderWay() && consoleIsLost());
}

void takeRequests() {
    if (terminationRequested) {
        terminationRequested = 0;
        takeRunEvent(RunEvent::stopAsked);
    } else if (consoleIsLost()) {
        takeRunEvent(RunEvent::consoleLost);
    }
}

void pauseUnlessRequested(int milliseconds) {
    int64_t deadline = monotonicMs() + milliseconds;
    flushConsole();
    while (!requestPending()) {
        int timeout = remainingMs(deadline);
        if (timeout == 0) {
            break;
        }
        int retry = consoleRetryInMs();
        if (retry >= 0 && retry < timeout) {
            timeout = retry;
        }
        pollfd watched[2 + waitSourceDescriptorLimit] = {{wakePipe[0], POLLIN, 0},
                                                         {consolePollDescriptor(), POLLOUT, 0}};
        int count = 2 + collectWaitDescriptors(watched + 2, waitSourceDescriptorLimit);
        int ready = poll(watched, static_cast<nfds_t>(count), waitSourcesLimitMs(timeout, monotonicMs()));
        if (ready > 0) {
            drainWakePipe();
        }
        flushConsole();
        serviceWaitSources(watched + 2, count - 2, monotonicMs());
    }
    takeRequests();
}

void endRun(int status) {
    if (phase == Phase::restarting) {
        executeAnew();
        status = 0;
    }
    std::exit(status);
}
