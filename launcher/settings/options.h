#pragma once

#include <cstdint>

#include "exit_statuses.h"

// The command line. Without arguments the launcher runs the installation as it
// always has; everything else is opt-in. The launcher hands its arguments
// unchanged to its new image at a restart, so parsing is a pure function of
// the argument vector: every image of a run sees the same options.

enum class Command { run, status, stop, restart, help, version };

// What a child that ends while the installation runs leads to.
enum class CrashPolicy { report, restart, exit };

struct LauncherOptions {
    Command command;
    bool json;                // status only: one JSON object instead of text
    bool force;               // stop only: SIGKILL to what the stop leaves
    CrashPolicy onCrash;
    int tickTimeoutSeconds;   // 0: no watch on the event system's ticks
    bool noTitle;             // no window-title sequences on the console
    bool noPrompt;            // a busy web port ends the start instead of asking
    const char* logFile;      // points into the argument vector; null: no log
    uint64_t logSizeBytes;    // the log is rotated before it would grow beyond this
    int logKeep;              // rotated files kept beside the log
};


inline constexpr int tickTimeoutLimitSeconds = 86400;
inline constexpr uint64_t defaultLogSizeBytes = 10 * 1024 * 1024;
inline constexpr uint64_t smallestLogSizeBytes = 4 * 1024;
inline constexpr uint64_t largestLogSizeBytes = uint64_t{1024} * 1024 * 1024 * 1024;
inline constexpr int defaultLogKeep = 5;
inline constexpr int largestLogKeep = 99;

// Long enough for every message with a shortened copy of the word it quotes.
inline constexpr int usageErrorSize = 192;

struct UsageError {
    // The whole line without its line end: "zarvo: <what>; see 'zarvo --help'".
    char text[usageErrorSize];
};

// The options of a launcher started without arguments.
LauncherOptions defaultOptions();

// Fills options from argv[1] onwards and returns true; on a usage error
// returns false with the line in error, and options hold the defaults. A word
// quoted in the line is shortened and its unprintable bytes shown as '?'.
bool parseOptions(int argc, const char* const* argv, LauncherOptions* options, UsageError* error);

// The text for --help and for --version, each ending with a line end.
const char* helpText();
const char* versionText();
