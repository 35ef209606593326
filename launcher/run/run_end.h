#pragma once

// The one end of the launcher's image, planned or not. Everything the run has
// open towards the outside is closed here, in one order, and nowhere else.

enum class RunEnd {
    exit,     // the process ends: after this nothing of the run is left
    newImage, // the launcher executes itself anew: the new image reopens what it needs
};

// The planned end of the run, once the children have ended: with the run's
// exit status, or, when the run is restarting, in a new image of the launcher
// (a new image that cannot be executed ends 0). Either way through endRun.
[[noreturn]] void finishRun();

// The steps of the end in their order (run_end.cpp says why). An exit's end
// is taken once: a second call (the exit hook after a planned end) does
// nothing.
void endRun(RunEnd how);

// Registers the exit hook through which an end the run did not arrange (a
// return from main, exit on a failure) takes the same steps. Once, before the
// first thing the end closes is opened.
void hookRunEndToExit();
