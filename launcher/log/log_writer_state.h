#pragma once

// The writer's own state (launcher/log/): the record that only the writer
// process touches, in memory it mapped for itself, and the sizes of its
// buffers. Shared by the parts of the writer (log_writer: the process and
// its loop; log_lines: records into stamped lines; log_rotation: the file
// on disk), never by the launcher's side. It includes the queue
// (log_queue.h) and the relayed output's visible form (relay.h), nothing
// above them.

#include <limits.h>

#include <cstddef>
#include <cstdint>

#include "log_queue.h"
#include "relay.h"

namespace logfile {

// The writer gathers up to this much before a write; during a flood it
// gathers more: a filesystem takes large writes in large pages, at a far
// lower cost per byte than many small ones.
inline constexpr size_t restingOutCapacity = 64 * kibibyte;
inline constexpr size_t floodOutCapacity = 1024 * kibibyte;

// "2026-12-19T08:01:02.345+01:00 " with room for a year of more digits.
inline constexpr size_t stampCapacity = 48;
// A line takes at most three pieces of overhead (a break, a note, a stamp)
// and at least a stamp and one byte.
inline constexpr size_t overheadCapacity = floodOutCapacity / 128;
// The writer reads the relayed bytes from the log's pipe in pieces of this
// size.
inline constexpr size_t pipeReadSize = 128 * kibibyte;

// Bytes of the out buffer that the writer added (stamps, notes, a break in
// a line cut short): they are not counted when a write loses them.
struct Overhead {
    uint32_t offset;
    uint32_t length;
};

struct StampCache {
    int64_t second;
    int64_t milliseconds; // what the text says, when valid
    bool valid;
    char text[stampCapacity];
    size_t length;
    size_t millisecondsAt; // where the three digits stand
};

// What only the writer process touches, in its own memory.
struct Writer {
    Shared* shared;
    WriterLink link;
    uint64_t maxBytes;
    int keep;
    int rotationRetryMs;
    bool launcherGone; // the launcher's image ended: take what is left, then end

    int directory;
    char name[NAME_MAX + 1];
    int fd;
    int openErrno;      // why fd is -1
    uint64_t fileSize;  // what the current file holds, as far as written here
    bool fileEndsLine;  // the file is empty or its last byte is a newline
    // A rotation failed: nothing is written until one works, tried again at
    // the first line after rotationRetryAt (monotonic).
    bool rotationBlocked;
    int64_t rotationRetryAt;
    bool droppingLine;     // the line being given is lost to it
    uint64_t droppedBytes; // so lost, not yet counted in the shared state
    bool rotationLoss;     // the loss to report includes such lines

    char* out;          // floodOutCapacity mapped, outCapacity of it in use
    size_t outCapacity;
    size_t outUsed;
    bool outEndsLine;   // the next byte given starts a line
    bool needBreak;     // the line open in the file lost its rest
    Overhead overhead[overheadCapacity];
    size_t overheadCount;
    uint64_t unreported;  // the writer's own copy of Shared::unreported
    uint64_t noteReports; // what the note in the out buffer reports, 0: none
    size_t noteEnd;

    StampCache stamp;

    // The visible form of each source's relayed output, as the console's.
    RelayEscaper escapers[logSourceCount];
    unsigned char* pipeBytes; // pipeReadSize
};

} // namespace logfile
