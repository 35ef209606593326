// Supervision: the passes that relay the children's error output, read the
// status channel, collect the children's ends, and the waits between them.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "children.h"
#include "clock.h"
#include "console.h"
#include "console_writer.h"
#include "platform.h"
#include "process_table.h"
#include "relay.h"
#include "status_channel.h"
#include "termination.h"

namespace {

constexpr int passIntervalMs = 250;
// A child whose next write follows within this time writes "without pause":
// its drain goes on under the same header instead of ending the moment a
// fast reader has caught up with it.
constexpr int writesOnWithinMs = 1;
// A child that writes faster than its pipe could take in over a gathering
// pause fills the pipe in a moment once its drain has ended, and then waits
// for the next pass. When such a child falls silent for a moment (another
// process had its processor), its drain waits this long for it instead.
constexpr int floodWritesOnWithinMs = 10;

// Reads of this size keep the bytes in the processor's cache from the pipe
// to the console; a pipe that holds more is emptied in several reads.
alignas(4096) unsigned char readBuffer[128 * 1024];

// Between two reads of a child that writes on slowly (a web server's access
// log under load), the drain lets its writes gather in its pipe: one wake-up
// then moves many lines instead of one each. The pause is short enough that
// a line still reaches the console at once to the eye, and it is taken only
// while the pipe could hold four times what the child writes during it, so
// that a late wake-up never leaves the child blocked on a full pipe. A faster
// child fills its pipe between two reads anyway; its drain reads again as
// soon as it has written.
constexpr int64_t gatherPauseNs = 2'000'000;

// What a drain knows of its child's writes between two of its reads.
struct Gathering {
    int64_t emptiedNs; // when a read last emptied the pipe
    size_t readSince;  // bytes read since then
};

// How a child wrote between the last two reads that emptied its pipe: too
// slowly to judge (the first time in a drain), slowly enough for a gathering
// pause, or too fast for one.
enum class Pace { unknown, slow, fast };

// ---------------------------------------------------------------- status channel

void writeTitle(void*, uint32_t average, uint32_t recent) {
    char title[128];
    int length = std::snprintf(title, sizeof title, "%c]0;Zarvo - Eventsystem Tick Time (average/recent): %ums / %ums%c",
                               27, average, recent, 7);
    consoleTitle(title, static_cast<size_t>(length));
}

void scanStatusChunk(ProcInfo* child, const unsigned char* chunk, int length) {
    // A stop under way holds: the children it ends are not to come back.
    if (!scanStatusBytes(&child->status, chunk, length, writeTitle, nullptr) || stopRequested()) {
        return;
    }
    printColoured(errorColour, "Eventsystem signaled restart. Restarting...\n");
    // Set before the termination, so that a signal in between finds the
    // restart pending and does not end the process.
    restart = 1;
    terminateProcesses();
}

// ---------------------------------------------------------------- reading and relaying

// The console tells the children's output apart by their place in the table.
void* sourceOf(const ProcInfo* child) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(child - procList));
}

void writeHeader(const ProcInfo* child) {
    consoleRelayHeader(static_cast<int>(child - procList));
}

void writeRelayed(ProcInfo* child, const unsigned char* bytes, size_t length, bool* headerWritten) {
    if (!*headerWritten) {
        writeHeader(child);
        *headerWritten = true;
    }
    relayVisible(&child->escaper, bytes, length, consoleRelaySink, sourceOf(child));
}

enum class ReadOutcome { data, empty, closed, failed };

