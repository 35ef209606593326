// The drain: how the loop reads a child's pipes and hands what they hold to
// the console (the relay) or to the status channel. Error output is read as
// it arrives, a share at a time, and paced so that a child that writes slowly
// but without rest wakes the launcher once for many of its lines.

#include "drain.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "children.h"
#include "console.h"
#include "console_writer.h"
#include "control_link.h"
#include "log_file.h"
#include "relay.h"
#include "run_phase.h"
#include "service_link.h"
#include "status_channel.h"
#include "tick_watch.h"

namespace {

// After a read that emptied the pipe of a child that writes without rest
// (its pipe was emptied a moment before too), the loop leaves the pipe alone
// for a while: its writes gather, and one wake-up then moves many of them
// instead of one each (a reader that waits on an empty pipe is woken by every
// write, and three system calls for each 4 KiB a C library writes cost more
// than the copy). The pause is as long as the child takes, at the pace it
// wrote since the pipe was last empty, to fill a quarter of its pipe, so that
// it never blocks on a full one, and at most 3 ms, so that a line still
// reaches the console at once to the eye.
constexpr int64_t longestPauseNs = 3'000'000;
constexpr int64_t shortestPauseNs = 50'000;
constexpr int64_t withoutRestNs = 2 * longestPauseNs;

// A child that writes again after a pause this long (the loop's pass
// interval) starts a new section under a header of its own, as does one whose
// output follows another child's or a message of the launcher: a header
// stands wherever the console could not tell otherwise whose lines follow.
constexpr int64_t sectionPauseNs = 250'000'000;

// What one turn of a child's relay reads at most before the loop looks at
// the others again: a flood never keeps another child's line waiting long.
constexpr size_t bytesPerTurn = 1024 * 1024;

// Output that waits for the console (a pipe into a slower reader) stands
// ahead of every other child's next line, and the children are held back
// only once a quarter of a MiB waits: while some waits, reads take no more
// than this, so that little more is added to it at a time. A console that
// takes everything at once (a file, a fast reader) gets the loop's whole
// buffer in each read.
constexpr size_t readWhileOutputWaits = 128 * 1024;

// A child's error output is moved out of its pipe into a pipe of the
// launcher's own (splice: the pages change hands, nothing is copied) and read
// from there. A read holds the pipe's lock while it copies and frees what it
// takes, and a child that writes into the same pipe meanwhile waits for the
// lock, spinning on a core of its own: under a flood in 4 KiB writes it spent
// half its time so. A move holds the lock for a moment, and the copy is made
// from a pipe the child never touches. Each stage is emptied by the read that
// follows the move, so nothing waits in it between reads; one that cannot be
// had, or is smaller than the child's pipe (a move that took less than asked
// must mean the child's pipe was emptied), leaves the plain read. So does a
// launcher bound to one processor: there the child never writes while the
// launcher reads, and the move would only cost a call more.
struct Stage {
    int ends[2];     // read and write end; -1 when there is none
    size_t capacity; // its size in bytes
    bool tried;      // made once; it serves every child in its place in the table
};

Stage stages[tableSize];

bool boundToOneProcessor() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) == 1;
}

Stage* stageFor(const Child* child) {
    Stage* stage = &stages[child - procList];
    if (!stage->tried) {
        stage->tried = true;
        stage->ends[0] = stage->ends[1] = -1;
        int ends[2];
        if (boundToOneProcessor() || pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            return nullptr;
        }
        int size = child->errCapacity <= static_cast<size_t>(INT32_MAX)
                       ? fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(child->errCapacity))
                       : -1;
        if (size <= 0) {
            size = fcntl(ends[1], F_GETPIPE_SZ);
        }
        stage->ends[0] = ends[0];
        stage->ends[1] = ends[1];
        stage->capacity = size > 0 ? static_cast<size_t>(size) : 0;
    }
    return stage->ends[0] >= 0 && stage->capacity >= child->errCapacity ? stage : nullptr;
}

void dropStage(Stage* stage) {
    for (int& end : stage->ends) {
        if (end >= 0) {
            close(end);
            end = -1;
        }
    }
}

void writeTitle(void*, uint32_t average, uint32_t recent) {
    noteControlTick(average, recent);
    char text[96];
    std::snprintf(text, sizeof text, "Zarvo - Eventsystem Tick Time (average/recent): %ums / %ums", average, recent);
    serviceStatus(text);
    char title[128];
    int length = std::snprintf(title, sizeof title, "%c]0;%s%c", 27, text, 7);
    consoleTitle(title, static_cast<size_t>(length));
}

void takeTick(void* context, uint32_t average, uint32_t recent) {
    noteTick();
    writeTitle(context, average, recent);
}

// The channel only reports the request; whether the run restarts is the
// phase's decision (a stop under way holds, for one).
void scanStatusChunk(Child* child, const unsigned char* chunk, int length) {
    if (scanStatusBytes(&child->status, chunk, length, takeTick, nullptr)) {
        takeRunEvent(RunEvent::restartAsked);
    }
}

