#pragma once

// Every exit status of the launcher, in one table: its name in the code, its
// number and what it means, as --help lists it (a line break in a meaning
// continues under its first line). The code names a status only through these
// constants; the help text is printed from the tables.

// The statuses with which a run of the launcher ends.
inline constexpr int exitNormal = 0;
inline constexpr int exitDatabaseFailed = 2;
inline constexpr int exitConfigLineBeginsWithEquals = 3;
inline constexpr int exitEventSystemFailed = 4;
inline constexpr int exitInstallationTaken = 5;
inline constexpr int exitChildCrashed = 6;
inline constexpr int exitCrashRestartsGaveUp = 7;
inline constexpr int exitWebServerFailed = 8;
inline constexpr int exitPortUnavailable = 9;
inline constexpr int exitNoInstallation = 10;
inline constexpr int exitNotTheOwner = 11;
inline constexpr int exitUsage = 64;
inline constexpr int exitConfigUnreadable = 255;

// The statuses of the commands (status, stop, restart), as service scripts
// expect them.
inline constexpr int controlDone = 0;        // done; for status: it runs
inline constexpr int controlFailed = 1;      // no answer, or an answer that refuses
inline constexpr int controlForced = 2;      // stop: it has ended, but the stop was forced
inline constexpr int controlNotRunning = 3;  // no launcher runs the installation
inline constexpr int controlNotAllowed = 4;  // the launcher runs as another user
inline constexpr int controlUnknown = 4;     // status: it holds the installation but never answers

struct ExitStatus {
    const char* name;
    int number;
    const char* meaning;
};

inline constexpr ExitStatus runExitStatuses[] = {
    {"exitNormal", exitNormal, "normal end"},
    {"exitDatabaseFailed", exitDatabaseFailed,
     "the database could not be started or already runs, or a key or value\nin lib/launcher.ini is too long"},
    {"exitConfigLineBeginsWithEquals", exitConfigLineBeginsWithEquals, "a line of lib/launcher.ini begins with '='"},
    {"exitEventSystemFailed", exitEventSystemFailed,
     "the event system could not be started, or lib/launcher.ini has an\nunknown key"},
    {"exitInstallationTaken", exitInstallationTaken, "another launcher runs this installation"},
    {"exitChildCrashed", exitChildCrashed, "a child crashed under --on-crash=exit"},
    {"exitCrashRestartsGaveUp", exitCrashRestartsGaveUp, "--on-crash=restart gave up after too many crashes"},
    {"exitWebServerFailed", exitWebServerFailed, "the web server could not be started"},
    {"exitPortUnavailable", exitPortUnavailable, "--no-prompt, and the web port cannot be bound"},
    {"exitNoInstallation", exitNoInstallation, "the root has no bin/mysqld or no bin/php: no installation"},
    {"exitNotTheOwner", exitNotTheOwner, "the installation belongs to another user (its lock may not be opened)"},
    {"exitUsage", exitUsage, "usage error"},
    {"exitConfigUnreadable", exitConfigUnreadable, "lib/launcher.ini cannot be read"},
};

// Each command's statuses, in the order --help lists them.
struct CommandExitStatus {
    const char* command;
    ExitStatus status;
};

inline constexpr CommandExitStatus commandExitStatuses[] = {
    {"status", {"controlDone", controlDone, "it runs"}},
    {"status", {"controlNotRunning", controlNotRunning, "it does not"}},
    {"status", {"controlUnknown", controlUnknown, "unknown (no answer, or refused)"}},
    {"stop", {"controlDone", controlDone, "all has ended"}},
    {"stop", {"controlFailed", controlFailed, "no answer or refused"}},
    {"stop", {"controlForced", controlForced, "all has ended but the stop was forced"}},
    {"stop", {"controlNotRunning", controlNotRunning, "nothing runs"}},
    {"stop", {"controlNotAllowed", controlNotAllowed, "another user's launcher"}},
    {"restart", {"controlDone", controlDone, "under way"}},
    {"restart", {"controlFailed", controlFailed, "no answer or refused"}},
    {"restart", {"controlNotRunning", controlNotRunning, "nothing runs"}},
    {"restart", {"controlNotAllowed", controlNotAllowed, "another user's launcher"}},
};
