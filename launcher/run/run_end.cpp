// The ends of the run: the planned one (finishRun), the re-execution, and
// the end of the image that both and every unplanned exit go through, in one
// order:
//  1. the children: an end the run did not arrange still takes them down
//     (their SIGTERM), and says so on the console like any stop;
//  2. the console: what it has not shown yet goes out (a stalled one gets a
//     moment, no more), so that the lines of the end are there ...
//  3. ... before the control endpoint closes: a waiting stop client is told
//     the last ends, and whoever sees the endpoint gone finds the console's
//     record of the run complete;
//  4. the log: what the console was given reaches the disk, within a second;
//  5. the service manager's socket, last, as nothing after it reports.
// A new image keeps its children and its endpoint's path, and opens its own
// log writer and socket: only the console and the log are taken care of.

#include "run_end.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "claim.h"
#include "console.h"
#include "console_writer.h"
#include "control_link.h"
#include "crash_policy.h"
#include "notify.h"
#include "options.h"
#include "run.h"
#include "run_phase.h"
#include "service_link.h"
#include "signals.h"
#include "termination.h"

namespace {

bool ended = false;

// The new image starts where a restarted launcher always stands, and from the
// last look at the requests to the new image a signal must not be lost: it
// stays pending, blocked, and the new image, which installs its hooks and
// unblocks it first thing, takes it as a stop and ends before it starts
// anything. Returns when a request came first or the execution failed
// (reported).
void executeAnew(Run* run) {
    if (chdir(run->root) != 0) {
        printColoured(errorColour, "Can not switch working directory back\n");
    }
    endRun(RunEnd::newImage);
    sigset_t previous;
    if (!blockHandledSignals(&previous)) {
        return;
    }
    if (requestPending()) {
        restoreSignalMask(&previous);
        return;
    }
    keepClaimAcrossReexec();
    handHistoryToNewImage(&run->history, run->restartCause);
    // The resolved path, not argv[0] as typed: a relative or PATH-found name
    // means nothing from the root.
    execv(run->executable != nullptr ? run->executable : run->argv[0], run->argv);
    int error = errno;
    restoreSignalMask(&previous);
    (void)error;
    printColoured(errorColour, "Failed to restart launcher\n");
}

void endAtExit() {
    endRun(RunEnd::exit);
}

} // namespace

void endRun(RunEnd how) {
    if (ended) {
        return;
    }
    if (how == RunEnd::newImage) {
        // What a stalled console has not taken by now is lost with this image.
        drainConsoleBeforeExit();
        flushServiceLog();
        return;
    }
    ended = true;
    if (!currentRun()->childrenEnding()) {
        terminateChildren();
    }
    drainConsoleBeforeExit();
    closeControlLink();
    flushServiceLog();
    notifyClose();
}

void hookRunEndToExit() {
    std::atexit(endAtExit);
}

void finishRun() {
    waitOutCrashDelay();
    Run* run = currentRun();
    int status = run->exitStatus;
    if (run->phase == Phase::restarting) {
        executeAnew(run);
        status = exitNormal;
    }
    endRun(RunEnd::exit);
    std::exit(status);
}
