#pragma once

#include <sys/types.h>

#include <cstddef>

// The kernel's record of a process, /proc/PID/stat, read into text: returns
// the fields after the command name (the first is the state letter), or null
// when the process is gone or its record cannot be read. The name, in
// parentheses, may hold blanks and parentheses itself, so the fields begin
// after the last ')'.
const char* readProcessStat(pid_t pid, char* text, size_t size);
