#pragma once

#include <sys/types.h>

#include "process_table.h"

// Descriptor hygiene and spawning: what a child gets and nothing more.

// Standard streams that the launcher was started without are opened on
// /dev/null, so that no pipe can take their numbers.
void ensureStandardDescriptors();

// Descriptors inherited beyond the standard three must not reach the children.
void markInheritedDescriptorsCloseOnExec();

// Starts argv[0] in root, or in dir relative to it, with its standard error
// and output on fresh pipes whose read ends the record keeps; the launcher's
// own working directory does not change. 0 on success; -1 when no pipe
// could be made, -2 when the program could not be executed, -3 when the change
// to dir failed (each reported).
int spawnProcess(char* const argv[], const char* root, const char* dir, Child* record);

enum class ChildChange { none, stopped, ended, waitFailed };

// Collects the child's change of state without blocking (resumed after a
// signal) and applies it to its record: the one place a wait status is
// applied. The wait status goes to *status; after waitFailed errno is set and
// the record counts as ended.
ChildChange collectChange(Child* record, int* status);

// Closes a read end and marks it closed.
void closeReadEnd(int* descriptor);
