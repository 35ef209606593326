// The writer's out buffer: the queue's records made into stamped lines,
// written to the file, with what was lost counted and reported. Calls the
// queue, the file (log_rotation.h) and relay.h (log_lines.h).

#include "log_lines.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "log_rotation.h"

namespace logfile {

namespace {

// The note of what was lost, with its stamp.
constexpr size_t noteCapacity = 160;

// What startLine may add without a flush in between.
constexpr size_t lineStartReserve = 1 + noteCapacity + stampCapacity;

// A piece of a relay pipe that does not come within the time (it always has
// come before its record was queued) counts as lost rather than holding the
// writer.
constexpr int pipeWaitMs = 1000;

// ---------------------------------------------------------------- stamps

void fillStampCache(StampCache* cache, int64_t second) {
    time_t seconds = static_cast<time_t>(second);
    tm local{};
    localtime_r(&seconds, &local);
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) {
        offset = -offset;
    }
    int length = std::snprintf(cache->text, sizeof cache->text, "%04d-%02d-%02dT%02d:%02d:%02d.",
                               local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                               local.tm_sec);
    if (length < 0 || static_cast<size_t>(length) + 12 >= sizeof cache->text) {
        length = 0;
    }
    cache->millisecondsAt = static_cast<size_t>(length);
    int rest = std::snprintf(cache->text + length, sizeof cache->text - static_cast<size_t>(length),
                             "000%c%02ld:%02ld ", sign, offset / 3600, offset / 60 % 60);
    cache->length = static_cast<size_t>(length) + (rest > 0 ? static_cast<size_t>(rest) : 0);
    cache->second = second;
    cache->valid = true;
}

// The stamp for the time, in the cache's text.
const char* stampFor(StampCache* cache, int64_t milliseconds) {
    // A flood's lines come many to a millisecond.
    if (cache->valid && cache->milliseconds == milliseconds) {
        return cache->text;
    }
    int64_t second = milliseconds >= 0 ? milliseconds / 1000 : (milliseconds - 999) / 1000;
    int millisecond = static_cast<int>(milliseconds - second * 1000);
    if (!cache->valid || cache->second != second) {
        fillStampCache(cache, second);
    }
    char* digits = cache->text + cache->millisecondsAt;
    digits[0] = static_cast<char>('0' + millisecond / 100);
    digits[1] = static_cast<char>('0' + millisecond / 10 % 10);
    digits[2] = static_cast<char>('0' + millisecond % 10);
    cache->milliseconds = milliseconds;
    return cache->text;
}

// ---------------------------------------------------------------- writing

void addOverhead(Writer* writer, size_t offset, size_t length) {
    if (writer->overheadCount < overheadCapacity) {
        writer->overhead[writer->overheadCount++] = {static_cast<uint32_t>(offset), static_cast<uint32_t>(length)};
    }
}

// What of the out buffer from the offset on came from the caller.
uint64_t givenBytesFrom(const Writer* writer, size_t from) {
    uint64_t bytes = writer->outUsed - from;
    for (size_t index = 0; index < writer->overheadCount; ++index) {
        size_t start = writer->overhead[index].offset;
        size_t end = start + writer->overhead[index].length;
        if (end > from) {
            bytes -= end - (start > from ? start : from);
        }
    }
    return bytes;
}

void clearOut(Writer* writer) {
    writer->outUsed = 0;
    writer->overheadCount = 0;
    writer->noteReports = 0;
    writer->noteEnd = 0;
}

// Bytes the file took: the size, the line state, and a note that made it.
void accountWritten(Writer* writer, size_t written) {
    writer->fileSize += written;
    if (written > 0) {
        writer->fileEndsLine = writer->out[written - 1] == '\n';
    }
    if (writer->noteReports > 0 && written >= writer->noteEnd) {
        lockShared(writer->shared);
        writer->shared->unreported -= writer->noteReports;
        writer->unreported = writer->shared->unreported;
        if (writer->shared->unreported == 0) {
            writer->shared->failing = false;
        }
        unlockShared(writer->shared);
        writer->noteReports = 0;
        writer->rotationLoss = false;
    }
}

void accountLost(Writer* writer, size_t written, int error) {
    uint64_t lost = givenBytesFrom(writer, written);
    lockShared(writer->shared);
    writer->shared->unreported += lost;
    writer->unreported = writer->shared->unreported;
    noteFailureLocked(writer->shared, writer->link.warning, error);
    unlockShared(writer->shared);
    // The next byte starts a line of its own, after a newline for the one
    // that lost its rest.
    writer->needBreak = !writer->fileEndsLine;
    writer->outEndsLine = true;
}

// Lines that a failed rotation cost, counted where the loss note finds them.
void countDropped(Writer* writer) {
    if (writer->droppedBytes == 0) {
        return;
    }
    lockShared(writer->shared);
    writer->shared->unreported += writer->droppedBytes;
    writer->unreported = writer->shared->unreported;
    unlockShared(writer->shared);
    writer->droppedBytes = 0;
}

// Overhead never crosses a flush: startLine has made room for it.
void appendOverhead(Writer* writer, const char* bytes, size_t length) {
    if (writer->outCapacity - writer->outUsed < length) {
        return;
    }
    addOverhead(writer, writer->outUsed, length);
    std::memcpy(writer->out + writer->outUsed, bytes, length);
    writer->outUsed += length;
}

// Rotates when the line would take the file past the maximum. Once a
// rotation failed, nothing is written until one works (the size holds),
// and the next try waits: retrying at every line cost a whole rotation per
// line. False while lines are lost to it.
bool rotateForLine(Writer* writer, size_t lineBytes) {
    uint64_t held = writer->fileSize + writer->outUsed;
    bool full = held > 0 && held + writer->stamp.length + lineBytes > writer->maxBytes;
    if (!writer->rotationBlocked && !full) {
        return true;
    }
    if (writer->rotationBlocked && monotonicMs() < writer->rotationRetryAt) {
        return false;
    }
    RotationFailure failure{};
    flushOut(writer);
    if (rotate(writer, &failure)) {
        writer->rotationBlocked = false;
        countDropped(writer);
        return true;
    }
    writer->rotationRetryAt = monotonicMs() + writer->rotationRetryMs;
    if (!writer->rotationBlocked) {
        writer->rotationBlocked = true;
        lockShared(writer->shared);
        noteFailureLocked(writer->shared, writer->link.warning, failure.error, failure.name);
        unlockShared(writer->shared);
    }
    return false;
}

// The one line that tells what was lost, as its own stamped line.
void appendNote(Writer* writer, int64_t milliseconds, uint64_t lost) {
    char note[noteCapacity];
    const char* stamp = stampFor(&writer->stamp, milliseconds);
    const char* why = writer->rotationLoss ? "rotated" : "written";
    int length = std::snprintf(note, sizeof note,
                               "%s[WARNING] %" PRIu64 " bytes were lost here: the log file could not be %s\n", stamp,
                               lost, why);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof note) {
        return;
    }
    appendOverhead(writer, note, static_cast<size_t>(length));
    writer->noteReports = lost;
    writer->noteEnd = writer->outUsed;
}

