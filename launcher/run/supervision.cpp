// Supervision: the passes that relay the children's error output, read the
// status channel, collect the children's ends, and the waits between them.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "children.h"
#include "clock.h"
#include "console.h"
#include "console_writer.h"
#include "crash_policy.h"
#include "drain.h"
#include "platform.h"
#include "process_table.h"
#include "run_phase.h"
#include "signals.h"
#include "termination.h"
#include "wait_sources.h"

namespace {

constexpr int passIntervalMs = 250;

// Reads of this size still keep the bytes in the processor's cache from the
// pipe to the console, and take a flood in few of them: a child that writes
// into a full pipe is woken by every read that makes room, and on a shared
// core each read costs it and the launcher a switch (against reads of
// 128 KiB, a quarter of the switches and about 5% less of the launcher's CPU
// for 4 KiB writes relayed to a file). A pipe that holds more is emptied in
// several reads; while output waits for the console, reads are smaller (see
// the drain).
alignas(4096) unsigned char readBytes[512 * 1024];
const ReadBuffer readBuffer{readBytes, sizeof readBytes};

// ---------------------------------------------------------------- collecting ends

void reportEnd(const Child* child, int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        printColoured(errorColour, "Error while starting process \"%s\": File not found!", child->name);
    } else {
        printColoured(errorColour, "Process \"%s\" has died! %d\n", child->name, WEXITSTATUS(status));
    }
}

// The run goes on with the others instead of ending as if all were done.
void reportFailedWait(const Child* child, int error) {
    printColoured(errorColour, "Waiting for \"%s\" (pid %d) failed: %s (%d)\n", child->name,
                  static_cast<int>(child->pid), std::strerror(error), error);
}

// 1 when the child is alive (running or stopped), 0 when its end was
// collected now or cannot be.
int collectChild(Child* child) {
    int status = 0;
    ChildChange change = collectChange(child, &status);
    if (change == ChildChange::waitFailed) {
        reportFailedWait(child, errno);
        return 0;
    }
    if (change != ChildChange::ended) {
        return 1;
    }
    // What the child wrote just before it ended is still in its pipes.
    drainEndedErrorPipe(child, readBuffer);
    drainStandardOutput(child, readBuffer);
    reportEnd(child, status);
    takeRunEvent(noteChildEnded(currentRun(), child, status));
    return 0;
}

// One pass over the table; the number of children alive.
int supervisionPass() {
    childStateChanged = 0;
    int alive = 0;
    for (int i = 0; i < processes; ++i) {
        Child* child = &procList[i];
        // A record whose spawn failed has no child to supervise.
        if (!holdsChild(child)) {
            continue;
        }
        relayErrorOutput(child, readBuffer);
        drainStandardOutput(child, readBuffer);
        alive += collectChild(child);
    }
    return alive;
}

// ---------------------------------------------------------------- waiting between passes

enum class Watch { wake, console, error, output, status };

constexpr int ownWatchLimit = 2 + 2 * tableSize;

// The loop's own descriptors first, then those of the wait sources (the
// control endpoint, the log's warnings, ...), which act on their own.
struct WatchList {
    pollfd descriptors[ownWatchLimit + waitSourceDescriptorLimit];
    Child* child[ownWatchLimit];
    Watch kind[ownWatchLimit];
    int count;
    int sourcesFrom;
};

void addWatch(WatchList* list, int descriptor, Child* child, Watch kind) {
    short events = kind == Watch::console ? POLLOUT : POLLIN;
    list->descriptors[list->count] = pollfd{descriptor, events, 0};
    list->child[list->count] = child;
    list->kind[list->count] = kind;
    ++list->count;
}

// Whether the loop watches the child's error pipe now. Its output is relayed
// as it arrives, unless the console holds the children back; a console that
// has stalled drops what does not fit, and the children write on.
bool watchesErrorPipe(const Child* child, ConsoleFlow flow, int64_t nowNs) {
    return flow != ConsoleFlow::holding && relayWatchesErrorPipe(child, nowNs);
}

// Before the pass is due a signal, error output and output that nobody shows
// (the database's and the web server's standard output) are taken; once it
// is due, anything wakes the loop.
WatchList watchedDescriptors(bool passDue) {
    WatchList list{};
    addWatch(&list, wakePipe[0], nullptr, Watch::wake);
    // Output that the console has not taken yet goes out as soon as it can.
    int console = consolePollDescriptor();
    if (console >= 0) {
        addWatch(&list, console, nullptr, Watch::console);
    }
    ConsoleFlow flow = consoleFlow();
    int64_t nowNs = monotonicNs();
    for (int i = 0; i < processes; ++i) {
        Child* child = &procList[i];
        if (child->exited) {
            continue;
        }
        if (watchesErrorPipe(child, flow, nowNs)) {
            addWatch(&list, child->errPipe, child, Watch::error);
        }
        if (child->outPipe >= 0 && (passDue || !carriesStatus(child))) {
            addWatch(&list, child->outPipe, child, carriesStatus(child) ? Watch::status : Watch::output);
        }
    }
    list.sourcesFrom = list.count;
    list.count += collectWaitDescriptors(list.descriptors + list.count, waitSourceDescriptorLimit);
    return list;
}