ReadOutcome readSome(int descriptor, ssize_t* count) {
    for (;;) {
        *count = read(descriptor, readBuffer, sizeof readBuffer);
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

// One read, handed to the consumer; count tells how many bytes it read (0
// when the pipe was empty, at its end or the read failed). At end of file the
// read end is closed.
template <typename Consumer> ReadOutcome readChunk(int* descriptor, Consumer consume, size_t* count) {
    ssize_t bytes = 0;
    ReadOutcome outcome = readSome(*descriptor, &bytes);
    *count = outcome == ReadOutcome::data ? static_cast<size_t>(bytes) : 0;
    if (outcome == ReadOutcome::data) {
        consume(*count);
    } else if (outcome == ReadOutcome::closed) {
        closeReadEnd(descriptor);
    } else if (outcome == ReadOutcome::failed) {
        printColoured(errorColour, "Bytes available error: %d\n", errno);
    }
    return outcome;
}

// A read of a pipe returns less than it asked for only when it emptied the
// pipe: then there is nothing to read again until the writer has written.
bool emptiedPipe(size_t count) {
    return count < sizeof readBuffer;
}

// Reads a pipe until a read has emptied it, handing each chunk to the
// consumer; returns the number of bytes read. A termination request cuts a
// flood short.
template <typename Consumer> size_t drainPipe(int* descriptor, Consumer consume) {
    size_t total = 0;
    while (*descriptor >= 0 && !terminationPending()) {
        size_t count = 0;
        readChunk(descriptor, consume, &count);
        total += count;
        if (emptiedPipe(count)) {
            break;
        }
    }
    return total;
}

auto relayTo(ProcInfo* child, bool* headerWritten) {
    return [child, headerWritten](size_t count) { writeRelayed(child, readBuffer, count, headerWritten); };
}

ReadOutcome relayChunk(ProcInfo* child, bool* headerWritten, Gathering* gather, size_t* count) {
    ReadOutcome outcome = readChunk(&child->errPipe, relayTo(child, headerWritten), count);
    gather->readSince += *count;
    return outcome;
}

size_t drainErrorPipe(ProcInfo* child, bool* headerWritten) {
    return drainPipe(&child->errPipe, relayTo(child, headerWritten));
}

// The status channel is scanned; the other children's standard output is
// read only so that they never block on a full pipe.
void drainStandardOutput(ProcInfo* child) {
    if (carriesStatus(child)) {
        drainPipe(&child->outPipe,
                  [&](size_t count) { scanStatusChunk(child, readBuffer, static_cast<int>(count)); });
    } else {
        drainPipe(&child->outPipe, [](size_t) {});
    }
}

// Whether the child's next bytes follow within the given time while nothing
// else waits for the pass: no other child has error output, the status
// channel is quiet, no child changed state, no signal arrived.
bool writesOn(const ProcInfo* child, int withinMs) {
    pollfd watched[1 + 2 * tableSize];
    int count = 0;
    watched[count++] = pollfd{child->errPipe, POLLIN, 0};
    watched[count++] = pollfd{wakePipe[0], POLLIN, 0};
    for (int i = 0; i < processes; ++i) {
        const ProcInfo* other = &procList[i];
        if (!holdsChild(other)) {
            continue;
        }
        if (other != child && other->errPipe >= 0) {
            watched[count++] = pollfd{other->errPipe, POLLIN, 0};
        }
        if (carriesStatus(other) && other->outPipe >= 0) {
            watched[count++] = pollfd{other->outPipe, POLLIN, 0};
        }
    }
    if (poll(watched, static_cast<nfds_t>(count), withinMs) <= 0) {
        return false;
    }
    for (int k = 1; k < count; ++k) {
        if (watched[k].revents != 0) {
            return false;
        }
    }
    return (watched[0].revents & POLLIN) != 0;
}

// The pace of a child's writes after a read that emptied its pipe: what was
// read since the pipe was last empty came in over the time since then.
Pace paceSinceEmptied(Gathering* gather, size_t capacity) {
    int64_t now = monotonicNs();
    int64_t span = now - gather->emptiedNs;
    int64_t quarter = static_cast<int64_t>(capacity / 4);
    int64_t written = static_cast<int64_t>(gather->readSince);
    gather->readSince = 0;
    gather->emptiedNs = now;
    if (written == 0 || span <= 0) {
        return Pace::unknown;
    }
    // Written over span, a pause would take in written * pause / span.
    if (written > quarter || written * (gatherPauseNs / 1000) > quarter * (span / 1000)) {
        return Pace::fast;
    }
    return Pace::slow;
}

// A child that writes without pause holds the pass at its entry, as long as
// nothing else needs the pass and the console keeps up with it: a slower
// console is given the time until the next pass, while the child's pipe holds
// what it writes. Between its reads a slow child's writes gather (a signal
// ends the pause early); a fast child is waited for a little longer.
void relayErrorOutput(ProcInfo* child, bool* headerWritten) {
    if (child->errPipe < 0) {
        return;
    }
    size_t count = 0;
    ReadOutcome outcome = readChunk(&child->errPipe, relayTo(child, headerWritten), &count);
    if (outcome != ReadOutcome::data) {
        return;
    }
    // What the first read of a pass found gathered over an unknown time: the
    // pace is known from the next emptied pipe on.
    Gathering gather{monotonicNs(), 0};
    // A read that finds the pipe empty counts as one that emptied it: a read
    // of the whole buffer may have taken the last byte of a full pipe.
    while (!terminationPending() && (outcome == ReadOutcome::data || outcome == ReadOutcome::empty)) {
        if (emptiedPipe(count)) {
            // Small pieces stay in the console writer until the drain has
            // ended: what the console shows then belongs to a drain that is
            // over, and a reply to it comes in a later pass, under a header
            // of its own.
            Pace pace = paceSinceEmptied(&gather, child->errCapacity);
            if (pace == Pace::slow) {
                sleepNanoseconds(gatherPauseNs);
            }
            int withinMs = pace == Pace::fast ? floodWritesOnWithinMs : writesOnWithinMs;
            if (terminationPending() || !consoleKeepsUp() || !writesOn(child, withinMs)) {
                break;
            }
        }
        outcome = relayChunk(child, headerWritten, &gather, &count);
    }
}

// ---------------------------------------------------------------- collecting ends

void reportEnd(const ProcInfo* child, int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        printColoured(errorColour, "Error while starting process \"%s\": File not found!", child->name);
    } else {
        printColoured(errorColour, "Process \"%s\" has died! %d\n", child->name, WEXITSTATUS(status));
    }
}

// 1 when the child is alive (running or stopped), 0 when its end was
// collected now, -1 when the wait failed.
int collectChild(ProcInfo* child, int index, bool* headerWritten) {
    int status = 0;
    pid_t result = pollChild(child->pid, &status);
    if (result < 0) {
        printColoured(errorColour, "WaitPid failed for %d with %d, errno=%d\n", index, static_cast<int>(result),
                      errno);
        return -1;
    }
    if (result > 0 && WIFSTOPPED(status)) {
        child->stopped = true;
    }
    if (result == 0 || WIFSTOPPED(status)) {
        return 1;
    }
    child->exited = true;
    // What the child wrote just before it ended is still in its pipes.
    drainErrorPipe(child, headerWritten);
    if (*headerWritten) {
        flushRelayEscaper(&child->escaper, consoleRelaySink, sourceOf(child));
    }
    drainStandardOutput(child);
    reportEnd(child, status);
    return 0;
}

// One pass over the table; the number of children alive, or -1 on a failed wait.
int supervisionPass() {
    childStateChanged = 0;
    int alive = 0;
    for (int i = 0; i < processes; ++i) {
        ProcInfo* child = &procList[i];
        // A record whose spawn failed has no child to supervise.
        if (!holdsChild(child)) {
            continue;
        }
        bool headerWritten = false;
        relayErrorOutput(child, &headerWritten);
        drainStandardOutput(child);
        int state = collectChild(child, i, &headerWritten);
        if (state < 0) {
            return -1;
        }
        alive += state;
    }
    return alive;
}

// ---------------------------------------------------------------- waiting between passes

enum class Watch { wake, console, error, output, status };

struct WatchList {
    pollfd descriptors[2 + 2 * tableSize];
    ProcInfo* child[2 + 2 * tableSize];
    Watch kind[2 + 2 * tableSize];
    int count;
};

void addWatch(WatchList* list, int descriptor, ProcInfo* child, Watch kind) {
    short events = kind == Watch::console ? POLLOUT : POLLIN;
    list->descriptors[list->count] = pollfd{descriptor, events, 0};
    list->child[list->count] = child;
    list->kind[list->count] = kind;
    ++list->count;
}

// Before the pass is due only a signal or output that nobody shows
// (the database's and the web server's standard output) is taken; once it is
// due, anything wakes the loop.
WatchList watchedDescriptors(bool passDue) {
    WatchList list{};
    addWatch(&list, wakePipe[0], nullptr, Watch::wake);
    // Output that the console has not taken yet goes out as soon as it can.
    int console = consolePollDescriptor();
    if (console >= 0) {
        addWatch(&list, console, nullptr, Watch::console);
    }
    for (int i = 0; i < processes; ++i) {
        ProcInfo* child = &procList[i];
        if (child->exited) {
            continue;
        }
        if (child->errPipe >= 0 && passDue) {
            addWatch(&list, child->errPipe, child, Watch::error);
        }
        if (child->outPipe >= 0 && (passDue || !carriesStatus(child))) {
            addWatch(&list, child->outPipe, child, carriesStatus(child) ? Watch::status : Watch::output);
        }
    }
    return list;
}

// Returns true when the events call for a pass.
bool handleWatchEvents(const WatchList& list) {
    bool passNeeded = false;
    for (int k = 0; k < list.count; ++k) {
        if (list.descriptors[k].revents == 0) {
            continue;
        }
        if (list.kind[k] == Watch::wake) {
            drainWakePipe();
            passNeeded = passNeeded || childStateChanged || terminationPending();
        } else if (list.kind[k] == Watch::console) {
            flushConsole();
            passNeeded = passNeeded || terminationPending();
        } else if (list.kind[k] == Watch::output) {
            drainPipe(&list.child[k]->outPipe, [](size_t) {});
        } else {
            passNeeded = true;
        }
    }
    return passNeeded;
}

// How long the wait may sleep: until the pass is due (or without limit once
// it is), and in short steps while the database's SIGTERM is held back.
int sleepLimitMs(bool passDue, int64_t due) {
    int limit = passDue ? -1 : remainingMs(due);
    int held = serviceHeldTermination();
    if (held >= 0 && (limit < 0 || held < limit)) {
        limit = held;
    }
    return limit;
}

// Sleeps until the next pass is due (250 ms after the last one) and then,
// when nothing has happened, until something does: a pipe has data, a child
// changes state or a signal arrives. At rest the launcher does not wake.
// While the children end, each end is collected at once.
void waitForNextPass() {
    int64_t due = monotonicMs() + passIntervalMs;
    for (;;) {
        flushConsole();
        if (terminationPending()) {
            return;
        }
        bool passDue = remainingMs(due) == 0 || hasExited;
        if (passDue && childStateChanged) {
            return;
        }
        WatchList list = watchedDescriptors(passDue);
        int ready = poll(list.descriptors, static_cast<nfds_t>(list.count), sleepLimitMs(passDue, due));
        if (ready > 0 && handleWatchEvents(list) && passDue) {
            return;
        }
    }
}

} // namespace

void readInput(const char* rootDir) {
    (void)rootDir;
    while (processes > 0) {
        int alive = supervisionPass();
        if (alive < 0) {
            return;
        }
        handleTerminationRequest();
        if (alive == 0) {
            break;
        }
        waitForNextPass();
        handleTerminationRequest();
    }
    printColoured(errorColour, "All processes terminated.\n");
}
