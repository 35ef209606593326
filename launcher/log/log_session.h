#pragma once

// One open log as the launcher holds it (launcher/log/): the shared mapping,
// the descriptors by which it wakes the writer, hears its answers and sees
// its end, the relay pipes' write ends, and the writer it started. It owns
// their making, the start of a writer and the waits for one (its first
// open, a flush, its end), and the freeing of it all; the launcher's side of
// the API (log_file.cpp) holds the one that is open. It calls the queue
// (log_queue) and starts the writer (log_writer); nothing below it
// includes it.

#include <limits.h>

#include <cstddef>
#include <cstdint>

#include "log_file.h"
#include "log_queue.h"

namespace logfile {

// One open log, in the launcher's memory.
struct LogFile {
    Shared* shared;
    size_t mappingSize;
    int wakeFd;
    int idleFd;
    int warningFd;
    int aliveWrite; // close-on-exec: the writer sees the image's end
    int endedRead;  // POLLHUP once the writer has ended
    // The relayed bytes, in each pipe in the order of their records.
    int pipeWrite[relayPipeCount];
    int pipesOpen;
    size_t pipeCapacity; // each one's
    int fillingPipe;     // where bytes go now
    int lastPipe;        // where the last tee or copy put them (-1: none)
    // Every relay pipe was found full when the writer had taken this much of
    // them: until it has taken more, a tee or a copy would only fail (five
    // system calls a read of a child's pipe where the writer cannot keep
    // up), and until it has nearly emptied them, each would take a small
    // piece. The pipes' pages that a tee shares cannot be used again by the
    // child's pipe, so every piece costs the child fresh pages, every switch
    // between teeing and not costs the loop short reads, and the log a note
    // of its own for every gap between pieces. Waiting for nearly empty
    // pipes rather than half empty ones keeps the same share of a flood at
    // less cost (pinned to one processor, the relay with the log went from
    // 0.73x to 0.82x of the relay without it in 64 KiB writes).
    bool pipesFull;
    uint64_t pipesFullAt;
    uint64_t pipeBytesPut; // into the relay pipes so far
    char path[PATH_MAX];
    // What the writer starts from; the fork gives it a copy.
    WriterLink link;
    // What it was opened with; a writer that replaces one that ended starts
    // from the same.
    LogFileOptions options;
    int64_t replacedMs; // when a writer that ended was last replaced (0: never)
};

// Writes the line into text, cut short (newline-ended all the same) where it
// does not fit.
__attribute__((format(printf, 3, 4))) void formatMessage(char* text, size_t size, const char* format, ...);

// The line of a refusal of the first open (or of a failure to open).
void describeOpenFailure(const char* path, int error, char* message, size_t size);

// Under the lock: wakes a writer that sleeps; hurrying also has it take the
// queue without letting more gather.
void wakeWriterLocked(LogFile* log);
void hurryWriterLocked(LogFile* log);

// A new log for path, its writer started. With awaitFirstOpen, waits (for
// a bound) for the writer's answer to the first open, so that a refusal is
// known at once; without it, a refusal ends the writer and is told then.
// Null when it could not start, with the line that says why in message.
LogFile* startLog(const char* path, const LogFileOptions* options, bool awaitFirstOpen, char* message,
                  size_t messageSize);

// Waits at most timeoutMs until everything handed over is written. True
// when it was.
bool flushLog(LogFile* log, int timeoutMs);

// Waits at most timeoutMs for the writer's end. True once it has ended.
bool waitForWriterEnd(LogFile* log, int timeoutMs);

// The launcher's side only: a writer still at work keeps its own copies of
// everything it uses (the mapping too), and ends once it sees the liveness
// pipe closed.
void freeLog(LogFile* log);

} // namespace logfile
