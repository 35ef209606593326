// The log's writer process: the double fork, what it keeps of the launcher,
// and its loop, which takes the queue in batches. Calls the queue, the out
// buffer and the file; never the launcher's side (log_writer.h).

#include "log_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "log_lines.h"
#include "log_rotation.h"
#include "log_writer_state.h"

namespace logfile {

namespace {

// Pages are given back once the queue is found empty this long after the
// last large batch: a burst is over.
constexpr int64_t burstEndMs = 1000;

// Once woken, the writer lets a little more gather before it takes the
// queue, unless that much waits already: a busy loop hands over a small
// piece every pass, and a wake-up and a write for each would cost the loop
// (and a processor it shares with the writer) far more than the bytes do.
constexpr int gatherMs = 10;
constexpr size_t gatherBytes = 64 * kibibyte;

// How far below the launcher's priority the writer runs.
constexpr int writerNiceIncrement = 10;
constexpr int maximumNice = 19;

constexpr const char* writerName = "zarvo-log";
// Where a system without close_range stops closing what the writer must not keep.
constexpr rlim_t fallbackDescriptorEnd = 65536;

// ---------------------------------------------------------------- the loop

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
[[noreturn]] void runWriterProcess(const WriterStart* start) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    WriterLink link = start->link;
    keepOnlyOwnDescriptors(&link);
    prctl(PR_SET_NAME, writerName, 0, 0, 0);
    yieldToTheLoop();
    Writer* writer = static_cast<Writer*>(mapPrivate(sizeof(Writer)));
    if (writer == nullptr) {
        _exit(1);
    }
    writer->shared = start->shared;
    writer->link = link;
    writer->maxBytes = start->maxBytes;
    writer->keep = start->keep;
    writer->rotationRetryMs = start->rotationRetryMs;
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
    if (!openFirst(writer, start->path)) {
        _exit(0);
    }
    // The path may be relative to the launcher's directory; from here on
    // the writer holds its directory, and keeps no other one busy.
    [[maybe_unused]] int moved = chdir("/");
    learnFileEnd(writer);
    runWriter(writer);
    _exit(0);
}

} // namespace

// The writer is not the launcher's child: the middle process ends at once,
// and the launcher collects it here, so that nothing is left for the
// launcher's own wait for its children's ends (it waits for their pids).
bool startWriterProcess(const WriterStart* start) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t middle = fork();
    if (middle == 0) {
        pid_t writer = fork();
        if (writer == 0) {
            runWriterProcess(start);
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

} // namespace logfile
