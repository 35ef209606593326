#pragma once

// launcher/run/: the run from its start to its one end: the run record (this
// header), the phase table (run_phase.h), the start-up, the loop and its wait
// sources (wait_sources.h), reading the children's pipes (drain.h), the
// policies (crash_policy.h, tick_watch.h, termination.h, database.h), the
// links that wire the control endpoint, the service manager and the log into
// the run (control_link.h, service_link.h, web_ready.h), what a run carries
// across its re-execution (run_history.h) and the end (run_end.h). May call
// every folder below it; only main.cpp calls it, through platform.h.

#include <cstdint>

#include "run_history.h"

// The run: one record of everything the launcher knows about the run as a
// whole (its phase, how it will end, why it restarts, its crashes, the event
// system's ticks, the image that carries it). The phase changes only in
// run_phase.cpp; the policies (the crash policy, the tick watch) read the
// record and write their own parts of it, and what they decide comes back to
// the run as an event (raiseRunEvent), never as a call into the phase table.
// This header calls nothing: every unit of the run may include it.

enum class Phase {
    starting,   // the children are being started one after another
    running,    // all children started; the supervision relays and collects
    restarting, // the children have had their SIGTERM; a new image follows their ends
    waitingAfterCrash, // a crash under --on-crash=restart: the delay before the restart
    stopping,   // the children have had their SIGTERM; the run ends after them
    forcing,    // forced (a second Ctrl-C, or a stop --force): the children left have had SIGKILL
};

enum class RunEvent {
    none,         // nothing for the run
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

// The event system's latest tick as the status channel reported it, and the
// watch on its silence (--tick-timeout).
struct TickRecord {
    bool known;           // a tick record came in this image
    uint32_t averageMs;
    uint32_t recentMs;
    int64_t lastMs;       // CLOCK_MONOTONIC of the last tick record
    bool watched;         // the silence is watched (the option asks, the installation ran)
    int64_t silenceFromMs; // the last tick, or when the watch began
    bool silenceReported; // the line was given for the present silence
};

// Events the policies raised from a timer of the waits, taken by the run
// right after the waits have served their sources.
inline constexpr int raisedEventLimit = 4;

struct Run {
    Phase phase;
    // The status the run ends with unless it restarts: a failed start's or a
    // crash's (0: a normal end).
    int exitStatus;
    RestartCause restartCause;
    // The console line for a restart asked from outside the event system
    // (who asked); null for the event system's own.
    const char* restartAskedBy;
    // A stop from the command line, taken with the signal hooks' requests
    // (as SIGTERM's is), and whether it is to be forced.
    bool stopAsked;
    bool forceAsked;
    RunEvent raised[raisedEventLimit];
    int raisedCount;
    // The crash history, carried from image to image, and when the delay
    // before a crash restart ends.
    RunHistory history;
    int64_t crashDelayEndsMs;
    TickRecord tick;
    // The image: the installation root, the resolved executable (the path of
    // a re-execution) and the argument vector it is executed with.
    const char* root;
    const char* executable;
    char** argv;
    // When this image began (the status's uptime without a history).
    int64_t imageStartMs;

    bool stopUnderWay() const { return phase == Phase::stopping || phase == Phase::forcing; }
    bool childrenEnding() const { return phase == Phase::restarting || stopUnderWay(); }
};

// The run of this process. Until beginRun, a run that is starting.
Run* currentRun();

// An event for the run, taken once the waits have served their sources (a
// full list drops the event: no source raises more than one per wake).
void raiseRunEvent(Run* run, RunEvent event);

// Back to a run that has just begun (tests).
void resetRunForTests();
