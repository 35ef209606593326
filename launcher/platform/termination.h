#pragma once

#include <csignal>
#include <cstdint>

// Termination and self-restart: the signal hooks, the wake pipe they write,
// the pauses that a signal cuts short, the held database SIGTERM.

// Set by terminateProcesses: the children have had their SIGTERM.
extern bool hasExited;
// Set by the status channel when the event system asks for a restart.
extern int restart;
// Set by the signal hooks; the main flow acts on them at its next check.
extern volatile sig_atomic_t terminationRequested;
extern volatile sig_atomic_t childStateChanged;

// A termination request, or a console that went away, waits to be handled.
bool terminationPending();
// Written by the signal hooks, read and drained by every wait of the main flow.
extern int wakePipe[2];
// When the database's pid file was first seen, or 0; written by the start-up
// and by the hold below.
extern int64_t databaseReadyAt;

void openWakePipe();
void drainWakePipe();

// Installs the exit hook and the signal hooks; false when a signal cannot be
// caught (reported).
bool installHooks(const char* databasePidPath);

// SIGTERM to every child, once per run; false when it had been done already.
bool terminateProcesses();

// The check that every wait of the main flow makes after it wakes. The
// first request sends the children their SIGTERM and the run ends once they
// have ended; a second one ends the launcher at once.
void handleTerminationRequest();

// Whether a termination request is being carried out.
bool stopRequested();

// Sends the database its held SIGTERM once it is ready (or the hold's limit
// has passed). While it is still held: how soon to look again, in
// milliseconds; -1 when nothing is held.
int serviceHeldTermination();

// A pause that a termination request cuts short.
void interruptiblePause(int milliseconds);

// Carries out a pending restart: executes launcherPath anew from the root.
// Returns when no restart is pending or the execution failed (reported).
void executeAnewIfRequested(const char* root, const char* launcherPath, char** argv);
