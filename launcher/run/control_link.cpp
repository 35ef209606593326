// The control endpoint as the run uses it: a wait source of the main flow
// whose status comes from the process table and the phase, whose stop is the
// same request as SIGTERM and whose restart the same event as the event
// system's, and which tells a waiting stop client each end as it is collected.

#include "control_link.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "proc_stat.h"
#include "clock.h"
#include "console.h"
#include "control_endpoint.h"
#include "control_protocol.h"
#include "platform.h"
#include "process_table.h"
#include "run.h"
#include "run_history.h"
#include "run_phase.h"
#include "wait_sources.h"

namespace {

struct Link {
    bool open;
    int webPort;
    // The waiting stop clients have been told that the stop is forced.
    bool forcedTold;
};

Link linked{};

// ---------------------------------------------------------------- the snapshot

RunPhase snapshotPhase() {
    switch (runPhase()) {
    case Phase::starting:
        return RunPhase::starting;
    case Phase::running:
        return RunPhase::running;
    case Phase::restarting:
        return RunPhase::restarting;
    case Phase::stopping:
    case Phase::forcing:
        return RunPhase::stopping;
    default:
        // The one phase besides these is the crash policy's wait before its
        // restart; should another come, what the children go through says
        // the most.
        if (stopUnderWay()) {
            return RunPhase::stopping;
        }
        return childrenEnding() ? RunPhase::restarting : RunPhase::waitingAfterCrash;
    }
}

struct ProcessStart {
    bool known;
    char state;
    int64_t uptimeMs;
};

// The kernel's record of the child: its state letter and its start in clock
// ticks since boot, which the boot-time clock measures against.
ProcessStart processStart(pid_t pid) {
    ProcessStart start{false, '?', 0};
    char text[1024];
    const char* afterName = readProcessStat(pid, text, sizeof text);
    unsigned long long startTicks = 0;
    // Fields 3 (state) to 22 (starttime).
    if (afterName == nullptr ||
        std::sscanf(afterName, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &start.state, &startTicks) != 2) {
        return start;
    }
    timespec now{};
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
        return start;
    }
    int64_t nowMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    int64_t startMs = static_cast<int64_t>(startTicks) * 1000 / ticksPerSecond;
    start.known = true;
    start.uptimeMs = nowMs > startMs ? nowMs - startMs : 0;
    return start;
}

ChildSnapshot childSnapshot(const Child& child) {
    ChildSnapshot shot{child.name, ChildState::notStarted, child.pid, 0, false, 0};
    if (child.endStatus >= 0) {
        shot.hasEnded = true;
        shot.lastEndStatus = child.endStatus;
    }
    if (child.pid <= 0) {
        return shot;
    }
    if (child.exited) {
        shot.state = ChildState::ended;
        return shot;
    }
    ProcessStart start = processStart(child.pid);
    shot.state = start.known && (start.state == 'T' || start.state == 't') ? ChildState::stopped : ChildState::running;
    shot.uptimeMs = start.uptimeMs;
    return shot;
}

// Before the crash policy has taken over the history (the endpoint opens
// first thing), the run is as old as this image.
void fillSnapshot(RunSnapshot* snapshot, void*) {
    int64_t nowMs = monotonicMs();
    const Run& run = *currentRun();
    snapshot->launcherPid = getpid();
    snapshot->phase = snapshotPhase();
    snapshot->uptimeMs = nowMs - run.imageStartMs;
    if (run.history.runStartMs != 0) {
        snapshot->uptimeMs = runUptimeMs(&run.history, nowMs);
        snapshot->requestedRestarts = run.history.requestedRestarts;
        snapshot->crashRestarts = run.history.crashRestarts;
    }
    snapshot->webPort = linked.webPort;
    if (linked.webPort > 0) {
        std::snprintf(snapshot->url, sizeof snapshot->url, "http://localhost:%d/", linked.webPort);
    }
    snapshot->ticksKnown = run.tick.known;
    snapshot->tickAverageMs = run.tick.averageMs;
    snapshot->tickRecentMs = run.tick.recentMs;
    snapshot->lastTickAgoMs = run.tick.known ? nowMs - run.tick.lastMs : 0;
    snapshot->childCount = processes < roleCount ? processes : roleCount;
    for (int i = 0; i < snapshot->childCount; ++i) {
        snapshot->children[i] = childSnapshot(procList[i]);
    }
}

// ---------------------------------------------------------------- a waiting stop's lines

// Each end the supervision has collected since the last look, once.
void tellEnds() {
    for (int i = 0; i < processes && i < tableSize; ++i) {
        Child& child = procList[i];
        if (child.endTold || !child.exited || child.pid <= 0) {
            continue;
        }
        child.endTold = true;
        char line[160];
        if (child.endStatus >= 0) {
            describeChildEnd(child.name, child.pid, child.endStatus, line, sizeof line);
        } else {
            std::snprintf(line, sizeof line, "%s (pid %d) ended", child.name, static_cast<int>(child.pid));
        }
        controlProgress(line);
    }
}

