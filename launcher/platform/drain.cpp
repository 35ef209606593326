// The drain: how a pass reads a child's pipes and hands what they hold to
// the console (the relay) or to the status channel, paced so that a child
// that writes slowly wakes the launcher seldom and one that writes without
// pause keeps its pass while the console keeps up.

#include "drain.h"

#include <poll.h>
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
#include "relay.h"
#include "run_phase.h"
#include "service_link.h"
#include "signals.h"
#include "status_channel.h"
#include "tick_watch.h"

namespace {

// A child whose next write follows within this time writes "without pause":
// its drain goes on under the same header instead of ending the moment a
// fast reader has caught up with it.
constexpr int writesOnWithinMs = 1;
// A child that writes faster than its pipe could take in over a gathering
// pause fills the pipe in a moment once its drain has ended, and then waits
// for the next pass. When such a child falls silent for a moment (another
// process had its processor), its drain waits this long for it instead.
constexpr int floodWritesOnWithinMs = 10;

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
void scanStatusChunk(ProcInfo* child, const unsigned char* chunk, int length) {
    if (scanStatusBytes(&child->status, chunk, length, takeTick, nullptr)) {
        takeRunEvent(RunEvent::restartAsked);
    }
}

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

// One read, handed to the consumer; count tells how many bytes it read (0
// when the pipe was empty, at its end or the read failed). At end of file the
// read end is closed.
template <typename Consumer>
ReadOutcome readChunk(int* descriptor, const ReadBuffer& buffer, Consumer consume, size_t* count) {
    ssize_t bytes = 0;
    ReadOutcome outcome = readSome(*descriptor, buffer, &bytes);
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
// consumer; returns the number of bytes read. A termination request cuts a
// flood short.
template <typename Consumer> size_t drainPipe(int* descriptor, const ReadBuffer& buffer, Consumer consume) {
    size_t total = 0;
    while (*descriptor >= 0 && !requestPending()) {
        size_t count = 0;
        readChunk(descriptor, buffer, consume, &count);
        total += count;
        if (emptiedPipe(count, buffer)) {
            break;
        }
    }
    return total;
}

auto relayTo(ProcInfo* child, const ReadBuffer& buffer, bool* headerWritten) {
    return [child, &buffer, headerWritten](size_t count) {
        writeRelayed(child, buffer.bytes, count, headerWritten);
    };
}

ReadOutcome relayChunk(ProcInfo* child, const ReadBuffer& buffer, bool* headerWritten, Gathering* gather,
                       size_t* count) {
    ReadOutcome outcome = readChunk(&child->errPipe, buffer, relayTo(child, buffer, headerWritten), count);
    gather->readSince += *count;
    return outcome;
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
} // namespace

void relayErrorOutput(ProcInfo* child, const ReadBuffer& buffer, bool* headerWritten) {
    if (child->errPipe < 0) {
        return;
    }
    size_t count = 0;
    ReadOutcome outcome = readChunk(&child->errPipe, buffer, relayTo(child, buffer, headerWritten), &count);
    if (outcome != ReadOutcome::data) {
        return;
    }
    // What the first read of a pass found gathered over an unknown time: the
    // pace is known from the next emptied pipe on.
    Gathering gather{monotonicNs(), 0};
    // A read that finds the pipe empty counts as one that emptied it: a read
    // of the whole buffer may have taken the last byte of a full pipe.
    while (!requestPending() && (outcome == ReadOutcome::data || outcome == ReadOutcome::empty)) {
        if (emptiedPipe(count, buffer)) {
            // Small pieces stay in the console writer until the drain has
            // ended: what the console shows then belongs to a drain that is
            // over, and a reply to it comes in a later pass, under a header
            // of its own.
            Pace pace = paceSinceEmptied(&gather, child->errCapacity);
            if (pace == Pace::slow) {
                sleepBriefly(gatherPauseNs);
            }
            int withinMs = pace == Pace::fast ? floodWritesOnWithinMs : writesOnWithinMs;
            if (requestPending() || !consoleKeepsUp() || !writesOn(child, withinMs)) {
                break;
            }
        }
        outcome = relayChunk(child, buffer, headerWritten, &gather, &count);
    }
}

size_t drainErrorPipe(ProcInfo* child, const ReadBuffer& buffer, bool* headerWritten) {
    return drainPipe(&child->errPipe, buffer, relayTo(child, buffer, headerWritten));
}

void drainStandardOutput(ProcInfo* child, const ReadBuffer& buffer) {
    if (carriesStatus(child)) {
        drainPipe(&child->outPipe, buffer,
                  [&](size_t count) { scanStatusChunk(child, buffer.bytes, static_cast<int>(count)); });
    } else {
        drainPipe(&child->outPipe, buffer, [](size_t) {});
    }
}

void endRelay(ProcInfo* child, bool headerWritten) {
    if (headerWritten) {
        flushRelayEscaper(&child->escaper, consoleRelaySink, sourceOf(child));
    }
}