// The child whose error output is relayed first when several have some: the
// one after the child served first last time. While the console holds the
// children back, the first one served may fill what the console takes; the
// turn goes round, so that a flood never keeps another child's line waiting
// for more than one turn.
int firstTurn = 0;

void relayInTurn(const WatchList& list) {
    int ready[tableSize];
    int count = 0;
    for (int k = 0; k < list.sourcesFrom; ++k) {
        if (list.kind[k] == Watch::error && list.descriptors[k].revents != 0 && count < tableSize) {
            ready[count++] = k;
        }
    }
    if (count == 0) {
        return;
    }
    int start = 0;
    while (start < count && list.child[ready[start]] - procList < firstTurn) {
        ++start;
    }
    for (int n = 0; n < count; ++n) {
        relayErrorOutput(list.child[ready[(start + n) % count]], readBuffer);
    }
    firstTurn = static_cast<int>(list.child[ready[start % count]] - procList) + 1;
}

// Returns true when the events call for a pass. Error output that comes
// before the pass is due is relayed at once.
bool handleWatchEvents(const WatchList& list, bool passDue) {
    bool passNeeded = false;
    for (int k = 0; k < list.sourcesFrom; ++k) {
        if (list.descriptors[k].revents == 0) {
            continue;
        }
        if (list.kind[k] == Watch::wake) {
            drainWakePipe();
            passNeeded = passNeeded || childStateChanged || requestPending();
        } else if (list.kind[k] == Watch::console) {
            flushConsole();
            passNeeded = passNeeded || requestPending();
        } else if (list.kind[k] == Watch::output) {
            drainStandardOutput(list.child[k], readBuffer);
        } else if (list.kind[k] != Watch::error || passDue) {
            passNeeded = true;
        }
    }
    if (!passDue) {
        relayInTurn(list);
    }
    return passNeeded;
}

// How long the wait may sleep: until the pass is due (or without limit once
// it is), and no longer than until the next step of the children's ending,
// the console's next try, the moment a console that holds the children up
// counts as stalled, a wait source's timer, or the end of a relay's
// gathering pause (which is shorter than a millisecond at times); nullptr:
// without limit.
const timespec* sleepLimit(bool passDue, int64_t due, int endingStepMs, timespec* limit) {
    int limitMs = passDue ? -1 : remainingMs(due);
    limitMs = soonerLimitMs(limitMs, endingStepMs);
    limitMs = soonerLimitMs(limitMs, consoleRetryInMs());
    limitMs = soonerLimitMs(limitMs, consoleHoldEndsInMs());
    int64_t nowNs = monotonicNs();
    limitMs = waitSourcesLimitMs(limitMs, nowNs / 1'000'000);
    int64_t limitNs = limitMs < 0 ? -1 : static_cast<int64_t>(limitMs) * 1'000'000;
    int64_t pauseNs = relayPauseEndsInNs(nowNs);
    if (pauseNs >= 0 && (limitNs < 0 || pauseNs < limitNs)) {
        limitNs = pauseNs;
    }
    if (limitNs < 0) {
        return nullptr;
    }
    *limit = timespec{static_cast<time_t>(limitNs / 1'000'000'000), static_cast<long>(limitNs % 1'000'000'000)};
    return limit;
}

// Relays error output as it comes until the next pass is due (250 ms after
// the last one) and then, when nothing has happened, sleeps until something
// does: a pipe has data, a child changes state or a signal arrives. At rest
// the launcher does not wake. While the children end, each end is collected
// at once.
void waitForNextPass() {
    int64_t due = monotonicMs() + passIntervalMs;
    for (;;) {
        // First, so that what it says is flushed before the wait.
        int endingStepMs = childrenEnding() ? serviceEndingChildren() : -1;
        flushConsole();
        if (requestPending()) {
            return;
        }
        bool passDue = remainingMs(due) == 0 || childrenEnding();
        if (passDue && childStateChanged) {
            return;
        }
        WatchList list = watchedDescriptors(passDue);
        timespec limit{};
        int ready = ppoll(list.descriptors, static_cast<nfds_t>(list.count),
                          sleepLimit(passDue, due, endingStepMs, &limit), nullptr);
        serveWaitSources(list.descriptors + list.sourcesFrom, list.count - list.sourcesFrom, monotonicMs());
        if (ready > 0 && handleWatchEvents(list, passDue) && passDue) {
            return;
        }
        if (!passDue) {
            relayAfterGatheringPauses(readBuffer);
        }
    }
}

} // namespace

void readInput(const char* rootDir) {
    (void)rootDir;
    while (processes > 0) {
        int alive = supervisionPass();
        takeRequests();
        if (alive == 0) {
            break;
        }
        waitForNextPass();
        takeRequests();
    }
    printColoured(errorColour, "All processes terminated.\n");
}
