/*
 * Holds console output in one linear buffer with a parallel list of runs that records which kind
 * each stretch of bytes is. Appending fills the end of both and consuming advances their front
 * offsets; space at the front is reclaimed only when room runs out or the queue empties. The
 * running totals accepted and consumed differ by exactly the bytes pending, which lets a gap be
 * kept as a stream position that survives every move of the buffer. There is no locking.
 */
#include "console_queue.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace {

// A buffer that has drained is kept only up to this size: a stall must not
// leave the launcher's resident memory large.
constexpr size_t restingCapacity = 64 * queueKibibyte;
constexpr size_t restingRuns = 1024;

// The big buffer is mapped directly: the allocator would keep a large block
// that it once handed out, and the memory would stay resident.
char* mapBlock(size_t size) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<char*>(block);
}

// Doubles from 64 KiB and caps the result at ownLimit: a need of 70000 bytes gives 131072, while
// one just over 4096 KiB would double to 8192 KiB and is cut to 4352 KiB.
size_t grownCapacity(const ConsoleQueue& queue, size_t needed) {
    size_t capacity = queue.capacity < restingCapacity ? restingCapacity : queue.capacity;
    while (capacity < needed) {
        capacity *= 2;
    }
    size_t largest = needed > ownLimit ? needed : ownLimit;
    return capacity < largest ? capacity : largest;
}

// Makes room for length more bytes at the end: moves what waits to the front
// when that is enough, otherwise takes a larger block.
bool reserveSpace(ConsoleQueue* queue, size_t length) {
    if (queue->capacity - queue->writeOffset >= length) {
        return true;
    }
    size_t pending = queuePending(*queue);
    if (queue->capacity - pending >= length) {
        // The two ranges overlap when more waits than was consumed, hence memmove.
        std::memmove(queue->buffer, queue->buffer + queue->readOffset, pending);
    } else {
        size_t capacity = grownCapacity(*queue, pending + length);
        // The new block is had before the old one is touched, so a failure leaves the waiting
        // bytes in place.
        char* block = mapBlock(capacity);
        if (block == nullptr) {
            return false;
        }
        if (queue->buffer != nullptr) {
            std::memcpy(block, queue->buffer + queue->readOffset, pending);
            munmap(queue->buffer, queue->capacity);
        }
        queue->buffer = block;
        queue->capacity = capacity;
    }
    queue->readOffset = 0;
    queue->writeOffset = pending;
    return true;
}

// Makes sure one slot is free at the end of the run list: slots of consumed runs are reused first,
// and the list doubles only when there are none.
bool reserveRun(ConsoleQueue* queue) {
    if (queue->runWrite < queue->runCapacity) {
        return true;
    }
    size_t live = queue->runWrite - queue->runRead;
    if (queue->runRead > 0) {
        std::memmove(queue->runs, queue->runs + queue->runRead, live * sizeof(QueueRun));
    } else {
        size_t capacity = queue->runCapacity == 0 ? 16 : queue->runCapacity * 2;
        void* grown = std::realloc(queue->runs, capacity * sizeof(QueueRun));
        if (grown == nullptr) {
            return false;
        }
        queue->runs = static_cast<QueueRun*>(grown);
        queue->runCapacity = capacity;
    }
    queue->runRead = 0;
    queue->runWrite = live;
    return true;
}

// A run already consumed must not grow, so the last slot counts only while it is still live.
bool extendsLastRun(const ConsoleQueue& queue, int kind) {
    return queue.runWrite > queue.runRead && queue.runs[queue.runWrite - 1].kind == static_cast<uint32_t>(kind);
}

// An empty buffer starts at its front again, and a large one is given back.
void settleEmptyBuffer(ConsoleQueue* queue) {
    if (queue->capacity > restingCapacity || queue->runCapacity > restingRuns) {
        queueRelease(queue);
        return;
    }
    queue->readOffset = 0;
    queue->writeOffset = 0;
    queue->runRead = 0;
    queue->runWrite = 0;
}

// Only the first loss sets the place; later ones add to its counts until the gap is taken.
void markGap(ConsoleQueue* queue, bool midLine) {
    if (!queue->gap.marked) {
        queue->gap.marked = true;
        queue->gap.midLine = midLine;
        queue->gap.position = queue->accepted;
    }
}

} // namespace

size_t queuePending(const ConsoleQueue& queue) {
    return queue.writeOffset - queue.readOffset;
}

