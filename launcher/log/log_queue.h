#pragma once

// The queue that the launcher and the log's writer share: one MAP_SHARED
// mapping, made before the writer's fork so that it stands at the same
// address in both processes, holding the state and two buffers of records
// under a process-shared, robust mutex; and the descriptors made for the two
// processes (WriterLink). It owns the record format (a header, then the
// bytes of a text record; a relayed record names the relay pipe its bytes
// wait in), the lock, the mapping, the warning's start, and the copy of a
// record into the filling buffer. The leaf of the log (launcher/log/): it
// calls only the C library and the system, never the writer (log_writer,
// log_lines, log_rotation) or the launcher's side (log_session, log_file),
// which both call it. Nothing here allocates, and all of it may run in the
// writer's fork.

#include <limits.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "log_sources.h"

namespace logfile {

inline constexpr size_t kibibyte = 1024;
// The smallest queue, and what a drained buffer keeps of its pages.
inline constexpr size_t firstCapacity = 16 * kibibyte;
// Room after FILE's name for the older files' and the temporary file's.
inline constexpr size_t suffixRoom = 16;
inline constexpr size_t rotatedNameCapacity = NAME_MAX + suffixRoom + 1;

// Without privileges a pipe holds 1 MiB at most: a few of them hold a burst
// as large as the queue's. Each record names the pipe its bytes wait in.
inline constexpr int relayPipeCount = 4;

// A record in the queue: when it was handed over, what, how long, then the
// bytes (text records only: a relayed record's bytes wait in the pipe, a
// loss has none, nor has an end).
enum class RecordKind : uint32_t { text, relayed, lost, ended };

struct RecordHeader {
    int64_t milliseconds; // since the epoch
    uint32_t length;
    RecordKind kind;
    int32_t source;       // the relayed output's source; -1 for text
    int32_t pipe;         // where a relayed record's bytes wait
};

inline constexpr size_t recordHeaderSize = sizeof(int64_t) + 2 * sizeof(uint32_t) + 2 * sizeof(int32_t);

// One of the two queue buffers, in the shared mapping (which stands at the
// same address in both processes: it was made before the fork).
struct QueueBuffer {
    char* bytes;
    size_t used;
    size_t touched; // the most it held since its pages were last given back
};

enum class OpenState : int32_t { pending, open, refused };

// What the launcher and the writer share, in one MAP_SHARED mapping, under
// the lock: a process-shared, robust mutex, so that either one killed while
// holding it leaves the other able to go on. The queue buffers follow it in
// the mapping, each at the queue's full size (pages that were never touched
// cost nothing).
struct Shared {
    pthread_mutex_t lock;
    QueueBuffer filling;
    QueueBuffer resting;    // the other buffer, when the writer holds no batch
    size_t lastRecord;      // offset of the newest record's header in filling
    bool lastRecordValid;
    int64_t lastMilliseconds;
    size_t limit;           // each buffer's size
    OpenState openState;    // the writer's answer to the first open
    int openErrno;
    int32_t writerPid;
    bool writerWaiting;     // until something waits for it
    bool wakeRequested;     // woken, and the writer has not run since
    bool gathering;         // letting more gather before it takes the queue
    bool hurry;             // a flush or a filling queue wants it to take it now
    bool writerBusy;
    bool stopping;
    bool held;
    bool flushWaiting;      // a flush waits for the idle descriptor
    uint64_t overflowLost;  // not yet taken by the writer
    uint64_t orphaned[relayPipeCount]; // of it, relayed bytes in a pipe without their record
    uint64_t queuedLoss;    // lost relayed bytes in records the writer has not taken
    size_t handedOver;      // bytes the records in filling stand for
    uint64_t pipeBytesTaken; // of the relay pipes so far, read or given up as lost (atomic, no lock)
    uint64_t unreported;    // lost and not yet reported in the log (the writer changes it)
    bool failing;           // a run of failures is going on
    bool warningPending;
    int warningErrno;       // 0: the queue was full
    bool warningRotation;   // the run began with a rotation that failed
    char warningName[rotatedNameCapacity]; // what it stopped at; empty: FILE itself
};

// The descriptors the writer keeps: nothing else of the launcher's.
struct WriterLink {
    int wake;       // eventfd the launcher writes when the writer should run
    int idle;       // eventfd the writer writes for a flush that waits
    int warning;    // eventfd the writer writes at the start of a run of failures
    int aliveRead;  // the launcher alone holds the write end: its end shows here
    int endedWrite; // the writer alone holds it: its end shows in the launcher
    int pipeRead[relayPipeCount];
    int pipesOpen;
};

// The mapping for a queue of limit bytes a buffer, its lock made; its size
// in mappingSize. Null when it could not be made (errno tells why).
Shared* mapSharedQueue(size_t limit, size_t* mappingSize);

void lockShared(Shared* shared);
void unlockShared(Shared* shared);

// An eventfd's signal and its taking; neither ever blocks.
void signalEvent(int descriptor);
void takeEvents(int descriptor);

// The start of a run of failures: one warning, whatever follows until the
// log reports the loss. Called under the lock, by either process; the name
// is the file a rotation stopped at (null: not a rotation).
void noteFailureLocked(Shared* shared, int warningFd, int error, const char* rotatedName = nullptr);

RecordHeader readHeader(const char* at);
void storeHeader(char* at, const RecordHeader& header);

// Room for the record in the filling buffer.
bool makeRoom(const Shared* shared, size_t needed);
// Whether the text can join the newest record (same millisecond).
bool extendsLastRecord(const Shared* shared, int64_t milliseconds, size_t length);
// A text record (or more of the newest one, with extend), under the lock.
void queueLocked(Shared* shared, int64_t milliseconds, const char* bytes, size_t length, bool extend);
// A record without bytes of its own. False when the queue has no room.
bool queueMarkLocked(Shared* shared, const RecordHeader& header);

// Under the lock, with the buffer empty: the pages of a burst go back.
void givePagesBack(QueueBuffer* buffer, size_t limit);

} // namespace logfile
