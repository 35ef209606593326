#include "log_file.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "relay.h"

namespace {

constexpr size_t kibibyte = 1024;
constexpr mode_t logFileMode = 0640;
// The writer gathers up to this much before a write; during a flood it
// gathers more: a filesystem takes large writes in large pages, at a far
// lower cost per byte than many small ones.
constexpr size_t restingOutCapacity = 64 * kibibyte;
constexpr size_t floodOutCapacity = 1024 * kibibyte;
// A queue buffer that has drained is kept only up to this size, so that one
// burst does not leave the launcher's resident memory large.
constexpr size_t restingCapacity = 256 * kibibyte;
constexpr size_t firstCapacity = 16 * kibibyte;
constexpr int64_t burstEndMs = 1000;
// Once woken, the writer lets a little more gather before it takes the
// queue, unless that much waits already: a busy loop hands over a small
// piece every pass, and a wake-up and a write for each would cost the loop
// (and a processor it shares with the writer) far more than the bytes do.
constexpr int gatherMs = 10;
constexpr size_t gatherBytes = 64 * kibibyte;
constexpr size_t streamingCopyMinimum = 4 * kibibyte;
constexpr int writerNiceIncrement = 10;
constexpr int writerStartMs = 1000;
constexpr int maximumNice = 19;
// "2026-12-19T08:01:02.345+01:00 " with room for a year of more digits.
constexpr size_t stampCapacity = 48;
constexpr size_t noteCapacity = 160;
// A line takes at most three pieces of overhead (a break, a note, a stamp)
// and at least a stamp and one byte.
constexpr size_t overheadCapacity = floodOutCapacity / 128;
// What startLine may add without a flush in between.
constexpr size_t lineStartReserve = 1 + noteCapacity + stampCapacity;
constexpr size_t suffixRoom = 16;

// The relayed bytes wait in the log's pipe; the writer reads them in
// pieces of this size. A piece that does not come within the time (it
// always has come before its record was queued) counts as lost rather than
// holding the writer.
constexpr size_t pipeReadSize = 128 * kibibyte;
constexpr int pipeWaitMs = 1000;
// What a process without privileges may make its pipes hold (the system's
// default maximum).
constexpr size_t unprivilegedPipeBytes = 1024 * kibibyte;
// Without privileges a pipe holds 1 MiB at most: a few of them hold a burst
// as large as the queue's. Each record names the pipe its bytes wait in.
constexpr int relayPipeCount = 4;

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
constexpr size_t recordHeaderSize = sizeof(int64_t) + 2 * sizeof(uint32_t) + 2 * sizeof(int32_t);

struct QueueBuffer {
    char* bytes;
    size_t used;
    size_t capacity;
};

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

// What only the writer thread touches.
struct Writer {
    int directory;
    char name[NAME_MAX + 1];
    int fd;
    int openErrno;      // why fd is -1
    uint64_t fileSize;  // what the current file holds, as far as written here
    bool fileEndsLine;  // the file is empty or its last byte is a newline

