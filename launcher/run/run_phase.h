#pragma once

// The run's phase and its one owner. Every change of phase happens in
// run_phase.cpp, from the events below; nothing else decides whether the
// launcher starts, runs, restarts or stops.

enum class Phase {
    starting,   // the children are being started one after another
    running,    // all children started; the supervision relays and collects
    restarting, // the children have had their SIGTERM; a new image follows their ends
    waitingAfterCrash, // a crash under --on-crash=restart: the delay before the restart
    stopping,   // the children have had their SIGTERM; the run ends after them
    forcing,    // forced (a second Ctrl-C, or a stop --force): the children left have had SIGKILL
};

enum class RunEvent {
    started,      // the last child started
    startFailed,  // a child could not be started or died before it was ready
    restartAsked, // the event system asked for a restart
    stopAsked,    // SIGTERM, SIGHUP or a stop from the command line: a stop, or joins one
    interruptAsked, // SIGINT (Ctrl-C): a stop, or forces the one under way
    forceAsked,   // a forced stop from the command line, once its stop is under way
    consoleLost,  // the console went away: a stop, but never a second request
    crashRestart, // a crash that the policy restarts after its delay
    crashStop,    // a crash that ends the run (--on-crash=exit, or restarts gave up)
    delayOver,    // the delay after a crash has passed
};

Phase runPhase();

// Whether the run ends once the children have (stopping or forcing).
bool stopUnderWay();

// Whether the children have had their SIGTERM (restarting, stopping, forcing).
bool childrenEnding();

// What a new image needs; set once, before the first child starts.
void beginRun(const char* root, const char* launcherPath, char** argv);

void takeRunEvent(RunEvent event);

// The console line for a restart asked from outside the event system (who
// asked), until it is set back to null; the event system's own otherwise.
void announceNextRestartAs(const char* line);

// A termination request, or a console that went away, waits to be taken.
bool requestPending();

// A stop from the command line, forced when asked so: taken by the next
// check as SIGTERM's request is, and then forced.
void askStop(bool forced);

// Takes what the signal hooks recorded: the check that every wait of the
// main flow makes after it wakes.
void takeRequests();

// A pause that a termination request cuts short (the request is taken); the
// console is kept flowing meanwhile.
void pauseUnlessRequested(int milliseconds);

// Every end of the run: with the status, or, when the run is restarting, in
// a new image of the launcher (a new image that cannot be executed ends 0).
[[noreturn]] void endRun(int status);
