// The launcher's side of the log (launcher/log/): the API of log_file.h over
// the one log that is open. It hands text and relayed records to the queue,
// tees children's output into the relay pipes, gives the writer's warnings,
// replaces a writer that ended, flushes and closes. It calls the open log
// (log_session) and the queue (log_queue), never the writer's code: the
// writer is another process, reached through the queue alone.

#include "log_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "log_queue.h"
#include "log_session.h"
#include "options.h"

using namespace logfile;

namespace {

// After the relay pipes were found full, the tee resumes once they hold no
// more than this share of what they can (see LogFile::pipesFull).
constexpr uint64_t resumeShare = 64;

// A writer that ends while the log is open is replaced at most once in this
// time: one that keeps ending (a fault of its own, or something that kills
// it) is not restarted in a loop.
constexpr int64_t writerReplacementSpacingMs = 60 * 1000;

// The log that is open; null without one.
LogFile* current = nullptr;

int64_t realtimeMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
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
    options->maxBytes = defaultLogSizeBytes;
    options->keep = defaultLogKeep;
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
