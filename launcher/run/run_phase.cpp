// The run's phases and every move between them, as the README describes a
// stop and a restart: the first termination request sends every child its
// SIGTERM (the database's waits until the server can take it) and the run
// ends once they have ended; a restart request does the same and the launcher
// then executes itself anew; a termination request during a restart turns it
// into a stop. Forcing is an explicit act: a Ctrl-C during a stop, or a stop
// from the command line asked as forced, sends SIGKILL to what is left;
// another SIGTERM, SIGHUP or stop only joins the stop under way. A crash that
// the policy restarts waits out its delay with the other children running,
// and then restarts as a request does; a request during the delay is taken
// at once.

#include "run_phase.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "console.h"
#include "console_writer.h"
#include "crash_policy.h"
#include "platform.h"
#include "service_link.h"
#include "signals.h"
#include "termination.h"
#include "wait_sources.h"

namespace {

Run& run() {
    return *currentRun();
}

void nothing() {}

void announceRestart() {
    run().restartCause = RestartCause::requested;
    if (run().restartAskedBy != nullptr) {
        printColoured(statusColour, "%s. Restarting...\n", run().restartAskedBy);
    } else {
        printColoured(errorColour, "Eventsystem signaled restart. Restarting...\n");
    }
    terminateChildren();
}

// A restart byte in a later chunk while the children end for the restart:
// the request is said again, but its SIGTERMs are out already.
void announceRestartAgain() {
    printColoured(errorColour, "Eventsystem signaled restart. Restarting...\n");
}

void restartAfterCrash() {
    run().restartCause = RestartCause::crash;
    printColoured(statusColour, "Restarting the installation after the crash...\n");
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
    {Phase::starting, RunEvent::interruptAsked, Phase::stopping, terminateChildren},
    {Phase::starting, RunEvent::consoleLost, Phase::stopping, terminateChildren},
    {Phase::running, RunEvent::restartAsked, Phase::restarting, announceRestart},
    {Phase::running, RunEvent::stopAsked, Phase::stopping, terminateChildren},
    {Phase::running, RunEvent::interruptAsked, Phase::stopping, terminateChildren},
    {Phase::running, RunEvent::consoleLost, Phase::stopping, terminateChildren},
    {Phase::running, RunEvent::crashRestart, Phase::waitingAfterCrash, nothing},
    {Phase::running, RunEvent::crashStop, Phase::stopping, terminateChildren},
    {Phase::waitingAfterCrash, RunEvent::delayOver, Phase::restarting, restartAfterCrash},
    {Phase::waitingAfterCrash, RunEvent::restartAsked, Phase::restarting, announceRestart},
    {Phase::waitingAfterCrash, RunEvent::stopAsked, Phase::stopping, terminateChildren},
    {Phase::waitingAfterCrash, RunEvent::interruptAsked, Phase::stopping, terminateChildren},
    {Phase::waitingAfterCrash, RunEvent::consoleLost, Phase::stopping, terminateChildren},
    // The SIGTERMs are out already; the children's ends now end the run.
    {Phase::restarting, RunEvent::stopAsked, Phase::stopping, nothing},
    {Phase::restarting, RunEvent::interruptAsked, Phase::stopping, nothing},
    {Phase::restarting, RunEvent::consoleLost, Phase::stopping, nothing},
    {Phase::restarting, RunEvent::restartAsked, Phase::restarting, announceRestartAgain},
    // Another SIGTERM, SIGHUP or stop joins the stop under way (no row); a
    // person forces it.
    {Phase::stopping, RunEvent::interruptAsked, Phase::forcing, forceChildren},
    {Phase::stopping, RunEvent::forceAsked, Phase::forcing, forceChildren},
    // A failed start in an image that a crash restart started: its children
    // have ended, the delay follows.
    {Phase::stopping, RunEvent::crashRestart, Phase::waitingAfterCrash, nothing},
};

bool consoleIsLost() {
    return consoleLost || consoleGone();
}

// One wait of at most timeout ms (-1: without limit) for the wake pipe, the
// console, the wait sources, which then act, and the input descriptor when
// there is one (-1: none); whether the input can be read.
bool waitOneRound(int timeout, int input = -1) {
    timeout = soonerLimitMs(timeout, consoleRetryInMs());
    pollfd watched[3 + waitSourceDescriptorLimit] = {
        {wakePipe[0], POLLIN, 0}, {consolePollDescriptor(), POLLOUT, 0}, {input, POLLIN, 0}};
    int count = 3 + collectWaitDescriptors(watched + 3, waitSourceDescriptorLimit);
    int ready = poll(watched, static_cast<nfds_t>(count), waitSourcesLimitMs(timeout, monotonicMs()));
    if (ready > 0) {
        drainWakePipe();
    }
    flushConsole();
    serveWaitSources(watched + 3, count - 3, monotonicMs());
    // An end of input, an error or a descriptor that is not open: the read
    // says which.
    return input >= 0 && ready > 0 && watched[2].revents != 0;
}

// The events the policies raised from their timers, in order.
void takeRaisedEvents() {
    for (int i = 0; i < run().raisedCount; ++i) {
        takeRunEvent(run().raised[i]);
    }
    run().raisedCount = 0;
}

} // namespace

