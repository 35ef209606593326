#pragma once

#include "process_table.h"

// Descriptor hygiene and spawning: what a child gets and nothing more.

// Standard streams that the launcher was started without are opened on
// /dev/null, so that no pipe can take their numbers.
void ensureStandardDescriptors();

// Descriptors inherited beyond the standard three must not reach the children.
void markInheritedDescriptorsCloseOnExec();

// Starts argv[0] with its standard error and output on fresh pipes whose read
// ends the record keeps; 0 on success, -2 when the spawn failed, -3 when the
// change to dir failed, -1 when no pipe could be made.
int spawnProcess(char* const argv[], const char* dir, ProcInfo* record);
