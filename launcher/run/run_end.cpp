// The end of the image, in one order:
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

#include <cstdlib>

#include "console_writer.h"
#include "control_link.h"
#include "notify.h"
#include "run_phase.h"
#include "service_link.h"
#include "termination.h"

namespace {

bool ended = false;

void endAtExit() {
    endRun(RunEnd::exit);
}

} // namespace

void endRun(RunEnd how) {
    if (ended) {
        return;
    }
    if (how == RunEnd::newImage) {
        drainConsoleBeforeExit();
        flushServiceLog();
        return;
    }
    ended = true;
    if (!childrenEnding()) {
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
