#include "log_file.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

#include "clock.h"
#include "relay.h"

namespace {

constexpr size_t kibibyte = 1024;
constexpr mode_t logFileMode = 0640;
// The writer gathers up to this much before a write; during a flood it
// gathers more: a filesystem takes large writes in large pages, at a far
// lower cost per byte than many small ones.
constexpr size_t restingOutCapacity = 64 * kibibyte;
constexpr size_t floodOutCapacity = 1024 * kibibyte;
// A queue buffer that has drained keeps its pages only up to this size, so
// that one burst does not leave the launcher's resident memory large.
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
// After the relay pipes were found full, the tee resumes once they hold no
// more than this share of what they can (see LogFile::pipesFull).
constexpr uint64_t resumeShare = 64;
// How long openLogFile waits for the writer to say whether the file opened.
// A disk that does not answer in that time is taken as open: the queue
// holds what comes meanwhile, and a refusal found later ends the writer,
// which the loop then learns from its end.
constexpr int writerStartMs = 2000;
// A writer that ends while the log is open is replaced at most once in this
// time: one that keeps ending (a fault of its own, or something that kills
// it) is not restarted in a loop.
constexpr int64_t writerReplacementSpacingMs = 60 * 1000;
constexpr int maximumNice = 19;
constexpr const char* writerName = "zarvo-log";
// Where a system without close_range stops closing what the writer must not keep.
constexpr rlim_t fallbackDescriptorEnd = 65536;
// "2026-12-19T08:01:02.345+01:00 " with room for a year of more digits.
constexpr size_t stampCapacity = 48;
constexpr size_t noteCapacity = 160;
// A line takes at most three pieces of overhead (a break, a note, a stamp)
// and at least a stamp and one byte.
constexpr size_t overheadCapacity = floodOutCapacity / 128;
// What startLine may add without a flush in between.
constexpr size_t lineStartReserve = 1 + noteCapacity + stampCapacity;
constexpr size_t suffixRoom = 16;
constexpr size_t rotatedNameCapacity = NAME_MAX + suffixRoom + 1;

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

// One of the two queue buffers, in the shared mapping (which stands at the
// same address in both processes: it was made before the fork).
struct QueueBuffer {
    char* bytes;
    size_t used;
    size_t touched; // the most it held since its pages were last given back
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

// The launcher's side.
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

// The start of a run of failures: one warning, whatever follows until the
// log reports the loss. Called under the lock, by either process.
void noteFailureLocked(Shared* shared, int warningFd, int error, const char* rotatedName = nullptr) {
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

// ---------------------------------------------------------------- opening

constexpr int appendingFlags = O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// A file that did not exist, with its mode whatever the umask; -1 otherwise.
int createNew(int directory, const char* name) {
    int fd = openat(directory, name, appendingFlags | O_WRONLY | O_CREAT | O_EXCL, logFileMode);
    if (fd >= 0) {
        fchmod(fd, logFileMode);
    }
    return fd;
}

// Opens name in the directory for appending. A link at the name is never
// followed (ELOOP), and only a regular file is kept (EINVAL otherwise); the
// open itself does not wait on a fifo. A new file gets its mode whatever the
// umask. An existing one is opened for reading too where that is allowed, so
// that its last byte tells whether a line was left open there.
int openAppending(int directory, const char* name) {
    int flags = appendingFlags;
    int fd = createNew(directory, name);
    if (fd < 0 && errno == EEXIST) {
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

// Opens the file (the first time, after a rotation or a failed open),
// without a look at what it holds.
bool openFile(Writer* writer) {
    if (writer->fd >= 0) {
        return true;
    }
    writer->fd = openAppending(writer->directory, writer->name);
    if (writer->fd < 0) {
        writer->openErrno = errno;
        return false;
    }
    return true;
}

// Its size, and whether its last line was left open.
void learnFileEnd(Writer* writer) {
    struct stat status;
    writer->fileSize = fstat(writer->fd, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
    char last = '\n';
    if (writer->fileSize > 0) {
        // Unreadable, it counts as ended.
        [[maybe_unused]] ssize_t ignored = pread(writer->fd, &last, 1, static_cast<off_t>(writer->fileSize - 1));
    }
    writer->fileEndsLine = last == '\n';
    writer->needBreak = !writer->fileEndsLine;
}

bool ensureFile(Writer* writer) {
    if (writer->fd >= 0) {
        return true;
    }
    if (!openFile(writer)) {
        return false;
    }
    learnFileEnd(writer);
    return true;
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

// Writes the out buffer. What the file does not take is counted as lost.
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

// Overhead never crosses a flush: startLine has made room for it.
void appendOverhead(Writer* writer, const char* bytes, size_t length) {
    if (writer->outCapacity - writer->outUsed < length) {
        return;
    }
    addOverhead(writer, writer->outUsed, length);
    std::memcpy(writer->out + writer->outUsed, bytes, length);
    writer->outUsed += length;
}

// Why a rotation failed: the error, and the older or temporary file it
// stopped at (empty: FILE itself or its directory).
struct RotationFailure {
    int error;
    char name[rotatedNameCapacity];
};

bool failRotation(RotationFailure* failure, int error, const char* name) {
    failure->error = error;
    std::snprintf(failure->name, sizeof failure->name, "%s", name);
    return false;
}

// FILE.(keep-1) becomes FILE.keep, ..., FILE.1 becomes FILE.2, after
// FILE.keep was removed. The oldest goes first, so that no rename replaces a
// file: a rename over an existing file makes some filesystems (ext4) write
// out the renamed file's pages at once, which would cost the writer a wait on
// the disk at every rotation. A name that cannot be removed or moved (a
// directory, a file of another user's in a sticky directory) stops it there:
// nothing moves over it, and the gap that the moves so far left is filled by
// the next rotation.
bool moveOlderUp(const Writer* writer, RotationFailure* failure) {
    char older[rotatedNameCapacity];
    char newer[rotatedNameCapacity];
    std::snprintf(older, sizeof older, "%s.%d", writer->name, writer->keep);
    if (unlinkat(writer->directory, older, 0) != 0 && errno != ENOENT) {
        return failRotation(failure, errno, older);
    }
    for (int index = writer->keep - 1; index >= 1; --index) {
        std::snprintf(older, sizeof older, "%s.%d", writer->name, index);
        std::snprintf(newer, sizeof newer, "%s.%d", writer->name, index + 1);
        if (renameat(writer->directory, older, writer->directory, newer) != 0 && errno != ENOENT) {
            return failRotation(failure, errno, older);
        }
    }
    return true;
}

enum class FirstRotated { linked, moved, missing };

// FILE gets the name FILE.1 as well, so that it stays at its own name until
// the new file replaces it; a filesystem without hard links gets the rename
// instead (FILE is missing until the next one). The link never follows a
// symbolic link at FILE, and never replaces a FILE.1 still there.
bool keepAsFirstRotated(const Writer* writer, FirstRotated* how, RotationFailure* failure) {
    char first[rotatedNameCapacity];
    std::snprintf(first, sizeof first, "%s.1", writer->name);
    if (linkat(writer->directory, writer->name, writer->directory, first, 0) == 0) {
        *how = FirstRotated::linked;
        return true;
    }
    if (errno == ENOENT) {
        // Removed by someone else: nothing of it to keep.
        *how = FirstRotated::missing;
        return true;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
        return failRotation(failure, errno, errno == EEXIST ? first : "");
    }
    if (renameat(writer->directory, writer->name, writer->directory, first) != 0) {
        return failRotation(failure, errno, "");
    }
    *how = FirstRotated::moved;
    return true;
}

// The new file under its temporary name, made before anything moves: a
// directory that cannot be written to stops the rotation here. What a writer
// that ended in the middle of a rotation left there goes first.
int makeNewFile(const Writer* writer, const char* temporary, RotationFailure* failure) {
    if (unlinkat(writer->directory, temporary, 0) != 0 && errno != ENOENT) {
        failRotation(failure, errno, temporary);
        return -1;
    }
    int fd = createNew(writer->directory, temporary);
    if (fd < 0) {
        failRotation(failure, errno, errno == EEXIST ? temporary : "");
        return -1;
    }
    fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

// Replaces FILE with the new file in one rename, after FILE was kept as
// FILE.1 (or removed, keeping none): FILE is never missing (a rename over a
// file is atomic), and FILE.1 is the file FILE was. The rename replaces FILE
// with an empty file: nothing for ext4 to write out. On a failure everything
// is left as it was, but for the older files moved up. Renames and links
// never follow a link.
bool rotate(Writer* writer, RotationFailure* failure) {
    flushOut(writer);
    char temporary[rotatedNameCapacity];
    std::snprintf(temporary, sizeof temporary, ".%s.new", writer->name);
    int fd = makeNewFile(writer, temporary, failure);
    if (fd < 0) {
        return false;
    }
    char first[rotatedNameCapacity];
    std::snprintf(first, sizeof first, "%s.1", writer->name);
    FirstRotated how = FirstRotated::missing;
    bool replaced = writer->keep <= 0 || (moveOlderUp(writer, failure) && keepAsFirstRotated(writer, &how, failure));
    if (replaced && renameat(writer->directory, temporary, writer->directory, writer->name) != 0) {
        failRotation(failure, errno, "");
        if (how == FirstRotated::linked) {
            unlinkat(writer->directory, first, 0);
        } else if (how == FirstRotated::moved) {
            renameat(writer->directory, first, writer->directory, writer->name);
        }
        replaced = false;
    }
    if (!replaced) {
        unlinkat(writer->directory, temporary, 0);
        close(fd);
        return false;
    }
    if (writer->fd >= 0) {
        close(writer->fd);
    }
    writer->fd = fd;
    writer->fileSize = 0;
    writer->fileEndsLine = true;
    // The new file starts empty: nothing in it waits for a break.
    writer->needBreak = false;
    return true;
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

// Relayed bytes whose record found the queue full: they are lost, and the
// pipe must not keep them for the next record.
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

// Bytes dropped at the queue lie between the batch just written and the
// next: the line open there lost its rest.
void takeOverflow(Writer* writer, uint64_t overflow) {
    if (overflow > 0) {
        takeLoss(writer, -1, overflow);
    }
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

// Called between batches, when the out buffer is empty. At rest the pages
// beyond the resting size go back to the system.
void resizeOut(Writer* writer, size_t capacity) {
    if (writer->outCapacity != capacity) {
        if (capacity < writer->outCapacity) {
            madvise(writer->out + capacity, writer->outCapacity - capacity, MADV_DONTNEED);
        }
        writer->outCapacity = capacity;
    }
}

// The writer gives way to the supervision loop when both want the same
// processor (a machine with one, or a pinned launcher): otherwise stamping
// and writing a flood would take the loop's time, and the relay would slow
// down for the sake of its copy. What the writer cannot keep up with is lost
// and counted.
void yieldToTheLoop() {
    errno = 0;
    int own = getpriority(PRIO_PROCESS, 0);
    if (errno != 0) {
        return;
    }
    int lowered = own + writerNiceIncrement < maximumNice ? own + writerNiceIncrement : maximumNice;
    setpriority(PRIO_PROCESS, static_cast<id_t>(getpid()), lowered);
}

// Sleeps until the launcher wakes the writer or its image has ended (the
// liveness pipe's only write end closed), at most timeoutMs (-1: no bound).
// Nothing else wakes it: at rest it sleeps.
void waitForWake(Writer* writer, int timeoutMs) {
    pollfd entries[2] = {{writer->link.wake, POLLIN, 0}, {writer->link.aliveRead, POLLIN, 0}};
    if (poll(entries, 2, timeoutMs) <= 0) {
        return;
    }
    if (entries[0].revents != 0) {
        takeEvents(writer->link.wake);
    }
    if (entries[1].revents != 0) {
        writer->launcherGone = true;
    }
}

// A flush that waits learns that everything handed over is written.
void tellIdleLocked(Writer* writer) {
    Shared* shared = writer->shared;
    if (shared->flushWaiting && shared->filling.used == 0 && !shared->writerBusy) {
        signalEvent(writer->link.idle);
    }
}

// Called under the lock with something in the queue. False when the
// writer was held meanwhile.
bool gatherLocked(Writer* writer) {
    Shared* shared = writer->shared;
    if (shared->handedOver < gatherBytes && !shared->hurry && !shared->stopping && !writer->launcherGone) {
        int64_t start = monotonicMs();
        int left = gatherMs;
        shared->gathering = true;
        while (!shared->hurry && !shared->stopping && !shared->held && !writer->launcherGone && left > 0) {
            unlockShared(shared);
            waitForWake(writer, left);
            lockShared(shared);
            left = remainingMs(start + gatherMs);
        }
        shared->gathering = false;
    }
    shared->hurry = false;
    return !shared->held || shared->stopping || writer->launcherGone;
}

// Whether the writer should sleep now. Once the launcher's image has ended
// nothing more comes: what the queue holds is written (a hold for tests
// included), then the writer ends.
bool nothingToTakeLocked(const Writer* writer) {
    const Shared* shared = writer->shared;
    if (shared->stopping || writer->launcherGone) {
        return false;
    }
    return shared->filling.used == 0 || shared->held;
}

void runWriter(Writer* writer) {
    Shared* shared = writer->shared;
    int64_t lastLargeBatch = 0;
    lockShared(shared);
    for (;;) {
        while (nothingToTakeLocked(writer)) {
            shared->writerWaiting = true;
            tellIdleLocked(writer);
            unlockShared(shared);
            waitForWake(writer, -1);
            lockShared(shared);
            shared->writerWaiting = false;
            shared->wakeRequested = false;
        }
        if (shared->filling.used == 0) {
            break;
        }
        if (!gatherLocked(writer)) {
            continue;
        }
        QueueBuffer batch = shared->filling;
        shared->filling = shared->resting;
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
        unlockShared(shared);

        if (large) {
            resizeOut(writer, floodOutCapacity);
        }
        writeBatch(writer, &batch);
        flushOut(writer);
        for (int pipe = 0; pipe < writer->link.pipesOpen; ++pipe) {
            discardOrphans(writer, pipe, orphaned[pipe]);
        }
        takeOverflow(writer, overflow);

        lockShared(shared);
        batch.used = 0;
        shared->resting = batch;
        // Pages are given back once the queue is found empty a while after
        // the last large batch: a burst is over. Doing it whenever the queue
        // empties would have a flood fault its pages in again and again.
        int64_t now = monotonicMs();
        if (large) {
            lastLargeBatch = now;
        }
        if (shared->filling.used == 0 && now - lastLargeBatch > burstEndMs) {
            givePagesBack(&shared->resting, shared->limit);
            givePagesBack(&shared->filling, shared->limit);
            resizeOut(writer, restingOutCapacity);
        }
        shared->writerBusy = false;
    }
    shared->writerWaiting = false;
    unlockShared(shared);
}

// ---------------------------------------------------------------- the writer's process

void* mapPrivate(size_t size) {
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

// A kept descriptor must not stand where a standard stream goes.
void moveAboveStandardStreams(int* descriptor) {
    if (*descriptor > STDERR_FILENO) {
        return;
    }
    int moved = fcntl(*descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved >= 0) {
        *descriptor = moved;
    }
}

// The writer's own descriptors, in a list.
int ownDescriptors(WriterLink* link, int** into) {
    int count = 0;
    into[count++] = &link->wake;
    into[count++] = &link->idle;
    into[count++] = &link->warning;
    into[count++] = &link->aliveRead;
    into[count++] = &link->endedWrite;
    for (int pipe = 0; pipe < link->pipesOpen; ++pipe) {
        into[count++] = &link->pipeRead[pipe];
    }
    return count;
}

void closeRange(int first, int last) {
    if (first > last) {
        return;
    }
    if (syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0) {
        return;
    }
    for (int descriptor = first; descriptor <= last; ++descriptor) {
        close(descriptor);
    }
}

// Nothing of what the launcher holds stays open here: a kept lock would
// keep the installation's lock after the launcher ended, a kept console a
// reader waiting for its end. The standard streams go to /dev/null.
void keepOnlyOwnDescriptors(WriterLink* link) {
    int* own[5 + relayPipeCount];
    int count = ownDescriptors(link, own);
    for (int index = 0; index < count; ++index) {
        moveAboveStandardStreams(own[index]);
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
            if (null != stream) {
                dup2(null, stream);
            }
        }
    }
    int kept[3 + 5 + relayPipeCount + 1];
    int keptCount = 0;
    for (int index = 0; index < count; ++index) {
        kept[keptCount++] = *own[index];
    }
    // Ascending, with the gaps between them closed.
    for (int index = 1; index < keptCount; ++index) {
        for (int at = index; at > 0 && kept[at - 1] > kept[at]; --at) {
            int swapped = kept[at];
            kept[at] = kept[at - 1];
            kept[at - 1] = swapped;
        }
    }
    int from = STDERR_FILENO + 1;
    for (int index = 0; index < keptCount; ++index) {
        closeRange(from, kept[index] - 1);
        from = kept[index] + 1;
    }
    if (syscall(SYS_close_range, static_cast<unsigned>(from), ~0u, 0u) != 0) {
        struct rlimit limit {};
        rlim_t end = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
        closeRange(from, static_cast<int>(end > 0 && end < fallbackDescriptorEnd ? end : fallbackDescriptorEnd) - 1);
    }
}

// The first open, in the writer: a disk that never answers holds the writer,
// never the launcher (a launcher that held a descriptor of the file would
// wait on such a disk when it closes it, and so at its exit). The answer
// goes to openLogFile through the shared state.
void reportOpen(Writer* writer, bool opened, int error) {
    Shared* shared = writer->shared;
    lockShared(shared);
    shared->writerPid = static_cast<int32_t>(getpid());
    shared->openState = opened ? OpenState::open : OpenState::refused;
    shared->openErrno = opened ? 0 : error;
    unlockShared(shared);
    signalEvent(writer->link.idle);
}

bool openFirst(Writer* writer, const char* path) {
    writer->directory = openDirectoryOf(path, writer->name, sizeof writer->name);
    bool opened = writer->directory >= 0 && openFile(writer);
    reportOpen(writer, opened, writer->directory < 0 ? errno : writer->openErrno);
    return opened;
}

// The writer's whole life, in the second child of the double fork: signals
// blocked (a Ctrl-C in a terminal goes to the whole process group), nothing
// of the launcher's kept but the shared mapping, the queue taken until the
// launcher's image ends, then what is left written.
//
// It runs without an exec of its own, in a fork of the launcher: no other
// thread of the launcher takes a lock it uses (the console's thread only
// waits and writes; none stamps or reads the time zone), and it allocates
// with mmap.
[[noreturn]] void runWriterProcess(const LogFile* log) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    WriterLink link = log->link;
    keepOnlyOwnDescriptors(&link);
    prctl(PR_SET_NAME, writerName, 0, 0, 0);
    yieldToTheLoop();
    Writer* writer = static_cast<Writer*>(mapPrivate(sizeof(Writer)));
    if (writer == nullptr) {
        _exit(1);
    }
    writer->shared = log->shared;
    writer->link = link;
    writer->maxBytes = log->options.maxBytes;
    writer->keep = log->options.keep;
    writer->rotationRetryMs = log->options.rotationRetryMs;
    writer->fd = -1;
    writer->directory = -1;
    writer->outEndsLine = true;
    writer->out = static_cast<char*>(mapPrivate(floodOutCapacity));
    writer->outCapacity = restingOutCapacity;
    writer->pipeBytes = static_cast<unsigned char*>(mapPrivate(pipeReadSize));
    if (writer->out == nullptr || writer->pipeBytes == nullptr) {
        reportOpen(writer, false, ENOMEM);
        _exit(1);
    }
    if (!openFirst(writer, log->path)) {
        _exit(0);
    }
    // The path may be relative to the launcher's directory; from here on
    // the writer holds its directory, and keeps no other one busy.
    [[maybe_unused]] int moved = chdir("/");
    learnFileEnd(writer);
    runWriter(writer);
    _exit(0);
}

// The writer is not the launcher's child: the middle process ends at once,
// and the launcher collects it here, so that nothing is left for the
// launcher's own wait for its children's ends (it waits for their pids).
bool startWriterProcess(const LogFile* log) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t middle = fork();
    if (middle == 0) {
        pid_t writer = fork();
        if (writer == 0) {
            runWriterProcess(log);
        }
        _exit(writer > 0 ? 0 : 1);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (middle < 0) {
        return false;
    }
    int status = 0;
    while (waitpid(middle, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------- queue

void wakeWriterLocked(LogFile* log) {
    Shared* shared = log->shared;
    if (shared->writerWaiting && !shared->wakeRequested) {
        shared->wakeRequested = true;
        signalEvent(log->wakeFd);
    }
}

// Wakes it, and has it take the queue without letting more gather.
void hurryWriterLocked(LogFile* log) {
    Shared* shared = log->shared;
    if (shared->gathering && !shared->hurry) {
        signalEvent(log->wakeFd);
    }
    shared->hurry = true;
    wakeWriterLocked(log);
}

// Room for the record in the filling buffer, which is mapped at the limit.
bool makeRoom(const Shared* shared, size_t needed) {
    return shared->filling.used + needed <= shared->limit;
}

// Waking the writer costs more than the copy; logFileWake does it once a
// pass, and a queue or a pipe filling up does it at once.
void handOverLocked(LogFile* log, size_t length) {
    Shared* shared = log->shared;
    shared->handedOver += length;
    if (shared->filling.used >= shared->limit / 4 || shared->handedOver >= log->pipeCapacity / 2) {
        hurryWriterLocked(log);
    }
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

void noteTouched(QueueBuffer* buffer) {
    if (buffer->used > buffer->touched) {
        buffer->touched = buffer->used;
    }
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

// ---------------------------------------------------------------- the launcher's side

void closeIfOpen(int* descriptor) {
    if (*descriptor >= 0) {
        close(*descriptor);
        *descriptor = -1;
    }
}

// The writer's ends of the two pipes by which each sees the other's end,
// once it has its own copies (or never started).
//
// The relay pipes' read ends stay open here too, unread: a pipe without a
// reader would answer the loop's tee with SIGPIPE, which the launcher takes
// for a lost console. A writer that died leaves the pipes filling instead,
// and what finds them full is counted as lost.
void closeWriterEnds(LogFile* log) {
    closeIfOpen(&log->link.aliveRead);
    closeIfOpen(&log->link.endedWrite);
}

// The launcher's side only: a writer still at work keeps its own copies of
// everything it uses (the mapping too), and ends once it sees the liveness
// pipe closed.
void freeLog(LogFile* log) {
    closeWriterEnds(log);
    for (int pipe = 0; pipe < log->link.pipesOpen; ++pipe) {
        closeIfOpen(&log->link.pipeRead[pipe]);
    }
    for (int pipe = 0; pipe < log->pipesOpen; ++pipe) {
        closeIfOpen(&log->pipeWrite[pipe]);
    }
    closeIfOpen(&log->wakeFd);
    closeIfOpen(&log->idleFd);
    closeIfOpen(&log->warningFd);
    closeIfOpen(&log->aliveWrite);
    closeIfOpen(&log->endedRead);
    if (log->shared != nullptr) {
        munmap(log->shared, log->mappingSize);
    }
    std::free(log);
}

LogFile* newLog() {
    LogFile* log = static_cast<LogFile*>(allocateOrAbort(sizeof(LogFile)));
    std::memset(static_cast<void*>(log), 0, sizeof(LogFile));
    int* descriptors[] = {&log->wakeFd, &log->idleFd, &log->warningFd, &log->aliveWrite, &log->endedRead,
                          &log->link.wake, &log->link.idle, &log->link.warning, &log->link.aliveRead,
                          &log->link.endedWrite};
    for (int* descriptor : descriptors) {
        *descriptor = -1;
    }
    log->lastPipe = -1;
    return log;
}

size_t roundToPages(size_t size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

// The one mapping the two processes share: the state, then the two queue
// buffers at the limit each. Only pages that are written take memory.
bool mapShared(LogFile* log, size_t limit) {
    size_t head = roundToPages(sizeof(Shared));
    size_t buffer = roundToPages(limit);
    log->mappingSize = head + 2 * buffer;
    void* memory = mmap(nullptr, log->mappingSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    Shared* shared = static_cast<Shared*>(memory);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    int made = pthread_mutex_init(&shared->lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
    log->shared = shared;
    if (made != 0) {
        errno = made;
        return false;
    }
    shared->limit = limit;
    shared->filling = {static_cast<char*>(memory) + head, 0, 0};
    shared->resting = {static_cast<char*>(memory) + head + buffer, 0, 0};
    shared->openState = OpenState::pending;
    return true;
}

// The wake, idle and warning descriptors, and the two pipes by which each
// process sees the other's end. Only the launcher holds the liveness pipe's
// write end (close-on-exec: the image's end closes it), only the writer the
// other's.
bool openLinks(LogFile* log) {
    int* events[] = {&log->wakeFd, &log->idleFd, &log->warningFd};
    for (int* event : events) {
        *event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (*event < 0) {
            return false;
        }
    }
    log->link.wake = log->wakeFd;
    log->link.idle = log->idleFd;
    log->link.warning = log->warningFd;
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0) {
        return false;
    }
    log->link.aliveRead = alive[0];
    log->aliveWrite = alive[1];
    int ended[2];
    if (pipe2(ended, O_CLOEXEC) != 0) {
        return false;
    }
    log->endedRead = ended[0];
    log->link.endedWrite = ended[1];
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
    log->link.pipeRead[index] = ends[0];
    log->link.pipesOpen = log->pipesOpen;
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

// Waits at most timeoutMs for the idle descriptor. False once the writer
// has ended (its end of the pipe closed).
bool waitForWriter(LogFile* log, int timeoutMs) {
    pollfd entries[2] = {{log->idleFd, POLLIN, 0}, {log->endedRead, POLLIN, 0}};
    int ready = poll(entries, 2, timeoutMs);
    if (ready > 0 && entries[0].revents != 0) {
        takeEvents(log->idleFd);
    }
    return !(ready > 0 && entries[1].revents != 0);
}

// Under the lock, which it lets go while it waits: until done() holds, the
// bound has passed or the writer has ended, with ask() before each wait.
// False once the writer has ended.
template <typename Done, typename Ask> bool waitForWriterLocked(LogFile* log, int timeoutMs, Done done, Ask ask) {
    int64_t deadline = monotonicMs() + timeoutMs;
    bool alive = true;
    for (int left = timeoutMs; !done() && alive && left > 0; left = remainingMs(deadline)) {
        ask();
        unlockShared(log->shared);
        alive = waitForWriter(log, left);
        lockShared(log->shared);
    }
    return alive;
}

bool waitForWriterEnd(LogFile* log, int timeoutMs) {
    pollfd entry{log->endedRead, POLLIN, 0};
    int64_t start = monotonicMs();
    for (;;) {
        int ready = poll(&entry, 1, remainingMs(start + timeoutMs));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// The writer's answer to the first open: the state it reached (still
// pending when the disk did not answer in time, or when the writer ended).
OpenState awaitOpen(LogFile* log, int* error, bool* ended) {
    Shared* shared = log->shared;
    lockShared(shared);
    bool alive = waitForWriterLocked(
        log, writerStartMs, [shared] { return shared->openState != OpenState::pending; }, [] {});
    OpenState state = shared->openState;
    *error = shared->openErrno;
    unlockShared(shared);
    *ended = state == OpenState::pending && !alive;
    return state;
}

bool flushLog(LogFile* log, int timeoutMs) {
    Shared* shared = log->shared;
    lockShared(shared);
    waitForWriterLocked(
        log, timeoutMs, [shared] { return shared->filling.used == 0 && !shared->writerBusy; },
        [log, shared] {
            hurryWriterLocked(log);
            shared->flushWaiting = true;
        });
    shared->flushWaiting = false;
    bool flushed = shared->filling.used == 0 && !shared->writerBusy;
    unlockShared(shared);
    return flushed;
}

// A new log for path, its writer started. With awaitFirstOpen, waits (for
// a bound) for the writer's answer to the first open, so that a refusal is
// known at once; without it, a refusal ends the writer and is told then.
// Null when it could not start, with the line that says why in message.
LogFile* startLog(const char* path, const LogFileOptions* options, bool awaitFirstOpen, char* message,
                  size_t messageSize) {
    LogFile* log = newLog();
    log->options = *options;
    if (log->options.maxBytes == 0) {
        log->options.maxBytes = 1;
    }
    std::snprintf(log->path, sizeof log->path, "%s", path);
    size_t limit = options->queueBytes > firstCapacity ? options->queueBytes : firstCapacity;
    if (!mapShared(log, limit) || !openLinks(log) || !openRelayPipes(log, limit)) {
        formatMessage(message, messageSize, "[ERROR] Could not open the log file %s: %s\n", log->path,
                      std::strerror(errno));
        freeLog(log);
        return nullptr;
    }
    bool started = startWriterProcess(log);
    closeWriterEnds(log);
    int error = 0;
    bool ended = false;
    OpenState state = started && awaitFirstOpen ? awaitOpen(log, &error, &ended) : OpenState::pending;
    if (!started || ended) {
        formatMessage(message, messageSize, "[ERROR] Could not start the writer of the log file %s\n", log->path);
        freeLog(log);
        return nullptr;
    }
    if (state == OpenState::refused) {
        describeOpenFailure(log->path, error, message, messageSize);
        freeLog(log);
        return nullptr;
    }
    return log;
}

} // namespace

void logFileDefaults(LogFileOptions* options) {
    options->maxBytes = defaultLogMaxBytes;
    options->keep = defaultLogFileKeep;
    options->queueBytes = defaultLogQueueBytes;
    options->rotationRetryMs = defaultLogRotationRetryMs;
}

int openLogFile(const char* root, const char* file, const LogFileOptions* options, char* message, size_t messageSize) {
    if (messageSize > 0) {
        message[0] = '\0';
    }
    if (current != nullptr) {
        formatMessage(message, messageSize, "[ERROR] A log file is open already\n");
        return -1;
    }
    char path[PATH_MAX];
    if (!composePath(root, file, path, sizeof path)) {
        formatMessage(message, messageSize, "[ERROR] Could not open the log file %s: %s\n", file,
                      std::strerror(ENAMETOOLONG));
        return -1;
    }
    current = startLog(path, options, true, message, messageSize);
    return current != nullptr ? 0 : -1;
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
    Shared* shared = log->shared;
    lockShared(shared);
    bool extend = length <= UINT32_MAX && extendsLastRecord(shared, milliseconds, length);
    size_t needed = length + (extend ? 0 : recordHeaderSize);
    // Once a call found no room, later ones wait for the writer too: what
    // was lost then lies between two of its batches, never inside one.
    if (length > UINT32_MAX || shared->overflowLost > 0 || !makeRoom(shared, needed)) {
        shared->overflowLost += length;
        noteFailureLocked(shared, log->warningFd, 0);
    } else {
        queueLocked(shared, milliseconds, bytes, length, extend);
        handOverLocked(log, length);
    }
    unlockShared(shared);
}

namespace {

// Whether the relay pipes still count as full since they were found so: the
// writer has taken nothing of them since, or they still hold more than a
// sixty-fourth of what they can (64 KiB of four 1 MiB pipes). What the
// writer has taken so far goes to seen.
bool pipesStillFull(LogFile* log, uint64_t* seen) {
    *seen = __atomic_load_n(&log->shared->pipeBytesTaken, __ATOMIC_ACQUIRE);
    uint64_t resumeAt = log->pipeCapacity * static_cast<uint64_t>(log->pipesOpen) / resumeShare;
    bool stillHeld = log->pipeBytesPut > *seen && log->pipeBytesPut - *seen > resumeAt;
    if (log->pipesFull && (*seen == log->pipesFullAt || stillHeld)) {
        return true;
    }
    log->pipesFull = false;
    return false;
}

void notePipesFull(LogFile* log, uint64_t seen) {
    log->pipesFull = true;
    log->pipesFullAt = seen;
}

// Tries the relay pipes in turn, from the one that took bytes last, until one
// takes some. put(writeEnd, first) returns what it put there (> 0), 0 when
// that pipe had no room, or -1 when there was nothing to put.
template <typename Put> size_t putIntoRelayPipes(size_t length, Put put) {
    LogFile* log = current;
    uint64_t seen = 0;
    if (log == nullptr || length == 0) {
        return 0;
    }
    log->lastPipe = -1;
    if (pipesStillFull(log, &seen)) {
        return 0;
    }
    for (int tries = 0; tries < log->pipesOpen; ++tries) {
        int index = (log->fillingPipe + tries) % log->pipesOpen;
        ssize_t taken = put(log->pipeWrite[index], tries == 0);
        if (taken > 0) {
            log->fillingPipe = index;
            log->lastPipe = index;
            log->pipeBytesPut += static_cast<uint64_t>(taken);
            return static_cast<size_t>(taken);
        }
        if (taken < 0) {
            return 0;
        }
    }
    notePipesFull(log, seen);
    return 0;
}

} // namespace

bool logFilePipeHolds(int pipe) {
    int waiting = 0;
    return pipe >= 0 && ioctl(pipe, FIONREAD, &waiting) == 0 && waiting > 0;
}

size_t logFileTeeFrom(int pipe, size_t length) {
    return putIntoRelayPipes(length, [pipe, length](int target, bool first) -> ssize_t {
        ssize_t teed = tee(pipe, target, length, SPLICE_F_NONBLOCK);
        if (teed > 0) {
            return teed;
        }
        // A tee that could not go on tells neither whether its pipe was
        // full nor whether nothing waited.
        return teed == 0 || errno != EAGAIN || (first && !logFilePipeHolds(pipe)) ? -1 : 0;
    });
}

size_t logFileCopyRelayed(const unsigned char* bytes, size_t length) {
    return putIntoRelayPipes(length, [bytes, length](int target, bool) -> ssize_t {
        ssize_t written;
        do {
            written = write(target, bytes, length);
        } while (written < 0 && errno == EINTR);
        return written > 0 ? written : 0;
    });
}

void logFileRelayed(int source, size_t count, size_t lost) {
    LogFile* log = current;
    if (log == nullptr || source < 0 || source >= logSourceCount || count > UINT32_MAX || lost > UINT32_MAX) {
        return;
    }
    int64_t milliseconds = realtimeMilliseconds();
    Shared* shared = log->shared;
    lockShared(shared);
    int pipe = log->lastPipe;
    log->lastPipe = -1;
    if (count > 0 && pipe >= 0) {
        if (queueMarkLocked(shared, RecordHeader{milliseconds, static_cast<uint32_t>(count), RecordKind::relayed,
                                                 source, pipe})) {
            handOverLocked(log, count);
        } else {
            shared->overflowLost += count;
            shared->orphaned[pipe] += count;
            noteFailureLocked(shared, log->warningFd, 0);
        }
    }
    if (lost > 0) {
        if (queueMarkLocked(shared, RecordHeader{milliseconds, static_cast<uint32_t>(lost), RecordKind::lost,
                                                 source, -1})) {
            shared->queuedLoss += lost;
        } else {
            shared->overflowLost += lost;
        }
        noteFailureLocked(shared, log->warningFd, 0);
    }
    unlockShared(shared);
}

void logFileRelayEnded(int source) {
    LogFile* log = current;
    if (log == nullptr || source < 0 || source >= logSourceCount) {
        return;
    }
    int64_t milliseconds = realtimeMilliseconds();
    lockShared(log->shared);
    queueMarkLocked(log->shared, RecordHeader{milliseconds, 0, RecordKind::ended, source, -1});
    unlockShared(log->shared);
}

void logFileWake() {
    LogFile* log = current;
    if (log == nullptr) {
        return;
    }
    lockShared(log->shared);
    if (log->shared->filling.used > 0) {
        wakeWriterLocked(log);
    }
    unlockShared(log->shared);
}

namespace {

// The file the rotation stopped at stands in FILE's directory.
void formatRotationWarning(const char* path, const char* name, int error, char* text, size_t size) {
    char where[PATH_MAX + rotatedNameCapacity + 2] = "";
    if (name[0] != '\0') {
        const char* slash = std::strrchr(path, '/');
        int directoryLength = slash == nullptr ? 0 : static_cast<int>(slash - path + 1);
        std::snprintf(where, sizeof where, "%.*s%s: ", directoryLength, path, name);
    }
    formatMessage(text, size,
                  "[WARNING] Could not rotate the log file %s: %s%s; lines are lost until it can be rotated\n", path,
                  where, std::strerror(error));
}

} // namespace

int logFileWarningDescriptor() {
    return current != nullptr ? current->warningFd : -1;
}

bool logFileTakeWarning(char* text, size_t size) {
    LogFile* log = current;
    if (log == nullptr) {
        return false;
    }
    takeEvents(log->warningFd);
    lockShared(log->shared);
    bool pending = log->shared->warningPending;
    int error = log->shared->warningErrno;
    bool rotation = log->shared->warningRotation;
    char name[rotatedNameCapacity];
    std::snprintf(name, sizeof name, "%s", log->shared->warningName);
    log->shared->warningPending = false;
    unlockShared(log->shared);
    if (!pending) {
        return false;
    }
    if (rotation) {
        formatRotationWarning(log->path, name, error, text, size);
    } else if (error == 0) {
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

bool flushLogFile(int timeoutMs) {
    return current == nullptr || flushLog(current, timeoutMs);
}

uint64_t logFileUnreportedLoss() {
    LogFile* log = current;
    if (log == nullptr) {
        return 0;
    }
    lockShared(log->shared);
    uint64_t lost = log->shared->unreported + log->shared->overflowLost + log->shared->queuedLoss;
    unlockShared(log->shared);
    return lost;
}

int logFileEndDescriptor() {
    return current != nullptr ? current->endedRead : -1;
}

bool logFileReplaceEndedWriter(char* text, size_t size) {
    LogFile* old = current;
    if (old == nullptr || !waitForWriterEnd(old, 0)) {
        return false;
    }
    lockShared(old->shared);
    bool refused = old->shared->openState == OpenState::refused;
    int error = old->shared->openErrno;
    unlockShared(old->shared);
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s", old->path);
    LogFileOptions options = old->options;
    int64_t now = monotonicMs();
    bool tooSoon = old->replacedMs != 0 && now - old->replacedMs < writerReplacementSpacingMs;
    current = nullptr;
    freeLog(old);
    if (refused) {
        describeOpenFailure(path, error, text, size);
        return true;
    }
    if (tooSoon) {
        formatMessage(text, size,
                      "[WARNING] The writer of the log file %s ended again within a minute; the log file is not "
                      "written until the next restart\n",
                      path);
        return true;
    }
    // Not waiting for the new writer's first open: the loop must not wait
    // on a disk that may be the reason the old one is gone.
    current = startLog(path, &options, false, text, size);
    if (current == nullptr) {
        return true;
    }
    current->replacedMs = now;
    formatMessage(text, size,
                  "[WARNING] The writer of the log file %s ended unexpectedly; a new one appends to it, and what the "
                  "old one had not written is lost\n",
                  path);
    return true;
}

int logFileWriterProcess() {
    LogFile* log = current;
    if (log == nullptr) {
        return 0;
    }
    lockShared(log->shared);
    int pid = log->shared->writerPid;
    unlockShared(log->shared);
    return pid;
}

void holdLogWriterForTests(bool held) {
    LogFile* log = current;
    if (log == nullptr) {
        return;
    }
    lockShared(log->shared);
    log->shared->held = held;
    unlockShared(log->shared);
    signalEvent(log->wakeFd);
}

bool closeLogFile(int timeoutMs) {
    LogFile* log = current;
    if (log == nullptr) {
        return true;
    }
    current = nullptr;
    int64_t start = monotonicMs();
    bool stopped = false;
    if (flushLog(log, timeoutMs)) {
        lockShared(log->shared);
        log->shared->stopping = true;
        unlockShared(log->shared);
        signalEvent(log->wakeFd);
        stopped = waitForWriterEnd(log, remainingMs(start + timeoutMs));
    }
    // A writer stuck on the disk keeps what it holds in its own copy of the
    // mapping, and ends once it has written it.
    freeLog(log);
    return stopped;
}