int sourceIndex(const Child* child) {
    return static_cast<int>(child - procList);
}

// The console tells the children's output apart by their place in the table.
void* sourceOf(const Child* child) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(sourceIndex(child)));
}

void writeHeader(const Child* child) {
    consoleRelayHeader(sourceIndex(child));
}

void startSectionAfterPause(Child* child) {
    RelayPace* pace = &child->pace;
    int64_t now = monotonicNs();
    if (pace->relayedNs == 0 || now - pace->relayedNs >= sectionPauseNs) {
        writeHeader(child);
    }
    pace->relayedNs = now;
}

// The log's copy: the bytes it duplicated before the read, or, when it took
// none (they came in between), a copy where it has room.
void logRelayed(Child* child, const unsigned char* bytes, size_t length, size_t teed) {
    if (!logFileIsOpen()) {
        return;
    }
    size_t inPipe = teed > 0 ? teed : logFileCopyRelayed(bytes, length);
    consoleLogRelayed(sourceIndex(child), inPipe, length - inPipe, bytes[length - 1] == '\n');
}

void writeRelayed(Child* child, const unsigned char* bytes, size_t length, size_t teed) {
    startSectionAfterPause(child);
    relayVisible(&child->escaper, bytes, length, consoleRelaySink, sourceOf(child));
    logRelayed(child, bytes, length, teed);
}

enum class ReadOutcome { data, empty, closed, failed };

