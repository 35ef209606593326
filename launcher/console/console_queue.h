#pragma once

#include <cstddef>
#include <cstdint>

#include "roles.h"

// What waits for the console: one bounded buffer of bytes, with the kind of
// every run of them, so that bytes lost later can be counted where they came
// from, and the place of the one gap that has not been reported yet.
//
// The queue only keeps memory: it has no descriptors and makes no calls but
// for memory. Whoever writes takes bytes from the front and says how many
// went out.

// Children whose output is relayed: 0 "MySQL", 1 "EventSystem", 2 "WebServer".
inline constexpr int consoleSourceCount = roleCount;

// The kinds of bytes: children's output (0..consoleSourceCount-1), the
// launcher's own text, and the headers of sections, which no drop count
// includes.
inline constexpr int ownKind = consoleSourceCount;
inline constexpr int headerKind = consoleSourceCount + 1;
inline constexpr int countedKinds = consoleSourceCount + 1;

inline constexpr size_t queueKibibyte = 1024;
// Children's output may wait up to the first limit; the launcher's own text
// also in the reserve beyond it.
inline constexpr size_t relayedLimit = 4096 * queueKibibyte;
inline constexpr size_t ownReserve = 256 * queueKibibyte;
inline constexpr size_t ownLimit = relayedLimit + ownReserve;

// Which kind the next length bytes are.
struct QueueRun {
    uint32_t length;
    uint32_t kind;
};

// What was lost since the last report, and where the report belongs: after
// the bytes accepted before the first loss.
struct QueueGap {
    bool marked;
    bool midLine;        // the bytes before the gap end inside a line
    uint64_t position;   // in bytes accepted since the start
    uint64_t dropped[countedKinds];
};

struct ConsoleQueue {
    char* buffer;
    size_t capacity;
    size_t readOffset;
    size_t writeOffset;

    QueueRun* runs;
    size_t runCapacity;
    size_t runRead;
    size_t runWrite;

    uint64_t accepted; // bytes ever appended
    uint64_t consumed; // bytes ever taken from the front, written or lost
    QueueGap gap;
};

size_t queuePending(const ConsoleQueue& queue);

// Whether length more bytes of the kind fit under its limit.
bool queueFits(const ConsoleQueue& queue, int kind, size_t length);

// Appends bytes; false when they do not fit or no memory could be had (the
// queue is then unchanged).
bool queueAppend(ConsoleQueue* queue, int kind, const char* bytes, size_t length);

// The bytes that can go out now: those before the gap when one is marked.
const char* queueFront(const ConsoleQueue& queue, size_t* length);

// The first length bytes of the front went out.
void queueConsume(ConsoleQueue* queue, size_t length);

// Counts bytes of the kind as lost (nothing of them is in the queue) and
// marks the gap at the end of what waits, unless one is marked already.
void queueDrop(ConsoleQueue* queue, int kind, uint64_t length, bool midLine);

// Everything that waits is lost, counted by kind; the gap stands where it
// was, or now at the end.
void queueDiscard(ConsoleQueue* queue, bool midLine);

// Whether the front has reached the gap: its report is due.
bool queueAtGap(const ConsoleQueue& queue);

// Whether the gap is marked at the very end: a loss now belongs to it.
bool queueGapAtEnd(const ConsoleQueue& queue);

// Takes the gap's counts for its report; a later loss marks a new gap.
QueueGap queueTakeGap(ConsoleQueue* queue);

// Nothing waits and nothing is to be reported.
bool queueIdle(const ConsoleQueue& queue);

// Gives the memory back; the counts and the gap stay.
void queueRelease(ConsoleQueue* queue);
