#pragma once

#include <cstdint>

// What one run of the launcher remembers across its own re-execution: the
// crash policy's state, the restart counts and when the run began. It travels
// as one short ASCII text in the launcher's own environment; the monotonic
// times stay valid because the clock survives exec, and the process id names
// the launcher that wrote it, so that a text inherited from elsewhere (a
// shell that exported it, another launcher's environment) is not taken.

inline constexpr const char* runStateVariable = "ZARVO_RUN_STATE";

enum class RestartCause { none, requested, crash };

struct RunHistory {
    int32_t launcherPid;      // the process that every image of the run is
    int crashesInWindow;      // crashes with less than the quiet time between them
    int64_t windowStartMs;    // CLOCK_MONOTONIC of the window's first crash; 0 without one
    int64_t lastCrashMs;      // CLOCK_MONOTONIC of the last crash; 0 without one
    int nextDelayMs;          // the delay the next crash in this window gets
    uint32_t requestedRestarts;
    uint32_t crashRestarts;
    RestartCause lastRestart; // what started the current image
    int64_t runStartMs;       // CLOCK_MONOTONIC when the first image started
    int64_t runStartWallSeconds;
};

// The numbers of the restart policy. A crash after at least quietResetMs
// without one begins a new window with the first delay; inside a window the
// delay doubles up to maxDelayMs, and the giveUpAt-th crash of a window gives
// up instead of restarting.
struct CrashLimits {
    int firstDelayMs;
    int maxDelayMs;
    int64_t quietResetMs;
    int giveUpAt;
};

inline constexpr CrashLimits defaultCrashLimits{1000, 60000, 10 * 60 * 1000, 5};

struct CrashDecision {
    bool giveUp;
    int delayMs; // the wait before the restart; 0 when giving up
};

// The history of a run that begins now in the process launcherPid.
RunHistory freshRunHistory(int64_t nowMs, int64_t nowWallSeconds, int32_t launcherPid);

// Counts a crash at nowMs and says what follows it.
CrashDecision recordCrash(RunHistory* history, int64_t nowMs, const CrashLimits& limits = defaultCrashLimits);

// Counts a restart that is about to happen and remembers its cause for the
// new image.
void noteRestart(RunHistory* history, RestartCause cause);

// How long the run has lasted, across its images.
int64_t runUptimeMs(const RunHistory* history, int64_t nowMs);

// Room for the longest text, its terminating zero included.
inline constexpr int runHistoryTextSize = 160;

// Writes the history as text; returns its length.
int formatRunHistory(const RunHistory* history, char (&text)[runHistoryTextSize]);

// True when text is a history that the process launcherPid could have written
// before nowMs; then history holds it. Otherwise history is left as it was.
bool parseRunHistory(const char* text, int64_t nowMs, int32_t launcherPid, RunHistory* history);

// The history carried in from the previous image, or a fresh one when there
// is none or the text is not one (text may be null).
RunHistory restoreRunHistory(const char* text, int64_t nowMs, int64_t nowWallSeconds, int32_t launcherPid);