ReadOutcome readSome(int descriptor, const ReadBuffer& buffer, ssize_t* count) {
    for (;;) {
        *count = read(descriptor, buffer.bytes, buffer.size);
        if (*count > 0) {
            return ReadOutcome::data;
        }
        if (*count == 0) {
            return ReadOutcome::closed;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadOutcome::empty : ReadOutcome::failed;
    }
}

// Reads everything the stage holds (what one move put there).
bool readStageWhole(Stage* stage, const ReadBuffer& buffer, size_t length) {
    for (size_t got = 0; got < length;) {
        ssize_t count = read(stage->ends[0], buffer.bytes + got, length - got);
        if (count > 0) {
            got += static_cast<size_t>(count);
        } else if (count == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Moves up to the buffer's size from the pipe into the stage and reads it
// there: the same bytes a read of the pipe would have taken, with the same
// outcomes. A stage that fails is given up for the plain read.
ReadOutcome readThroughStage(int descriptor, Stage* stage, const ReadBuffer& buffer, ssize_t* count) {
    for (;;) {
        ssize_t moved = splice(descriptor, nullptr, stage->ends[1], nullptr, buffer.size, SPLICE_F_NONBLOCK);
        if (moved > 0) {
            if (!readStageWhole(stage, buffer, static_cast<size_t>(moved))) {
                int error = errno;
                dropStage(stage);
                printColoured(errorColour, "Relaying a child's output lost %zd bytes: %s (%d)\n", moved,
                              std::strerror(error), error);
                *count = 0;
                return ReadOutcome::empty;
            }
            *count = moved;
            return ReadOutcome::data;
        }
        if (moved == 0) {
            *count = 0;
            return ReadOutcome::closed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            *count = -1;
            return ReadOutcome::empty;
        }
        dropStage(stage);
        return readSome(descriptor, buffer, count);
    }
}

// One read, handed to the consumer; count tells how many bytes it read (0
// when the pipe was empty, at its end or the read failed). At end of file the
// read end is closed. With a stage the bytes go through it.
template <typename Consumer>
ReadOutcome readChunk(int* descriptor, const ReadBuffer& buffer, Consumer consume, size_t* count,
                      Stage* stage = nullptr) {
    ssize_t bytes = 0;
    ReadOutcome outcome =
        stage != nullptr ? readThroughStage(*descriptor, stage, buffer, &bytes) : readSome(*descriptor, buffer, &bytes);
    *count = outcome == ReadOutcome::data ? static_cast<size_t>(bytes) : 0;
    if (outcome == ReadOutcome::data) {
        consume(*count);
    } else if (outcome == ReadOutcome::closed) {
        closeReadEnd(descriptor);
    } else if (outcome == ReadOutcome::failed) {
        int error = errno;
        printColoured(errorColour, "Reading a child's pipe failed: %s (%d)\n", std::strerror(error), error);
    }
    return outcome;
}

// A read of a pipe returns less than it asked for only when it emptied the
// pipe: then there is nothing to read again until the writer has written.
bool emptiedPipe(size_t count, const ReadBuffer& buffer) {
    return count < buffer.size;
}

// Reads a pipe until a read has emptied it, handing each chunk to the
// consumer. A termination request cuts a flood short.
template <typename Consumer> void drainPipe(int* descriptor, const ReadBuffer& buffer, Consumer consume) {
    while (*descriptor >= 0 && !requestPending()) {
        size_t count = 0;
        readChunk(descriptor, buffer, consume, &count);
        if (emptiedPipe(count, buffer)) {
            break;
        }
    }
}

// A read of a child's error output. With a log, the log first duplicates
// what waits (without a copy: log_file.h) and the read takes as many bytes,
// so that both see the same ones. emptied tells whether the read emptied the
// pipe: one that took all the log duplicated did only if nothing is left,
// since the log's pipe may have had room for part of what waited (taken for
// an empty pipe, the rest would wait out a gathering pause, and the child
// would block on its full pipe meanwhile).
ReadOutcome readErrorOutput(Child* child, const ReadBuffer& buffer, size_t* count, bool* emptied) {
    size_t teed = logFileTeeFrom(child->errPipe, buffer.size);
    ReadBuffer share{buffer.bytes, teed > 0 ? teed : buffer.size};
    ReadOutcome outcome = readChunk(
        &child->errPipe, share, [child, &buffer, teed](size_t read) { writeRelayed(child, buffer.bytes, read, teed); },
        count, stageFor(child));
    *emptied = emptiedPipe(*count, buffer) && !(teed > 0 && *count == teed && logFilePipeHolds(child->errPipe));
    return outcome;
}

// After a read that emptied the pipe: how long to leave it alone, from what
// the child wrote since the pipe was last empty and how long that took; 0
// when the child had rested meanwhile.
int64_t gatheringPause(RelayPace* pace, size_t capacity, int64_t nowNs) {
    int64_t span = nowNs - pace->emptiedNs;
    bool recent = pace->emptiedNs != 0 && span > 0 && span <= withoutRestNs;
    double written = static_cast<double>(pace->readSince);
    pace->emptiedNs = nowNs;
    pace->readSince = 0;
    if (!recent || written <= 0) {
        return 0;
    }
    double fill = static_cast<double>(capacity / 4) * static_cast<double>(span) / written;
    if (fill < static_cast<double>(shortestPauseNs)) {
        return 0;
    }
    return fill > static_cast<double>(longestPauseNs) ? longestPauseNs : static_cast<int64_t>(fill);
}

} // namespace

void relayErrorOutput(Child* child, const ReadBuffer& buffer) {
    RelayPace* pace = &child->pace;
    pace->resumeNs = 0;
    for (size_t taken = 0; taken < bytesPerTurn && child->errPipe >= 0;) {
        if (requestPending() || consoleFlow() == ConsoleFlow::holding) {
            return;
        }
        bool outputWaits = consolePollDescriptor() >= 0;
        ReadBuffer chunk{buffer.bytes, outputWaits && buffer.size > readWhileOutputWaits ? readWhileOutputWaits
                                                                                        : buffer.size};
        size_t count = 0;
        bool emptied = false;
        ReadOutcome outcome = readErrorOutput(child, chunk, &count, &emptied);
        pace->readSince += count;
        taken += count;
        if (outcome == ReadOutcome::closed || outcome == ReadOutcome::failed) {
            return;
        }
        if (emptied) {
            int64_t now = monotonicNs();
            int64_t pause = gatheringPause(pace, child->errCapacity, now);
            pace->resumeNs = pause > 0 ? now + pause : 0;
            return;
        }
    }
}

bool relayWatchesErrorPipe(const Child* child, int64_t nowNs) {
    return child->errPipe >= 0 && nowNs >= child->pace.resumeNs;
}

void relayAfterGatheringPauses(const ReadBuffer& buffer) {
    int64_t now = monotonicNs();
    for (int i = 0; i < processes; ++i) {
        Child* child = &procList[i];
        if (holdsChild(child) && child->pace.resumeNs != 0 && child->pace.resumeNs <= now) {
            relayErrorOutput(child, buffer);
        }
    }
}

int64_t relayPauseEndsInNs(int64_t nowNs) {
    int64_t first = -1;
    for (int i = 0; i < processes; ++i) {
        int64_t resume = procList[i].pace.resumeNs;
        if (holdsChild(&procList[i]) && procList[i].errPipe >= 0 && resume > nowNs && (first < 0 || resume < first)) {
            first = resume;
        }
    }
    return first < 0 ? -1 : first - nowNs;
}

// Every read until the pipe is at its end or empty: a read that the log's
// share made short has not emptied it.
void drainEndedErrorPipe(Child* child, const ReadBuffer& buffer) {
    size_t count = 0;
    bool emptied = false;
    while (child->errPipe >= 0 && !requestPending() &&
           readErrorOutput(child, buffer, &count, &emptied) == ReadOutcome::data) {
    }
    if (child->escaper.heldCount > 0) {
        startSectionAfterPause(child);
    }
    flushRelayEscaper(&child->escaper, consoleRelaySink, sourceOf(child));
    consoleLogRelayEnded(sourceIndex(child));
}

void drainStandardOutput(Child* child, const ReadBuffer& buffer) {
    if (carriesStatus(child)) {
        drainPipe(&child->outPipe, buffer,
                  [&](size_t count) { scanStatusChunk(child, buffer.bytes, static_cast<int>(count)); });
    } else {
        drainPipe(&child->outPipe, buffer, [](size_t) {});
    }
}
