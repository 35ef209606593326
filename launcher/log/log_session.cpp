// One open log as the launcher holds it: made, its writer started and
// waited on, freed. Calls the queue and starts the writer (log_session.h).

#include "log_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "log_writer.h"

namespace logfile {

namespace {

// How long openLogFile waits for the writer to say whether the file opened.
// A disk that does not answer in that time is taken as open: the queue
// holds what comes meanwhile, and a refusal found later ends the writer,
// which the loop then learns from its end.
constexpr int writerStartMs = 2000;

// What a process without privileges may make its pipes hold (the system's
// default maximum).
constexpr size_t unprivilegedPipeBytes = 1024 * kibibyte;

void* allocateOrAbort(size_t size) {
    void* memory = std::malloc(size);
    if (memory == nullptr) {
        std::abort();
    }
    return memory;
}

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

bool mapShared(LogFile* log, size_t limit) {
    log->shared = mapSharedQueue(limit, &log->mappingSize);
    return log->shared != nullptr;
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

// The writer starts from a copy of what it needs; the fork copies the path.
bool startWriterOf(const LogFile* log) {
    WriterStart start{log->shared, log->link, log->path, log->options.maxBytes, log->options.keep,
                      log->options.rotationRetryMs};
    return startWriterProcess(&start);
}

} // namespace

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

void wakeWriterLocked(LogFile* log) {
    Shared* shared = log->shared;
    if (shared->writerWaiting && !shared->wakeRequested) {
        shared->wakeRequested = true;
        signalEvent(log->wakeFd);
    }
}

void hurryWriterLocked(LogFile* log) {
    Shared* shared = log->shared;
    if (shared->gathering && !shared->hurry) {
        signalEvent(log->wakeFd);
    }
    shared->hurry = true;
    wakeWriterLocked(log);
}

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
    bool started = startWriterOf(log);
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

} // namespace logfile