// The limit is held against everything pending, whatever its kind: with 4096 KiB waiting a child
// gets nothing more in, while the launcher still has 256 KiB.
bool queueFits(const ConsoleQueue& queue, int kind, size_t length) {
    size_t limit = kind == ownKind ? ownLimit : relayedLimit;
    return queuePending(queue) + length <= limit;
}

bool queueAppend(ConsoleQueue* queue, int kind, const char* bytes, size_t length) {
    if (length == 0) {
        return true;
    }
    if (!queueFits(*queue, kind, length)) {
        return false;
    }
    bool extends = extendsLastRun(*queue, kind);
    // Both reservations come before any byte or total changes; if the second fails, the first has
    // left just a spare slot.
    if ((!extends && !reserveRun(queue)) || !reserveSpace(queue, length)) {
        return false;
    }
    std::memcpy(queue->buffer + queue->writeOffset, bytes, length);
    queue->writeOffset += length;
    queue->accepted += length;
    if (extends) {
        queue->runs[queue->runWrite - 1].length += static_cast<uint32_t>(length);
    } else {
        queue->runs[queue->runWrite++] = QueueRun{static_cast<uint32_t>(length), static_cast<uint32_t>(kind)};
    }
    return true;
}

const char* queueFront(const ConsoleQueue& queue, size_t* length) {
    *length = queuePending(queue);
    // Bytes behind the gap stay hidden until it is taken: with 100 consumed, the gap at 150 and 80
    // pending, 50 are offered.
    if (queue.gap.marked && queue.gap.position - queue.consumed < *length) {
        *length = static_cast<size_t>(queue.gap.position - queue.consumed);
    }
    return queue.buffer == nullptr ? nullptr : queue.buffer + queue.readOffset;
}

// The length must not exceed what queueFront offered. Runs of 10 and 20 bytes after consuming 15
// leave one run of 15. Emptying the queue can unmap the buffer, so a pointer from queueFront is
// not to be used afterwards.
void queueConsume(ConsoleQueue* queue, size_t length) {
    queue->readOffset += length;
    queue->consumed += length;
    while (length > 0) {
        QueueRun* run = &queue->runs[queue->runRead];
        if (run->length > length) {
            run->length -= static_cast<uint32_t>(length);
            break;
        }
        length -= run->length;
        ++queue->runRead;
    }
    if (queuePending(*queue) == 0) {
        settleEmptyBuffer(queue);
    }
}

void queueDrop(ConsoleQueue* queue, int kind, uint64_t length, bool midLine) {
    if (length == 0) {
        return;
    }
    markGap(queue, midLine);
    // A lost header marks the gap but has no counter; the test also keeps the index inside the
    // array.
    if (kind < countedKinds) {
        queue->gap.dropped[kind] += length;
    }
}

void queueDiscard(ConsoleQueue* queue, bool midLine) {
    for (size_t i = queue->runRead; i < queue->runWrite; ++i) {
        if (queue->runs[i].kind < static_cast<uint32_t>(countedKinds)) {
            queue->gap.dropped[queue->runs[i].kind] += queue->runs[i].length;
        }
    }
    // The report follows what went out before the loss.
    queue->consumed += queuePending(*queue);
    // Emptied before settling, or queueRelease would add the same bytes to consumed again.
    queue->readOffset = queue->writeOffset;
    queue->gap.marked = true;
    queue->gap.midLine = midLine;
    queue->gap.position = queue->consumed;
    settleEmptyBuffer(queue);
}

bool queueAtGap(const ConsoleQueue& queue) {
    return queue.gap.marked && queue.gap.position == queue.consumed;
}

bool queueGapAtEnd(const ConsoleQueue& queue) {
    return queue.gap.marked && queue.gap.position == queue.accepted;
}

QueueGap queueTakeGap(ConsoleQueue* queue) {
    QueueGap gap = queue->gap;
    queue->gap = QueueGap{};
    return gap;
}

// A marked gap alone keeps the queue from being idle, so a direct write cannot overtake its
// report.
bool queueIdle(const ConsoleQueue& queue) {
    return queuePending(queue) == 0 && !queue.gap.marked;
}

void queueRelease(ConsoleQueue* queue) {
    if (queue->buffer != nullptr) {
        munmap(queue->buffer, queue->capacity);
    }
    queue->buffer = nullptr;
    queue->capacity = 0;
    // Has to come before the offsets are cleared, since the pending count is derived from them.
    queue->consumed += queuePending(*queue);
    queue->readOffset = 0;
    queue->writeOffset = 0;
    std::free(queue->runs);
    queue->runs = nullptr;
    queue->runCapacity = 0;
    queue->runRead = 0;
    queue->runWrite = 0;
}