// Before the first byte of a line: the rotation, a break after a line cut
// short, the note of what was lost, the stamp. lineBytes is what is known of
// the line (all of it when it ends in this record). A line that a failed
// rotation leaves no room for is dropped whole.
void startLine(Writer* writer, int64_t milliseconds, size_t lineBytes) {
    // The stamp stays in the cache's text until the line's bytes follow.
    stampFor(&writer->stamp, milliseconds);
    writer->droppingLine = !rotateForLine(writer, lineBytes);
    if (writer->droppingLine) {
        writer->rotationLoss = true;
        return;
    }
    // A flush here may fail and ask for a break; none can happen below.
    if (writer->outCapacity - writer->outUsed < lineStartReserve || writer->overheadCount + 3 > overheadCapacity) {
        flushOut(writer);
    }
    if (writer->needBreak) {
        appendOverhead(writer, "\n", 1);
        writer->needBreak = false;
    }
    if (writer->noteReports == 0 && writer->unreported > 0) {
        appendNote(writer, milliseconds, writer->unreported);
    }
    appendOverhead(writer, writer->stamp.text, writer->stamp.length);
}

// A failed flush in the middle of a line starts the rest of it as a line of
// its own (the loop looks at outEndsLine again after every flush).
void writeRecord(Writer* writer, int64_t milliseconds, const char* bytes, size_t length) {
    while (length > 0) {
        const char* newline = static_cast<const char*>(std::memchr(bytes, '\n', length));
        size_t lineRest = newline != nullptr ? static_cast<size_t>(newline - bytes) + 1 : length;
        if (writer->outEndsLine) {
            startLine(writer, milliseconds, lineRest);
            writer->outEndsLine = false;
        }
        if (writer->droppingLine) {
            writer->droppedBytes += lineRest;
            writer->outEndsLine = newline != nullptr;
            writer->droppingLine = newline == nullptr;
            bytes += lineRest;
            length -= lineRest;
            continue;
        }
        if (writer->outUsed == writer->outCapacity) {
            flushOut(writer);
            continue;
        }
        size_t room = writer->outCapacity - writer->outUsed;
        size_t piece = lineRest < room ? lineRest : room;
        std::memcpy(writer->out + writer->outUsed, bytes, piece);
        writer->outUsed += piece;
        writer->outEndsLine = piece == lineRest && newline != nullptr;
        bytes += piece;
        length -= piece;
    }
}

