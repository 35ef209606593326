#pragma once

#include "process_table.h"
#include "run.h"
#include "run_history.h"

// What a child that ends while the installation runs leads to, as
// --on-crash says: a report only (as without the option), a restart of the
// whole installation after a delay that grows with each crash, or the stop
// that waits and an exit status of its own. The history of the crashes
// travels to the launcher's new image in its own environment.

// Every call reads the run and writes its own parts of it (the crash
// history, the delay's end, the exit status); what follows for the run comes
// back as an event (RunEvent::none: nothing), never as a call into it.

// Takes over the history that the previous image left, and registers the
// delay's timer with the waits (its end is raised as delayOver). Once per
// image, before the first child starts.
void beginCrashPolicy(Run* run);

// A child's end, as the supervision collected and reported it: a crash when
// the installation runs.
RunEvent noteChildEnded(Run* run, const Child* child, int waitStatus);

// The event system is alive but silent (the tick watch says so, after its
// line): a crash under restart and exit, nothing more under report.
RunEvent noteEventSystemSilent(Run* run, int seconds);

// A start that failed, its status in the run. In an image that a crash
// restart started it counts as another crash: crashRestart when the run now
// waits to restart (its status back to 0); otherwise none, and the status
// becomes the give-up status when the policy gave up.
RunEvent failedStartIsCrash(Run* run);

// What is left of the delay before a crash restart, in milliseconds.
int crashDelayLeftMs(const Run* run);

// Counts the restart about to happen and puts the history where the new
// image finds it.
void handHistoryToNewImage(RunHistory* history, RestartCause cause);
