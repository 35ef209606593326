#pragma once

// launcher/host/: what the launcher asks of the machine and its service
// manager: the signal hooks and the wake pipe (this header), the service
// manager's notifications (notify.h), and host.cpp's isAdmin, bindPort,
// pauseMilliseconds and the URL listing (declared in platform.h). May call
// console (its reports), base, settings and the front's interface; nothing
// above.

#include <csignal>

// The signal hooks and the wake pipe they write. A handler only records what
// happened and wakes the main flow, which acts on it at its next check.

// A termination request (SIGTERM, SIGHUP, or a stop from the command line)
// that the main flow has not taken yet.
extern volatile sig_atomic_t terminationRequested;
// A Ctrl-C (SIGINT) that the main flow has not taken yet: a stop, or, while
// one is under way, the operator's wish to force it.
extern volatile sig_atomic_t interruptRequested;
// SIGCHLD came: a child ended or stopped.
extern volatile sig_atomic_t childStateChanged;
// A write to a console pipe whose reader has gone.
extern volatile sig_atomic_t consoleLost;
// Written by the signal hooks, read and drained by every wait of the main flow.
extern int wakePipe[2];

void openWakePipe();
void drainWakePipe();

// Installs the signal hooks; false when a termination signal cannot be
// caught (reported).
bool installSignalHooks();

// Blocks the handled signals and keeps the previous mask in *previous; false
// when the mask could not be changed.
bool blockHandledSignals(sigset_t* previous);
void restoreSignalMask(const sigset_t* previous);