    char* out;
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

// Shared between the caller and the writer, under the lock.
struct Shared {
    pthread_mutex_t lock;
    pthread_cond_t wake; // the writer waits here
    pthread_cond_t idle; // a flush waits here
    QueueBuffer filling;
    size_t lastRecord;      // offset of the newest record's header in filling
    bool lastRecordValid;
    int64_t lastMilliseconds;
    size_t limit;
    bool writerStarted;     // it has set itself up
    bool writerWaiting;     // until something waits for it
    bool wakeRequested;     // signalled, and the writer has not run since
    bool gathering;         // letting more gather before it takes the queue
    bool hurry;             // a flush or a filling queue wants it to take it now
    bool writerBusy;
    bool stopping;
    bool held;
    uint64_t overflowLost;  // not yet taken by the writer
    uint64_t orphaned[relayPipeCount]; // of it, relayed bytes in a pipe without their record
    uint64_t queuedLoss;    // lost relayed bytes in records the writer has not taken
    size_t handedOver;      // bytes the records in filling stand for
    uint64_t unreported;    // lost and not yet reported in the log (the writer changes it)
    bool failing;           // a run of failures is going on
    bool warningPending;
    int warningErrno;       // 0: the queue was full
};

struct LogFile {
    Shared shared;
    Writer writer;
    QueueBuffer taken; // the writer's batch
    uint64_t maxBytes;
    int keep;
    int warningFd;
    // The relayed bytes, in each pipe in the order of their records.
    int pipeRead[relayPipeCount];
    int pipeWrite[relayPipeCount];
    int pipesOpen;
    size_t pipeCapacity; // each one's
    int fillingPipe;     // where bytes go now
    int lastPipe;        // where the last tee or copy put them (-1: none)
    char path[PATH_MAX];
    pthread_t thread;
};

LogFile* current = nullptr;

// ---------------------------------------------------------------- helpers

void* allocateOrAbort(size_t size) {
    void* memory = std::malloc(size);
    if (memory == nullptr) {
        std::abort();
    }
    return memory;
}

__attribute__((format(printf, 3, 4))) void formatMessage(char* text, size_t size, const char* format, ...) {
    if (size == 0) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    int written = std::vsnprintf(text, size, format, arguments);
    va_end(arguments);
    if (written < 0) {
        text[0] = '\0';
    } else if (static_cast<size_t>(written) >= size && size >= 2) {
        // Cut short, the line still ends.
        text[size - 2] = '\n';
    }
}

int64_t realtimeMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void deadlineAfter(int milliseconds, timespec* deadline) {
    clock_gettime(CLOCK_MONOTONIC, deadline);
    int64_t nanoseconds = deadline->tv_nsec + static_cast<int64_t>(milliseconds % 1000) * 1000000;
    deadline->tv_sec += milliseconds / 1000 + static_cast<time_t>(nanoseconds / 1000000000);
    deadline->tv_nsec = static_cast<long>(nanoseconds % 1000000000);
}

void signalWarning(LogFile* log) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(log->warningFd, &one, sizeof one);
}

// The start of a run of failures: one warning, whatever follows until the
// log reports the loss. Called under the lock.
void noteFailureLocked(LogFile* log, int error) {
    if (log->shared.failing) {
        return;
    }
    log->shared.failing = true;
    log->shared.warningPending = true;
    log->shared.warningErrno = error;
    signalWarning(log);
}

// ---------------------------------------------------------------- opening

// Opens name in the directory for appending. A link at the name is never
// followed (ELOOP), and only a regular file is kept (EINVAL otherwise); the
// open itself does not wait on a fifo. A new file gets its mode whatever the
// umask. An existing one is opened for reading too where that is allowed, so
// that its last byte tells whether a line was left open there.
int openAppending(int directory, const char* name) {
    int flags = O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = openat(directory, name, flags | O_WRONLY | O_CREAT | O_EXCL, logFileMode);
    if (fd >= 0) {
        fchmod(fd, logFileMode);
    } else if (errno == EEXIST) {
        fd = openat(directory, name, flags | O_RDWR);
        if (fd < 0 && errno == EACCES) {
            fd = openat(directory, name, flags | O_WRONLY);
        }
    }
    if (fd < 0) {
        return -1;
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

// Splits the path at its last slash: the directory (opened) and the name.
int openDirectoryOf(const char* path, char* name, size_t nameSize) {
    const char* slash = std::strrchr(path, '/');
    const char* base = slash == nullptr ? path : slash + 1;
    size_t baseLength = std::strlen(base);
    if (baseLength == 0 || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) {
        errno = EISDIR;
        return -1;
    }
    if (baseLength + suffixRoom >= nameSize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(name, base, baseLength + 1);
    char directory[PATH_MAX];
    if (slash == nullptr) {
        std::snprintf(directory, sizeof directory, ".");
    } else if (slash == path) {
        std::snprintf(directory, sizeof directory, "/");
    } else {
        std::snprintf(directory, sizeof directory, "%.*s", static_cast<int>(slash - path), path);
    }
    return open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void describeOpenFailure(const char* path, int error, char* message, size_t size) {
    if (error == ELOOP) {
        formatMessage(message, size, "[ERROR] Refusing the log file %s: it is a symbolic link, not written through\n",
                      path);
    } else if (error == EINVAL) {
        formatMessage(message, size, "[ERROR] Refusing the log file %s: it is not a regular file\n", path);
    } else {
        formatMessage(message, size, "[ERROR] Could not open the log file %s: %s\n", path, std::strerror(error));
    }
}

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

// Reopens the file after a rotation or a failed open.
bool ensureFile(Writer* writer) {
    if (writer->fd >= 0) {
        return true;
    }
    writer->fd = openAppending(writer->directory, writer->name);
    if (writer->fd < 0) {
        writer->openErrno = errno;
        return false;
    }
    struct stat status;
    writer->fileSize = fstat(writer->fd, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
    char last = '\n';
    if (writer->fileSize > 0) {
        // Unreadable, it counts as ended.
        [[maybe_unused]] ssize_t ignored = pread(writer->fd, &last, 1, static_cast<off_t>(writer->fileSize - 1));
    }
    writer->fileEndsLine = last == '\n';
    writer->needBreak = !writer->fileEndsLine;
    return true;
}

// Bytes the file took: the size, the line state, and a note that made it.
void accountWritten(LogFile* log, size_t written) {
    Writer* writer = &log->writer;
    writer->fileSize += written;
    if (written > 0) {
        writer->fileEndsLine = writer->out[written - 1] == '\n';
    }
    if (writer->noteReports > 0 && written >= writer->noteEnd) {
        pthread_mutex_lock(&log->shared.lock);
        log->shared.unreported -= writer->noteReports;
        writer->unreported = log->shared.unreported;
        if (log->shared.unreported == 0) {
            log->shared.failing = false;
        }
        pthread_mutex_unlock(&log->shared.lock);
        writer->noteReports = 0;
    }
}

void accountLost(LogFile* log, size_t written, int error) {
    Writer* writer = &log->writer;
    uint64_t lost = givenBytesFrom(writer, written);
    pthread_mutex_lock(&log->shared.lock);
    log->shared.unreported += lost;
    writer->unreported = log->shared.unreported;
    noteFailureLocked(log, error);
    pthread_mutex_unlock(&log->shared.lock);
    // The next byte starts a line of its own, after a newline for the one
    // that lost its rest.
    writer->needBreak = !writer->fileEndsLine;
    writer->outEndsLine = true;
}

// Writes the out buffer. What the file does not take is counted as lost.
void flushOut(LogFile* log) {
    Writer* writer = &log->writer;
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
    accountWritten(log, written);
    if (error != 0) {
        accountLost(log, written, error);
    }
    clearOut(writer);
}

// Overhead never crosses a flush: startLine has made room for it.
void appendOverhead(LogFile* log, const char* bytes, size_t length) {
    Writer* writer = &log->writer;
    if (writer->outCapacity - writer->outUsed < length) {
        return;
    }
    addOverhead(writer, writer->outUsed, length);
    std::memcpy(writer->out + writer->outUsed, bytes, length);
    writer->outUsed += length;
}

// FILE.(keep-1) becomes FILE.keep (replacing it), ..., FILE becomes FILE.1,
// and a new FILE is opened. Renames never follow a link.
void rotate(LogFile* log) {
    Writer* writer = &log->writer;
    flushOut(log);
    if (writer->fd >= 0) {
        close(writer->fd);
        writer->fd = -1;
    }
    writer->fileSize = 0;
    writer->fileEndsLine = true;
    if (log->keep <= 0) {
        unlinkat(writer->directory, writer->name, 0);
    } else {
        char older[NAME_MAX + suffixRoom + 1];
        char newer[NAME_MAX + suffixRoom + 1];
        // The oldest goes first, so that no rename replaces a file: a rename
        // over an existing file makes some filesystems (ext4) write out the
        // renamed file's pages at once, which would cost the writer a wait
        // on the disk at every rotation.
        std::snprintf(older, sizeof older, "%s.%d", writer->name, log->keep);
        unlinkat(writer->directory, older, 0);
        for (int index = log->keep - 1; index >= 1; --index) {
            std::snprintf(older, sizeof older, "%s.%d", writer->name, index);
            std::snprintf(newer, sizeof newer, "%s.%d", writer->name, index + 1);
            renameat(writer->directory, older, writer->directory, newer);
        }
        std::snprintf(newer, sizeof newer, "%s.1", writer->name);
        renameat(writer->directory, writer->name, writer->directory, newer);
    }
    ensureFile(writer);
    // The new file starts empty: nothing in it waits for a break.
    writer->needBreak = false;
}

// The one line that tells what was lost, as its own stamped line.
void appendNote(LogFile* log, int64_t milliseconds, uint64_t lost) {
    Writer* writer = &log->writer;
    char note[noteCapacity];
    const char* stamp = stampFor(&writer->stamp, milliseconds);
    int length = std::snprintf(note, sizeof note,
                               "%s[WARNING] %" PRIu64 " bytes were lost here: the log file could not be written\n",
                               stamp, lost);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof note) {
        return;
    }
    appendOverhead(log, note, static_cast<size_t>(length));
    writer->noteReports = lost;
    writer->noteEnd = writer->outUsed;
}

// Before the first byte of a line: a break after a line cut short, the note
// of what was lost, the rotation, the stamp. lineBytes is what is known of
// the line (all of it when it ends in this record).
void startLine(LogFile* log, int64_t milliseconds, size_t lineBytes) {
    Writer* writer = &log->writer;
    // The stamp stays in the cache's text until the line's bytes follow.
    stampFor(&writer->stamp, milliseconds);
    uint64_t held = writer->fileSize + writer->outUsed;
    if (held > 0 && held + writer->stamp.length + lineBytes > log->maxBytes) {
        rotate(log);
    }
    // A flush here may fail and ask for a break; none can happen below.
    if (writer->outCapacity - writer->outUsed < lineStartReserve || writer->overheadCount + 3 > overheadCapacity) {
        flushOut(log);
    }
    if (writer->needBreak) {
        appendOverhead(log, "\n", 1);
        writer->needBreak = false;
    }
    if (writer->noteReports == 0 && writer->unreported > 0) {
        appendNote(log, milliseconds, writer->unreported);
    }
    appendOverhead(log, writer->stamp.text, writer->stamp.length);
}

// A failed flush in the middle of a line starts the rest of it as a line of
// its own (the loop looks at outEndsLine again after every flush).
void writeRecord(LogFile* log, int64_t milliseconds, const char* bytes, size_t length) {
    Writer* writer = &log->writer;
    while (length > 0) {
        const char* newline = static_cast<const char*>(std::memchr(bytes, '\n', length));
        size_t lineRest = newline != nullptr ? static_cast<size_t>(newline - bytes) + 1 : length;
        if (writer->outEndsLine) {
            startLine(log, milliseconds, lineRest);
            writer->outEndsLine = false;
        }
        if (writer->outUsed == writer->outCapacity) {
            flushOut(log);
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

// Reads up to wanted bytes of the log's pipe. They are there: their record
// is queued after they are; the wait only bounds what a fault would cost.
size_t readPipe(LogFile* log, int pipe, unsigned char* into, size_t wanted) {
    size_t got = 0;
    while (got < wanted) {
        ssize_t count = read(log->pipeRead[pipe], into + got, wanted - got);
        if (count > 0) {
            got += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        pollfd readable{log->pipeRead[pipe], POLLIN, 0};
        if (count < 0 && errno == EAGAIN && poll(&readable, 1, pipeWaitMs) > 0) {
            continue;
        }
        break;
    }
    return got;
}

struct VisibleTarget {
    LogFile* log;
    int64_t milliseconds;
};

void writeVisible(void* context, const unsigned char* bytes, size_t length) {
    VisibleTarget* target = static_cast<VisibleTarget*>(context);
    writeRecord(target->log, target->milliseconds, reinterpret_cast<const char*>(bytes), length);
}

// A gap in the stream: the line open there lost its rest, and a sequence
// the source's last bytes left open is gone with it.
void takeLoss(LogFile* log, int source, uint64_t lost) {
    if (source >= 0 && source < logSourceCount) {
        log->writer.escapers[source].heldCount = 0;
    }
    pthread_mutex_lock(&log->shared.lock);
    log->shared.unreported += lost;
    log->writer.unreported = log->shared.unreported;
    pthread_mutex_unlock(&log->shared.lock);
    Writer* writer = &log->writer;
    if (!writer->outEndsLine) {
        writer->needBreak = true;
        writer->outEndsLine = true;
    }
}

// A child's relayed bytes, from the pipe, in the visible form the console
// shows them in.
void writeRelayedRecord(LogFile* log, const RecordHeader& header) {
    VisibleTarget target{log, header.milliseconds};
    RelayEscaper* escaper = &log->writer.escapers[header.source];
    size_t left = header.length;
    while (left > 0) {
        size_t wanted = left < pipeReadSize ? left : pipeReadSize;
        size_t got = readPipe(log, header.pipe, log->writer.pipeBytes, wanted);
        relayVisible(escaper, log->writer.pipeBytes, got, writeVisible, &target);
        left -= got;
        if (got < wanted) {
            takeLoss(log, header.source, left);
            return;
        }
    }
}

// Relayed bytes whose record found the queue full: they are lost, and the
// pipe must not keep them for the next record.
void discardOrphans(LogFile* log, int pipe, uint64_t orphaned) {
    while (orphaned > 0) {
        size_t wanted = orphaned < pipeReadSize ? static_cast<size_t>(orphaned) : pipeReadSize;
        size_t got = readPipe(log, pipe, log->writer.pipeBytes, wanted);
        orphaned -= got;
        if (got < wanted) {
            return;
        }
    }
}

void writeRecordOfKind(LogFile* log, const RecordHeader& header, const char* bytes) {
    switch (header.kind) {
    case RecordKind::text:
        writeRecord(log, header.milliseconds, bytes, header.length);
        break;
    case RecordKind::relayed:
        if (header.pipe >= 0 && header.pipe < log->pipesOpen) {
            writeRelayedRecord(log, header);
        }
        break;
    case RecordKind::lost: {
        takeLoss(log, header.source, header.length);
        pthread_mutex_lock(&log->shared.lock);
        log->shared.queuedLoss -= header.length;
        pthread_mutex_unlock(&log->shared.lock);
        break;
    }
    case RecordKind::ended: {
        VisibleTarget target{log, header.milliseconds};
        flushRelayEscaper(&log->writer.escapers[header.source], writeVisible, &target);
        break;
    }
    }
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

void writeBatch(LogFile* log, const QueueBuffer* batch) {
    size_t offset = 0;
    while (offset + recordHeaderSize <= batch->used) {
        RecordHeader header = readHeader(batch->bytes + offset);
        offset += recordHeaderSize;
        writeRecordOfKind(log, header, batch->bytes + offset);
        if (header.kind == RecordKind::text) {
            offset += header.length;
        }
    }
}

// Bytes dropped at the queue lie between the batch just written and the
// next: the line open there lost its rest.
void takeOverflow(LogFile* log, uint64_t overflow) {
    if (overflow == 0) {
        return;
    }
    pthread_mutex_lock(&log->shared.lock);
    log->shared.unreported += overflow;
    log->writer.unreported = log->shared.unreported;
    pthread_mutex_unlock(&log->shared.lock);
    Writer* writer = &log->writer;
    if (!writer->outEndsLine) {
        writer->needBreak = true;
        writer->outEndsLine = true;
    }
}

void shrinkResting(QueueBuffer* buffer) {
    if (buffer->capacity > restingCapacity) {
        std::free(buffer->bytes);
        buffer->bytes = static_cast<char*>(allocateOrAbort(firstCapacity));
        buffer->capacity = firstCapacity;
    }
}

// Called between batches, when the out buffer is empty.
void resizeOut(Writer* writer, size_t capacity) {
    if (writer->outCapacity != capacity) {
        std::free(writer->out);
        writer->out = static_cast<char*>(allocateOrAbort(capacity));
        writer->outCapacity = capacity;
    }
}

// The writer gives way to the supervision loop when both want the same
// processor (a machine with one, or a pinned launcher): otherwise stamping
// and writing a flood would take the loop's time, and the relay would slow
// down for the sake of its copy. What the writer cannot keep up with is lost
// and counted. On Linux a nice value is a thread's own.
void yieldToTheLoop() {
    errno = 0;
    int own = getpriority(PRIO_PROCESS, 0);
    if (errno != 0) {
        return;
    }
    int lowered = own + writerNiceIncrement < maximumNice ? own + writerNiceIncrement : maximumNice;
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), lowered);
}

// Called under the lock with something in the queue. False when the
// writer was held meanwhile.
bool gatherLocked(Shared* shared) {
    if (shared->handedOver < gatherBytes && !shared->hurry && !shared->stopping) {
        timespec deadline{};
        deadlineAfter(gatherMs, &deadline);
        shared->gathering = true;
        while (!shared->hurry && !shared->stopping && !shared->held &&
               pthread_cond_timedwait(&shared->wake, &shared->lock, &deadline) != ETIMEDOUT) {
        }
        shared->gathering = false;
    }
    shared->hurry = false;
    return !shared->held || shared->stopping;
}

void* writerMain(void* argument) {
    LogFile* log = static_cast<LogFile*>(argument);
    yieldToTheLoop();
    Shared* shared = &log->shared;
    int64_t lastLargeBatch = 0;
    pthread_mutex_lock(&shared->lock);
    shared->writerStarted = true;
    for (;;) {
        while ((shared->filling.used == 0 || shared->held) && !shared->stopping) {
            shared->writerWaiting = true;
            pthread_cond_broadcast(&shared->idle);
            pthread_cond_wait(&shared->wake, &shared->lock);
            shared->writerWaiting = false;
            shared->wakeRequested = false;
        }
        if (shared->filling.used == 0 && shared->stopping) {
            break;
        }
        if (!gatherLocked(shared)) {
            continue;
        }
        QueueBuffer batch = shared->filling;
        shared->filling = log->taken;
        shared->filling.used = 0;
        shared->lastRecordValid = false;
        uint64_t overflow = shared->overflowLost;
        uint64_t orphaned[relayPipeCount];
        std::memcpy(orphaned, shared->orphaned, sizeof orphaned);
        std::memset(shared->orphaned, 0, sizeof shared->orphaned);
        shared->overflowLost = 0;
        bool large = shared->handedOver > restingOutCapacity;
        shared->handedOver = 0;
        shared->writerBusy = true;
        pthread_mutex_unlock(&shared->lock);

        if (large) {
            resizeOut(&log->writer, floodOutCapacity);
        }
        writeBatch(log, &batch);
        flushOut(log);
        for (int pipe = 0; pipe < log->pipesOpen; ++pipe) {
            discardOrphans(log, pipe, orphaned[pipe]);
        }
        takeOverflow(log, overflow);

        pthread_mutex_lock(&shared->lock);
        log->taken = batch;
        log->taken.used = 0;
        // Large buffers are given back once the queue is found empty a while
        // after the last large batch: a burst is over. Doing it whenever the
        // queue empties would have a flood fault its pages in again and again.
        int64_t now = monotonicMilliseconds();
        if (large) {
            lastLargeBatch = now;
        }
        if (shared->filling.used == 0 && now - lastLargeBatch > burstEndMs) {
            shrinkResting(&log->taken);
            shrinkResting(&shared->filling);
            resizeOut(&log->writer, restingOutCapacity);
        }
        shared->writerBusy = false;
    }
    shared->writerWaiting = false;
    pthread_cond_broadcast(&shared->idle);
    pthread_mutex_unlock(&shared->lock);
    return nullptr;
}

// ---------------------------------------------------------------- queue

void wakeWriterLocked(Shared* shared) {
    if (shared->writerWaiting && !shared->wakeRequested) {
        shared->wakeRequested = true;
        pthread_cond_signal(&shared->wake);
    }
}

// Wakes it, and has it take the queue without letting more gather.
void hurryWriterLocked(Shared* shared) {
    if (shared->gathering && !shared->hurry) {
        pthread_cond_signal(&shared->wake);
    }
    shared->hurry = true;
    wakeWriterLocked(shared);
}

// Room for the record in the filling buffer, growing it up to the limit.
bool makeRoom(Shared* shared, size_t needed) {
    QueueBuffer* buffer = &shared->filling;
    if (buffer->used + needed <= buffer->capacity) {
        return true;
    }
    if (buffer->used + needed > shared->limit) {
        return false;
    }
    size_t capacity = buffer->capacity;
    while (capacity < buffer->used + needed) {
        capacity *= 2;
    }
    if (capacity > shared->limit) {
        capacity = shared->limit;
    }
    char* grown = static_cast<char*>(std::realloc(buffer->bytes, capacity));
    if (grown == nullptr) {
        return false;
    }
    buffer->bytes = grown;
    buffer->capacity = capacity;
    return true;
}

// Waking the writer costs more than the copy; logFileWake does it once a
// pass, and a queue or a pipe filling up does it at once.
void handOverLocked(LogFile* log, size_t length) {
    Shared* shared = &log->shared;
    shared->handedOver += length;
    if (shared->filling.used >= shared->limit / 4 || shared->handedOver >= log->pipeCapacity / 2) {
        hurryWriterLocked(shared);
    }
}

// Adds to the newest record when it was handed over in the same
// millisecond: its lines get the same stamps either way.
// The queue's memory was last read by the writer thread on another
// processor: ordinary stores would first fetch each line from there. Large
// copies store past the caches instead, where the processor can.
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

bool extendsLastRecord(const Shared* shared, int64_t milliseconds, size_t length) {
    if (!shared->lastRecordValid || shared->lastMilliseconds != milliseconds) {
        return false;
    }
    uint32_t recordLength = 0;
    std::memcpy(&recordLength, shared->filling.bytes + shared->lastRecord + sizeof(int64_t), sizeof recordLength);
    return static_cast<uint64_t>(recordLength) + length <= UINT32_MAX;
}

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
        return;
    }
    shared->lastRecord = buffer->used;
    shared->lastRecordValid = true;
    shared->lastMilliseconds = milliseconds;
    storeHeader(buffer->bytes + buffer->used,
                RecordHeader{milliseconds, static_cast<uint32_t>(length), RecordKind::text, -1, -1});
    copyIntoQueue(buffer->bytes + buffer->used + recordHeaderSize, bytes, length);
    buffer->used += recordHeaderSize + length;
}

// A record without bytes of its own. False when the queue has no room.
bool queueMarkLocked(Shared* shared, const RecordHeader& header) {
    if (shared->overflowLost > 0 || !makeRoom(shared, recordHeaderSize)) {
        return false;
    }
    storeHeader(shared->filling.bytes + shared->filling.used, header);
    shared->filling.used += recordHeaderSize;
    shared->lastRecordValid = false;
    return true;
}

void freeLog(LogFile* log) {
    std::free(log->shared.filling.bytes);
    std::free(log->taken.bytes);
    std::free(log->writer.out);
    std::free(log->writer.pipeBytes);
    for (int pipe = 0; pipe < log->pipesOpen; ++pipe) {
        close(log->pipeRead[pipe]);
        close(log->pipeWrite[pipe]);
    }
    if (log->writer.fd >= 0) {
        close(log->writer.fd);
    }
    if (log->writer.directory >= 0) {
        close(log->writer.directory);
    }
    if (log->warningFd >= 0) {
        close(log->warningFd);
    }
    pthread_mutex_destroy(&log->shared.lock);
    pthread_cond_destroy(&log->shared.wake);
    pthread_cond_destroy(&log->shared.idle);
    std::free(log);
}

void initialiseShared(Shared* shared, size_t limit) {
    pthread_mutex_init(&shared->lock, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&shared->wake, &attributes);
    pthread_cond_init(&shared->idle, &attributes);
    pthread_condattr_destroy(&attributes);
    shared->limit = limit;
    shared->filling = {static_cast<char*>(allocateOrAbort(firstCapacity)), 0, firstCapacity};
}

// The thread takes no signal: the handlers keep running in the main thread.
bool startWriter(LogFile* log) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    int started = pthread_create(&log->thread, nullptr, writerMain, log);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started != 0) {
        return false;
    }
    // Once open, the log has a writer that has given way to the loop.
    timespec deadline{};
    deadlineAfter(writerStartMs, &deadline);
    pthread_mutex_lock(&log->shared.lock);
    while (!log->shared.writerStarted &&
           pthread_cond_timedwait(&log->shared.idle, &log->shared.lock, &deadline) != ETIMEDOUT) {
    }
    pthread_mutex_unlock(&log->shared.lock);
    return true;
}

// The pipe that children's relayed bytes reach the writer through: as large
// as the queue where the system allows it, else as large as it allows an
// unprivileged process. Neither end ever blocks: the caller never waits on
// the writer, and the writer never waits on bytes that are not there.
bool openRelayPipe(LogFile* log, size_t wanted) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    int index = log->pipesOpen++;
    log->pipeRead[index] = ends[0];
    log->pipeWrite[index] = ends[1];
    const size_t sizes[] = {wanted, unprivilegedPipeBytes};
    int capacity = -1;
    for (size_t size : sizes) {
        if (capacity < 0 && size <= INT_MAX) {
            capacity = fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(size));
        }
    }
    if (capacity < 0) {
        capacity = fcntl(ends[1], F_GETPIPE_SZ);
    }
    log->pipeCapacity = capacity > 0 ? static_cast<size_t>(capacity) : 64 * kibibyte;
    return true;
}

// As many pipes as it takes to hold the queue's worth of bytes.
bool openRelayPipes(LogFile* log, size_t queueBytes) {
    size_t wanted = queueBytes / relayPipeCount;
    if (!openRelayPipe(log, wanted)) {
        return false;
    }
    while (log->pipesOpen < relayPipeCount && log->pipeCapacity * static_cast<size_t>(log->pipesOpen) < queueBytes) {
        if (!openRelayPipe(log, wanted)) {
            break;
        }
    }
    return true;
}

// False when the joined path does not fit.
bool composePath(const char* root, const char* file, char* path, size_t size) {
    int length;
    if (file[0] == '/' || root == nullptr || root[0] == '\0') {
        length = std::snprintf(path, size, "%s", file);
    } else {
        size_t rootLength = std::strlen(root);
        const char* separator = root[rootLength - 1] == '/' ? "" : "/";
        length = std::snprintf(path, size, "%s%s%s", root, separator, file);
    }
    return length >= 0 && static_cast<size_t>(length) < size;
}

} // namespace

void logFileDefaults(LogFileOptions* options) {
    options->maxBytes = defaultLogMaxBytes;
    options->keep = defaultLogFileKeep;
    options->queueBytes = defaultLogQueueBytes;
}

int openLogFile(const char* root, const char* file, const LogFileOptions* options, char* message, size_t messageSize) {
    if (messageSize > 0) {
        message[0] = '\0';
    }
    if (current != nullptr) {
        formatMessage(message, messageSize, "[ERROR] A log file is open already\n");
        return -1;
    }
    LogFile* log = static_cast<LogFile*>(allocateOrAbort(sizeof(LogFile)));
    std::memset(static_cast<void*>(log), 0, sizeof(LogFile));
    log->writer.fd = -1;
    log->writer.directory = -1;
    log->warningFd = -1;
    log->lastPipe = -1;
    log->maxBytes = options->maxBytes > 0 ? options->maxBytes : 1;
    log->keep = options->keep;
    if (!composePath(root, file, log->path, sizeof log->path)) {
        formatMessage(message, messageSize, "[ERROR] Could not open the log file %s: %s\n", file,
                      std::strerror(ENAMETOOLONG));
        std::free(log);
        return -1;
    }
    log->writer.directory = openDirectoryOf(log->path, log->writer.name, sizeof log->writer.name);
    if (log->writer.directory < 0 || !ensureFile(&log->writer)) {
        int error = log->writer.directory < 0 ? errno : log->writer.openErrno;
        describeOpenFailure(log->path, error, message, messageSize);
        if (log->writer.directory >= 0) {
            close(log->writer.directory);
        }
        std::free(log);
        return -1;
    }
    log->warningFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (log->warningFd < 0) {
        formatMessage(message, messageSize, "[ERROR] Could not open the log file %s: %s\n", log->path,
                      std::strerror(errno));
        close(log->writer.fd);
        close(log->writer.directory);
        std::free(log);
        return -1;
    }
    size_t limit = options->queueBytes > firstCapacity ? options->queueBytes : firstCapacity;
    if (!openRelayPipes(log, limit)) {
        formatMessage(message, messageSize, "[ERROR] Could not open the log file %s: %s\n", log->path,
                      std::strerror(errno));
        close(log->warningFd);
        close(log->writer.fd);
        close(log->writer.directory);
        std::free(log);
        return -1;
    }
    log->writer.pipeBytes = static_cast<unsigned char*>(allocateOrAbort(pipeReadSize));
    initialiseShared(&log->shared, limit);
    log->taken = {static_cast<char*>(allocateOrAbort(firstCapacity)), 0, firstCapacity};
    log->writer.out = static_cast<char*>(allocateOrAbort(restingOutCapacity));
    log->writer.outCapacity = restingOutCapacity;
    log->writer.outEndsLine = true;
    if (!startWriter(log)) {
        formatMessage(message, messageSize, "[ERROR] Could not start the writer of the log file %s\n", log->path);
        freeLog(log);
        return -1;
    }
    current = log;
    return 0;
}

bool logFileIsOpen() {
    return current != nullptr;
}

void logFileWrite(const char* bytes, size_t length) {
    LogFile* log = current;
    if (log == nullptr || length == 0) {
        return;
    }
    int64_t milliseconds = realtimeMilliseconds();
    Shared* shared = &log->shared;
    pthread_mutex_lock(&shared->lock);
    bool extend = length <= UINT32_MAX && extendsLastRecord(shared, milliseconds, length);
    size_t needed = length + (extend ? 0 : recordHeaderSize);
    // Once a call found no room, later ones wait for the writer too: what
    // was lost then lies between two of its batches, never inside one.
    if (length > UINT32_MAX || shared->overflowLost > 0 || !makeRoom(shared, needed)) {
        shared->overflowLost += length;
        noteFailureLocked(log, 0);
    } else {
        queueLocked(shared, milliseconds, bytes, length, extend);
        handOverLocked(log, length);
    }
    pthread_mutex_unlock(&shared->lock);
}

// Whether anything waits in the pipe: a tee that could not go on tells
// neither whether its pipe was full nor whether nothing waited.
bool pipeHolds(int pipe) {
    int waiting = 0;
    return ioctl(pipe, FIONREAD, &waiting) == 0 && waiting > 0;
}

size_t logFileTeeFrom(int pipe, size_t length) {
    LogFile* log = current;
    if (log == nullptr || length == 0) {
        return 0;
    }
    log->lastPipe = -1;
    for (int tries = 0; tries < log->pipesOpen; ++tries) {
        int index = (log->fillingPipe + tries) % log->pipesOpen;
        ssize_t teed = tee(pipe, log->pipeWrite[index], length, SPLICE_F_NONBLOCK);
        if (teed > 0) {
            log->fillingPipe = index;
            log->lastPipe = index;
            return static_cast<size_t>(teed);
        }
        if (teed == 0 || errno != EAGAIN || (tries == 0 && !pipeHolds(pipe))) {
            return 0;
        }
    }
    return 0;
}

size_t logFileCopyRelayed(const unsigned char* bytes, size_t length) {
    LogFile* log = current;
    if (log == nullptr || length == 0) {
        return 0;
    }
    log->lastPipe = -1;
    for (int tries = 0; tries < log->pipesOpen; ++tries) {
        int index = (log->fillingPipe + tries) % log->pipesOpen;
        ssize_t written;
        do {
            written = write(log->pipeWrite[index], bytes, length);
        } while (written < 0 && errno == EINTR);
        if (written > 0) {
            log->fillingPipe = index;
            log->lastPipe = index;
            return static_cast<size_t>(written);
        }
    }
    return 0;
}

void logFileRelayed(int source, size_t count, size_t lost) {
    LogFile* log = current;
    if (log == nullptr || source < 0 || source >= logSourceCount || count > UINT32_MAX || lost > UINT32_MAX) {
        return;
    }
    int64_t milliseconds = realtimeMilliseconds();
    Shared* shared = &log->shared;
    pthread_mutex_lock(&shared->lock);
    int pipe = log->lastPipe;
    log->lastPipe = -1;
    if (count > 0 && pipe >= 0) {
        if (queueMarkLocked(shared, RecordHeader{milliseconds, static_cast<uint32_t>(count), RecordKind::relayed,
                                                 source, pipe})) {
            handOverLocked(log, count);
        } else {
            shared->overflowLost += count;
            shared->orphaned[pipe] += count;
            noteFailureLocked(log, 0);
        }
    }
    if (lost > 0) {
        if (queueMarkLocked(shared, RecordHeader{milliseconds, static_cast<uint32_t>(lost), RecordKind::lost,
                                                 source, -1})) {
            shared->queuedLoss += lost;
        } else {
            shared->overflowLost += lost;
        }
        noteFailureLocked(log, 0);
    }
    pthread_mutex_unlock(&shared->lock);
}

void logFileRelayEnded(int source) {
    LogFile* log = current;
    if (log == nullptr || source < 0 || source >= logSourceCount) {
        return;
    }
    int64_t milliseconds = realtimeMilliseconds();
    pthread_mutex_lock(&log->shared.lock);
    queueMarkLocked(&log->shared, RecordHeader{milliseconds, 0, RecordKind::ended, source, -1});
    pthread_mutex_unlock(&log->shared.lock);
}

void logFileWake() {
    LogFile* log = current;
    if (log == nullptr) {
        return;
    }
    pthread_mutex_lock(&log->shared.lock);
    if (log->shared.filling.used > 0) {
        wakeWriterLocked(&log->shared);
    }
    pthread_mutex_unlock(&log->shared.lock);
}

int logFileWarningDescriptor() {
    return current != nullptr ? current->warningFd : -1;
}

bool logFileTakeWarning(char* text, size_t size) {
    LogFile* log = current;
    if (log == nullptr) {
        return false;
    }
    uint64_t count = 0;
    [[maybe_unused]] ssize_t ignored = read(log->warningFd, &count, sizeof count);
    pthread_mutex_lock(&log->shared.lock);
    bool pending = log->shared.warningPending;
    int error = log->shared.warningErrno;
    log->shared.warningPending = false;
    pthread_mutex_unlock(&log->shared.lock);
    if (!pending) {
        return false;
    }
    if (error == 0) {
        formatMessage(text, size,
                      "[WARNING] Could not write the log file %s: the disk does not keep up; lines are lost until it "
                      "does\n",
                      log->path);
    } else {
        formatMessage(text, size, "[WARNING] Could not write the log file %s: %s; lines are lost until it works again\n",
                      log->path, std::strerror(error));
    }
    return true;
}

namespace {

bool flushLog(LogFile* log, int timeoutMs) {
    timespec deadline{};
    deadlineAfter(timeoutMs, &deadline);
    Shared* shared = &log->shared;
    pthread_mutex_lock(&shared->lock);
    bool timedOut = false;
    while ((shared->filling.used > 0 || shared->writerBusy) && !timedOut) {
        hurryWriterLocked(shared);
        timedOut = pthread_cond_timedwait(&shared->idle, &shared->lock, &deadline) == ETIMEDOUT;
    }
    bool flushed = shared->filling.used == 0 && !shared->writerBusy;
    pthread_mutex_unlock(&shared->lock);
    return flushed;
}

} // namespace

bool flushLogFile(int timeoutMs) {
    return current == nullptr || flushLog(current, timeoutMs);
}

uint64_t logFileUnreportedLoss() {
    LogFile* log = current;
    if (log == nullptr) {
        return 0;
    }
    pthread_mutex_lock(&log->shared.lock);
    uint64_t lost = log->shared.unreported + log->shared.overflowLost + log->shared.queuedLoss;
    pthread_mutex_unlock(&log->shared.lock);
    return lost;
}

void holdLogWriterForTests(bool held) {
    LogFile* log = current;
    if (log == nullptr) {
        return;
    }
    pthread_mutex_lock(&log->shared.lock);
    log->shared.held = held;
    pthread_cond_signal(&log->shared.wake);
    pthread_mutex_unlock(&log->shared.lock);
}

bool closeLogFile(int timeoutMs) {
    LogFile* log = current;
    if (log == nullptr) {
        return true;
    }
    current = nullptr;
    if (!flushLog(log, timeoutMs)) {
        // Left to the stuck writer: it may still use all of it.
        return false;
    }
    pthread_mutex_lock(&log->shared.lock);
    log->shared.stopping = true;
    pthread_cond_signal(&log->shared.wake);
    pthread_mutex_unlock(&log->shared.lock);
    pthread_join(log->thread, nullptr);
    freeLog(log);
    return true;
}
