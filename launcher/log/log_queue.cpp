// The queue the launcher and the log's writer share: its mapping, its
// robust lock, its records. A leaf: the C library and the system only
// (log_queue.h).

#include "log_queue.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace logfile {

namespace {

// A queue buffer that has drained keeps its pages only up to this size, so
// that one burst does not leave the launcher's resident memory large.
constexpr size_t restingCapacity = 256 * kibibyte;

constexpr size_t streamingCopyMinimum = 4 * kibibyte;

size_t roundToPages(size_t size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

// The queue's memory was last read by the writer on another processor:
// ordinary stores would first fetch each line from there. Large copies
// store past the caches instead, where the processor can.
void copyIntoQueue(char* target, const char* source, size_t length) {
#if defined(__x86_64__)
    if (length >= streamingCopyMinimum) {
        size_t head = (16 - (reinterpret_cast<uintptr_t>(target) & 15)) & 15;
        std::memcpy(target, source, head);
        target += head;
        source += head;
        length -= head;
        size_t blocks = length / 16;
        for (size_t index = 0; index < blocks; ++index) {
            __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source) + index);
            _mm_stream_si128(reinterpret_cast<__m128i*>(target) + index, block);
        }
        _mm_sfence();
        std::memcpy(target + blocks * 16, source + blocks * 16, length - blocks * 16);
        return;
    }
#endif
    std::memcpy(target, source, length);
}

void noteTouched(QueueBuffer* buffer) {
    if (buffer->used > buffer->touched) {
        buffer->touched = buffer->used;
    }
}

} // namespace

// The one mapping the two processes share: the state, then the two queue
// buffers at the limit each. Only pages that are written take memory.
Shared* mapSharedQueue(size_t limit, size_t* mappingSize) {
    size_t head = roundToPages(sizeof(Shared));
    size_t buffer = roundToPages(limit);
    *mappingSize = head + 2 * buffer;
    void* memory = mmap(nullptr, *mappingSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    Shared* shared = static_cast<Shared*>(memory);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    int made = pthread_mutex_init(&shared->lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (made != 0) {
        munmap(memory, *mappingSize);
        errno = made;
        return nullptr;
    }
    shared->limit = limit;
    shared->filling = {static_cast<char*>(memory) + head, 0, 0};
    shared->resting = {static_cast<char*>(memory) + head + buffer, 0, 0};
    shared->openState = OpenState::pending;
    return shared;
}

// The other process may have died holding the lock: what it was changing is
// taken as it stands (every change leaves the state usable at each store,
// and a record cut short is read as far as its bytes go).
void lockShared(Shared* shared) {
    if (pthread_mutex_lock(&shared->lock) == EOWNERDEAD) {
        pthread_mutex_consistent(&shared->lock);
    }
}

void unlockShared(Shared* shared) {
    pthread_mutex_unlock(&shared->lock);
}

void signalEvent(int descriptor) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(descriptor, &one, sizeof one);
}

void takeEvents(int descriptor) {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t ignored = read(descriptor, &count, sizeof count);
}

void noteFailureLocked(Shared* shared, int warningFd, int error, const char* rotatedName) {
    if (shared->failing) {
        return;
    }
    shared->failing = true;
    shared->warningPending = true;
    shared->warningErrno = error;
    shared->warningRotation = rotatedName != nullptr;
    std::snprintf(shared->warningName, sizeof shared->warningName, "%s", rotatedName != nullptr ? rotatedName : "");
    signalEvent(warningFd);
}

RecordHeader readHeader(const char* at) {
    RecordHeader header{};
    std::memcpy(&header.milliseconds, at, sizeof header.milliseconds);
    at += sizeof header.milliseconds;
    std::memcpy(&header.length, at, sizeof header.length);
    at += sizeof header.length;
    std::memcpy(&header.kind, at, sizeof header.kind);
    at += sizeof header.kind;
    std::memcpy(&header.source, at, sizeof header.source);
    at += sizeof header.source;
    std::memcpy(&header.pipe, at, sizeof header.pipe);
    if (header.source < 0 || header.source >= logSourceCount) {
        header.source = 0;
    }
    return header;
}

void storeHeader(char* at, const RecordHeader& header) {
    std::memcpy(at, &header.milliseconds, sizeof header.milliseconds);
    at += sizeof header.milliseconds;
    std::memcpy(at, &header.length, sizeof header.length);
    at += sizeof header.length;
    std::memcpy(at, &header.kind, sizeof header.kind);
    at += sizeof header.kind;
    std::memcpy(at, &header.source, sizeof header.source);
    at += sizeof header.source;
    std::memcpy(at, &header.pipe, sizeof header.pipe);
}

// Room for the record in the filling buffer, which is mapped at the limit.
bool makeRoom(const Shared* shared, size_t needed) {
    return shared->filling.used + needed <= shared->limit;
}

// Adds to the newest record when it was handed over in the same
// millisecond: its lines get the same stamps either way.
bool extendsLastRecord(const Shared* shared, int64_t milliseconds, size_t length) {
    if (!shared->lastRecordValid || shared->lastMilliseconds != milliseconds) {
        return false;
    }
    uint32_t recordLength = 0;
    std::memcpy(&recordLength, shared->filling.bytes + shared->lastRecord + sizeof(int64_t), sizeof recordLength);
    return static_cast<uint64_t>(recordLength) + length <= UINT32_MAX;
}

// The used count grows last: a launcher killed in between leaves a record
// that the writer reads as far as its bytes go.
void queueLocked(Shared* shared, int64_t milliseconds, const char* bytes, size_t length, bool extend) {
    QueueBuffer* buffer = &shared->filling;
    if (extend) {
        uint32_t recordLength = 0;
        char* lengthAt = buffer->bytes + shared->lastRecord + sizeof(int64_t);
        std::memcpy(&recordLength, lengthAt, sizeof recordLength);
        recordLength += static_cast<uint32_t>(length);
        std::memcpy(lengthAt, &recordLength, sizeof recordLength);
        copyIntoQueue(buffer->bytes + buffer->used, bytes, length);
        buffer->used += length;
        noteTouched(buffer);
        return;
    }
    shared->lastRecord = buffer->used;
    shared->lastRecordValid = true;
    shared->lastMilliseconds = milliseconds;
    storeHeader(buffer->bytes + buffer->used,
                RecordHeader{milliseconds, static_cast<uint32_t>(length), RecordKind::text, -1, -1});
    copyIntoQueue(buffer->bytes + buffer->used + recordHeaderSize, bytes, length);
    buffer->used += recordHeaderSize + length;
    noteTouched(buffer);
}

// A record without bytes of its own. False when the queue has no room.
bool queueMarkLocked(Shared* shared, const RecordHeader& header) {
    if (shared->overflowLost > 0 || !makeRoom(shared, recordHeaderSize)) {
        return false;
    }
    storeHeader(shared->filling.bytes + shared->filling.used, header);
    shared->filling.used += recordHeaderSize;
    noteTouched(&shared->filling);
    shared->lastRecordValid = false;
    return true;
}

// Gives back the pages of a queue buffer that drained after a burst beyond
// the resting size: the mapping keeps its size, the memory goes back to the
// system. Called under the lock, with the buffer empty.
void givePagesBack(QueueBuffer* buffer, size_t limit) {
    if (buffer->touched > restingCapacity && limit > firstCapacity) {
        madvise(buffer->bytes + firstCapacity, limit - firstCapacity, MADV_REMOVE);
        buffer->touched = 0;
    }
}

} // namespace logfile
