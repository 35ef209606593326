#pragma once

#include <sys/types.h>

#include "exit_statuses.h"

// The commands that act on the launcher running an installation, from any
// directory: `zarvo status`, `zarvo status --json`, `zarvo stop`,
// `zarvo stop --force`, `zarvo restart`. They reach it through its control
// endpoint.

enum class ControlCommand { status, stop, forcedStop, restart };

// The exit statuses of a command (controlDone, ...) are in exit_statuses.h.

// The command a word of the command line names ("status", "stop",
// "restart"); false for any other word.
bool controlCommandNamed(const char* word, ControlCommand* command);

// Runs the command against the launcher of the installation root; the answer
// goes to standard output, failures to standard error. Returns the exit status.
int runControlCommand(const char* root, ControlCommand command, bool json);

// The same, written to the given descriptors, with the time the launcher has
// to answer (tests).
int runControlCommandOn(const char* root, ControlCommand command, bool json, int output, int errors,
                        int answerWithinMs);

// Whether a launcher holds the installation, and its pid. Given one, the
// commands tell a launcher that does not serve its endpoint yet (it is
// starting, or executing itself anew) from none.
using LauncherHolderCheck = bool (*)(const char* root, pid_t* holder);
void useLauncherHolderCheck(LauncherHolderCheck check);

// A stop knows that the launcher has ended from a handle on its process;
// without one, from its endpoint (tests).
void useProcessHandlesForTests(bool use);
