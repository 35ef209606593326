#pragma once

#include <cstddef>

#include "process_table.h"

// Reading the children's pipes: the relay of their error output to the
// console and the scan of the status channel, each pass handed the buffer
// it reads into.

struct ReadBuffer {
    unsigned char* bytes;
    size_t size;
};

// Relays the child's error output for one pass; a child that writes without
// pause holds the pass while nothing else needs it and the console keeps up.
// The child's section header is written before its first bytes; *headerWritten
// tells whether it was.
void relayErrorOutput(ProcInfo* child, const ReadBuffer& buffer, bool* headerWritten);

// Reads the child's error pipe until it is empty (what an ended child wrote
// last); the number of bytes read.
size_t drainErrorPipe(ProcInfo* child, const ReadBuffer& buffer, bool* headerWritten);

// The status channel is scanned; the other children's standard output is
// read only so that they never block on a full pipe.
void drainStandardOutput(ProcInfo* child, const ReadBuffer& buffer);

// What the relay held back of the child's last bytes goes out, under the
// header written in this pass.
void endRelay(ProcInfo* child, bool headerWritten);