// Once the stop is forced, before the ends that follow from it.
void tellForced() {
    if (!linked.forcedTold && runPhase() == Phase::forcing) {
        linked.forcedTold = true;
        controlProgress(progressForced);
    }
}

void tellProgress() {
    tellForced();
    tellEnds();
}

void tellWaitingFor() {
    for (int i = 0; i < processes; ++i) {
        if (holdsChild(&procList[i])) {
            char line[160];
            describeWaitingFor(procList[i].name, procList[i].pid, line, sizeof line);
            controlProgress(line);
        }
    }
}

// ---------------------------------------------------------------- requests

void showOutsideRequest(const ControlRequest& request, const char* tail) {
    char line[160];
    describeOutsideRequest(request.action, request.uid, request.pid, line, sizeof line);
    printColoured(statusColour, "%s%s\n", line, tail);
}

// The run's stop request, taken by the wait that runs now with SIGTERM's: a
// first one stops, a later one joins the stop under way and its client
// follows it to the end as the first one does. Only a stop asked as forced
// forces it.
void carryOutStop(const ControlRequest& request) {
    showOutsideRequest(request, "");
    Run* run = currentRun();
    run->stopAsked = true;
    run->forceAsked = run->forceAsked || request.action == ControlAction::forcedStop;
    controlAnswer(request, true, nullptr);
    // One that joins a stop forced already hears so too.
    if (linked.forcedTold) {
        controlProgressTo(request, progressForced);
    }
    tellWaitingFor();
}

const char* restartRefusal() {
    if (stopUnderWay()) {
        return "zarvo is stopping";
    }
    if (childrenEnding()) {
        return "a restart is under way already";
    }
    return "zarvo is starting; a restart can be asked once it runs";
}

// The event system's restart event; whether it restarts is the phase table's
// decision, and the console says who asked.
// A restart asked while the children end already is refused without a word
// on the console: only the event system's own request is said again then.
void carryOutRestart(const ControlRequest& request) {
    if (childrenEnding()) {
        controlAnswer(request, false, restartRefusal());
        return;
    }
    char line[192];
    describeOutsideRequest(request.action, request.uid, request.pid, line, sizeof line);
    announceNextRestartAs(line);
    takeRunEvent(RunEvent::restartAsked);
    announceNextRestartAs(nullptr);
    bool accepted = runPhase() == Phase::restarting;
    controlAnswer(request, accepted, accepted ? nullptr : restartRefusal());
}

// A request whose client no longer waits (it gave up while the launcher was
// stopped, say) is not carried out: nobody would hear of it, and a stop or a
// restart that comes long after it was asked is a surprise.
void dropRequest(const ControlRequest& request) {
    char line[192];
    describeOutsideRequest(request.action, request.uid, request.pid, line, sizeof line);
    printColoured(errorColour, "%s dropped: the command no longer waits for it\n", line);
    controlAnswer(request, false, "dropped");
}

void serviceLink(const pollfd*, int, int64_t nowMs) {
    tellProgress();
    for (;;) {
        ControlRequest request = controlService(nowMs, fillSnapshot, nullptr);
        if (request.action != ControlAction::none && !controlClientWaits(request)) {
            dropRequest(request);
        } else if (request.action == ControlAction::stop || request.action == ControlAction::forcedStop) {
            carryOutStop(request);
        } else if (request.action == ControlAction::restart) {
            carryOutRestart(request);
        } else {
            return;
        }
    }
}

constexpr WaitSource linkSource{controlPollDescriptors, controlTimeoutMs, serviceLink};

} // namespace

// The last ends are told, nobody can connect any more, and a waiting stop
// client's connection ends with the process.
void closeControlLink() {
    if (linked.open) {
        tellProgress();
        controlCloseEndpoint();
        linked.open = false;
    }
}

void openControlLink(const char* root, bool reportFailure) {
    if (linked.open) {
        return;
    }
    linked = Link{};
    currentRun()->imageStartMs = monotonicMs();
    controlReportOpenFailures(reportFailure);
    if (!controlOpen(root)) {
        return;
    }
    linked.open = true;
    addWaitSource(&linkSource);
}

void useControlWebPort(int webPort) {
    linked.webPort = webPort;
}

void noteControlTick(uint32_t average, uint32_t recent) {
    TickRecord& tick = currentRun()->tick;
    tick.known = true;
    tick.averageMs = average;
    tick.recentMs = recent;
    tick.lastMs = monotonicMs();
}
