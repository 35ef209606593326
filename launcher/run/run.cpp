// The one record of the run.

#include "run.h"

namespace {

// A plain file-scope record: a guarded function static would map the C++
// runtime into the launcher.
Run thisRun{};

} // namespace

Run* currentRun() {
    return &thisRun;
}

void raiseRunEvent(Run* run, RunEvent event) {
    if (event != RunEvent::none && run->raisedCount < raisedEventLimit) {
        run->raised[run->raisedCount++] = event;
    }
}

void resetRunForTests() {
    thisRun = Run{};
}
