#pragma once

// The log file on disk, in the writer (launcher/log/): opening FILE for
// appending (never through a symbolic link, never anything but a regular
// file, a new one with its mode whatever the umask), what its end holds, and
// the rotation by which FILE becomes FILE.1 without going missing. It owns
// the writer's directory, name and descriptor of the file; it calls only
// the system (and the queue's sizes), and is called by log_lines and
// log_writer. Nothing here allocates.

#include <cstddef>

#include "log_writer_state.h"

namespace logfile {

// Splits the path at its last slash: the directory (opened) and the name.
int openDirectoryOf(const char* path, char* name, size_t nameSize);

// Opens the file (the first time, after a rotation or a failed open),
// without a look at what it holds.
bool openFile(Writer* writer);
// Its size, and whether its last line was left open.
void learnFileEnd(Writer* writer);
// Opens the file when it is not open, and learns its end.
bool ensureFile(Writer* writer);

// Why a rotation failed: the error, and the older or temporary file it
// stopped at (empty: FILE itself or its directory).
struct RotationFailure {
    int error;
    char name[rotatedNameCapacity];
};

// FILE becomes FILE.1 (the older ones move up) and a new, empty FILE takes
// its place. The caller has written out what it held for the old file.
// False on a failure, with why in failure; everything is then left as it
// was, but for the older files moved up.
bool rotate(Writer* writer, RotationFailure* failure);

} // namespace logfile