Phase runPhase() {
    return run().phase;
}

bool stopUnderWay() {
    return run().stopUnderWay();
}

bool childrenEnding() {
    return run().childrenEnding();
}

void beginRun(char** argv) {
    run().argv = argv;
}

void announceNextRestartAs(const char* line) {
    run().restartAskedBy = line;
}

void takeRunEvent(RunEvent event) {
    Phase& phase = run().phase;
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
    return terminationRequested || interruptRequested || run().stopAsked || run().forceAsked ||
           (!stopUnderWay() && consoleIsLost());
}

void serveWaitSources(const pollfd* watched, int count, int64_t nowMs) {
    serviceWaitSources(watched, count, nowMs);
    takeRaisedEvents();
}

// A Ctrl-C first: with a SIGTERM that came at the same moment it makes one
// stop, and only a Ctrl-C during a stop already under way forces it. A
// forced stop from the command line is a stop first; a stop from there and
// a SIGTERM at the same moment make one request.
void takeRequests() {
    if (interruptRequested) {
        interruptRequested = 0;
        takeRunEvent(RunEvent::interruptAsked);
    }
    if (terminationRequested || run().stopAsked) {
        terminationRequested = 0;
        run().stopAsked = false;
        takeRunEvent(RunEvent::stopAsked);
    }
    if (run().forceAsked) {
        run().forceAsked = false;
        takeRunEvent(RunEvent::forceAsked);
    }
    if (!stopUnderWay() && consoleIsLost()) {
        takeRunEvent(RunEvent::consoleLost);
    }
}

bool waitAtPrompt(bool forInput, int milliseconds) {
    int64_t deadline = milliseconds >= 0 ? monotonicMs() + milliseconds : -1;
    flushConsole();
    for (;;) {
        if (requestPending()) {
            takeRequests();
            if (stopUnderWay()) {
                return false;
            }
        }
        int timeout = deadline >= 0 ? remainingMs(deadline) : -1;
        if (timeout == 0 || waitOneRound(timeout, forInput ? STDIN_FILENO : -1)) {
            return true;
        }
    }
}

bool stopAskedBeforeStart() {
    takeRequests();
    if (!stopUnderWay()) {
        return false;
    }
    return true;
}

void pauseUnlessRequested(int milliseconds) {
    int64_t deadline = monotonicMs() + milliseconds;
    flushConsole();
    while (!requestPending()) {
        int timeout = remainingMs(deadline);
        if (timeout == 0) {
            break;
        }
        waitOneRound(timeout);
    }
    takeRequests();
}

void waitOutCrashDelay() {
    flushConsole();
    while (run().phase == Phase::waitingAfterCrash) {
        if (requestPending()) {
            takeRequests();
            continue;
        }
        int left = crashDelayLeftMs(&run());
        if (left == 0) {
            takeRunEvent(RunEvent::delayOver);
            return;
        }
        waitOneRound(left);
    }
}
