#pragma once

// The run's phase and its one owner. Every change of phase happens in
// run_phase.cpp, from the events of run.h; nothing else decides whether the
// launcher starts, runs, restarts or stops. It takes the signal hooks'
// requests, the command line's and the events the policies raise.

#include <poll.h>

#include <cstdint>

#include "run.h"

Phase runPhase();

// Whether the run ends once the children have (stopping or forcing).
bool stopUnderWay();

// Whether the children have had their SIGTERM (restarting, stopping, forcing).
bool childrenEnding();

// What a new image needs; set once, before the first child starts.
void beginRun(char** argv);

void takeRunEvent(RunEvent event);

// The console line for a restart asked from outside the event system (who
// asked), until it is set back to null; the event system's own otherwise.
void announceNextRestartAs(const char* line);

// A termination request, or a console that went away, waits to be taken.
bool requestPending();

// Takes what the signal hooks and the command line asked: the check that
// every wait of the main flow makes after it wakes.
void takeRequests();

// Serves the wait sources after a wake (serviceWaitSources) and takes the
// events their timers raised, at once.
void serveWaitSources(const pollfd* watched, int count, int64_t nowMs);

// A pause that a termination request cuts short (the request is taken); the
// console is kept flowing meanwhile.
void pauseUnlessRequested(int milliseconds);

// The delay's end, or a request, when no child is left to supervise; a
// request that a wait source takes (a restart) ends the wait at once too.
void waitOutCrashDelay();
