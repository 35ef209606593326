#pragma once

#include "process_table.h"
#include "run_history.h"

// What a child that ends while the installation runs leads to, as
// --on-crash says: a report only (as without the option), a restart of the
// whole installation after a delay that grows with each crash, or the stop
// that waits and an exit status of its own. The history of the crashes
// travels to the launcher's new image in its own environment.

// Takes over the history that the previous image left, and registers the
// delay's timer with the waits. Once per image, before the first child starts.
void beginCrashPolicy();

// A child's end, as the supervision collected and reported it: a crash when
// the installation runs.
void noteChildEnded(const ProcInfo* child, int waitStatus);

// The event system is alive but silent (the tick watch says so, after its
// line): a crash under restart and exit, nothing more under report.
void noteEventSystemSilent(int seconds);

// A start that failed. In an image that a crash restart started it counts as
// another crash: true when the run now waits to restart; otherwise false, and
// *exitStatus becomes the give-up status when the policy gave up.
bool failedStartIsCrash(int* exitStatus);

// What is left of the delay before a crash restart, in milliseconds.
int crashDelayLeftMs();

// The status the run ends with after a crash ended it (0: none did).
int crashEndStatus();

// Counts the restart about to happen and puts the history where the new
// image finds it.
void handHistoryToNewImage(RestartCause cause);

// What the run remembers so far (the restarts, its start).
const RunHistory* currentRunHistory();