// ---------------------------------------------------------------- records

void takePipeBytes(Writer* writer, uint64_t count) {
    __atomic_add_fetch(&writer->shared->pipeBytesTaken, count, __ATOMIC_RELEASE);
}

// Reads up to wanted bytes of the log's pipe. They are there: their record
// is queued after they are; the wait only bounds what a fault would cost.
size_t readPipe(Writer* writer, int pipe, unsigned char* into, size_t wanted) {
    size_t got = 0;
    while (got < wanted) {
        ssize_t count = read(writer->link.pipeRead[pipe], into + got, wanted - got);
        if (count > 0) {
            got += static_cast<size_t>(count);
            takePipeBytes(writer, static_cast<size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        pollfd readable{writer->link.pipeRead[pipe], POLLIN, 0};
        if (count < 0 && errno == EAGAIN && poll(&readable, 1, pipeWaitMs) > 0) {
            continue;
        }
        break;
    }
    return got;
}

struct VisibleTarget {
    Writer* writer;
    int64_t milliseconds;
};

void writeVisible(void* context, const unsigned char* bytes, size_t length) {
    VisibleTarget* target = static_cast<VisibleTarget*>(context);
    writeRecord(target->writer, target->milliseconds, reinterpret_cast<const char*>(bytes), length);
}

// A gap in the stream: the line open there lost its rest, and a sequence
// the source's last bytes left open is gone with it.
void takeLoss(Writer* writer, int source, uint64_t lost) {
    if (source >= 0 && source < logSourceCount) {
        writer->escapers[source].heldCount = 0;
    }
    lockShared(writer->shared);
    writer->shared->unreported += lost;
    writer->unreported = writer->shared->unreported;
    unlockShared(writer->shared);
    if (!writer->outEndsLine) {
        writer->needBreak = true;
        writer->outEndsLine = true;
    }
}

// A child's relayed bytes, from the pipe, in the visible form the console
// shows them in.
void writeRelayedRecord(Writer* writer, const RecordHeader& header) {
    VisibleTarget target{writer, header.milliseconds};
    RelayEscaper* escaper = &writer->escapers[header.source];
    size_t left = header.length;
    while (left > 0) {
        size_t wanted = left < pipeReadSize ? left : pipeReadSize;
        size_t got = readPipe(writer, header.pipe, writer->pipeBytes, wanted);
        relayVisible(escaper, writer->pipeBytes, got, writeVisible, &target);
        left -= got;
        if (got < wanted) {
            takePipeBytes(writer, left);
            takeLoss(writer, header.source, left);
            return;
        }
    }
}

void writeRecordOfKind(Writer* writer, const RecordHeader& header, const char* bytes) {
    switch (header.kind) {
    case RecordKind::text:
        writeRecord(writer, header.milliseconds, bytes, header.length);
        break;
    case RecordKind::relayed:
        if (header.pipe >= 0 && header.pipe < writer->link.pipesOpen) {
            writeRelayedRecord(writer, header);
        }
        break;
    case RecordKind::lost: {
        takeLoss(writer, header.source, header.length);
        lockShared(writer->shared);
        writer->shared->queuedLoss -= header.length;
        unlockShared(writer->shared);
        break;
    }
    case RecordKind::ended: {
        VisibleTarget target{writer, header.milliseconds};
        flushRelayEscaper(&writer->escapers[header.source], writeVisible, &target);
        break;
    }
    }
}

} // namespace

void flushOut(Writer* writer) {
    countDropped(writer);
    if (writer->outUsed == 0) {
        return;
    }
    size_t written = 0;
    int error = 0;
    bool reopening = writer->fd < 0;
    if (!ensureFile(writer)) {
        error = writer->openErrno;
    } else if (reopening && writer->needBreak && write(writer->fd, "\n", 1) == 1) {
        // What waits begins a line (everything since the failed open was
        // lost); the file found again had one open.
        writer->fileSize += 1;
        writer->fileEndsLine = true;
        writer->needBreak = false;
    }
    while (error == 0 && written < writer->outUsed) {
        ssize_t count = write(writer->fd, writer->out + written, writer->outUsed - written);
        if (count > 0) {
            written += static_cast<size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            error = count < 0 ? errno : ENOSPC;
        }
    }
    accountWritten(writer, written);
    if (error != 0) {
        accountLost(writer, written, error);
    }
    clearOut(writer);
}

void discardOrphans(Writer* writer, int pipe, uint64_t orphaned) {
    while (orphaned > 0) {
        size_t wanted = orphaned < pipeReadSize ? static_cast<size_t>(orphaned) : pipeReadSize;
        size_t got = readPipe(writer, pipe, writer->pipeBytes, wanted);
        orphaned -= got;
        if (got < wanted) {
            takePipeBytes(writer, orphaned);
            return;
        }
    }
}

void writeBatch(Writer* writer, const QueueBuffer* batch) {
    size_t offset = 0;
    while (offset + recordHeaderSize <= batch->used) {
        RecordHeader header = readHeader(batch->bytes + offset);
        offset += recordHeaderSize;
        // A launcher killed in the middle of a copy leaves its last record
        // longer than what it copied: what is there is written.
        if (header.kind == RecordKind::text && header.length > batch->used - offset) {
            header.length = static_cast<uint32_t>(batch->used - offset);
        }
        writeRecordOfKind(writer, header, batch->bytes + offset);
        if (header.kind == RecordKind::text) {
            offset += header.length;
        }
    }
}

void takeOverflow(Writer* writer, uint64_t overflow) {
    if (overflow > 0) {
        takeLoss(writer, -1, overflow);
    }
}

void resizeOut(Writer* writer, size_t capacity) {
    if (writer->outCapacity != capacity) {
        if (capacity < writer->outCapacity) {
            madvise(writer->out + capacity, writer->outCapacity - capacity, MADV_DONTNEED);
        }
        writer->outCapacity = capacity;
    }
}

} // namespace logfile
