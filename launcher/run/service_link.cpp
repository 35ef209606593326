// The readiness protocol and the log file, wired into the run: the calls at
// the run's transitions, and the wait sources through which the held status
// goes out and the log's warnings reach the console.

#include "service_link.h"

#include <poll.h>

#include <cstdio>

#include "clock.h"
#include "console.h"
#include "console_writer.h"
#include "log_file.h"
#include "notify.h"
#include "options.h"
#include "platform.h"
#include "run.h"
#include "run_history.h"
#include "wait_sources.h"
#include "web_ready.h"

namespace {

constexpr int logFlushLimitMs = 1000;

// A missing or refusing socket is said once; afterwards nothing is sent.
void showNotifyFailure() {
    if (const char* line = notifyFailureLine()) {
        printColoured(errorColour, "%s", line);
    }
}

int notifyTimeoutMs(int64_t nowMs) {
    return notifyDueInMs(nowMs);
}

void serviceNotify(const pollfd*, int, int64_t nowMs) {
    notifyService(nowMs);
    showNotifyFailure();
}

const WaitSource notifySource{nullptr, notifyTimeoutMs, serviceNotify};

// The log's warnings, and the end of its writer (quiet while it runs).
int logWarningDescriptors(pollfd* out, int max) {
    int warning = logFileWarningDescriptor();
    int end = logFileEndDescriptor();
    if (warning < 0 || end < 0 || max < 2) {
        return 0;
    }
    out[0] = pollfd{warning, POLLIN, 0};
    out[1] = pollfd{end, POLLIN, 0};
    return 2;
}

// Asked right before every wait sleeps: the writer takes what the pass
// handed over while the loop sleeps, with one wake-up per pass at most.
int logWakeBeforeSleep(int64_t) {
    logFileWake();
    return -1;
}

void serviceLogWarning(const pollfd* descriptors, int count, int64_t) {
    char line[logFileMessageSize];
    if (count >= 1 && descriptors[0].revents != 0 && logFileTakeWarning(line, sizeof line)) {
        printColoured(errorColour, "%s", line);
    }
    // Said once the new writer runs, so that its log has the line too.
    if (count >= 2 && descriptors[1].revents != 0 && logFileReplaceEndedWriter(line, sizeof line)) {
        printColoured(errorColour, "%s", line);
    }
}

const WaitSource logSource{logWarningDescriptors, logWakeBeforeSleep, serviceLogWarning};

// A log that cannot be opened is said on the console, and the run goes on
// without it: the game matters more than its record.
void openLog(const char* root) {
    const LauncherOptions& options = *launcherOptions();
    if (options.logFile == nullptr) {
        return;
    }
    LogFileOptions logOptions{};
    logFileDefaults(&logOptions);
    logOptions.maxBytes = options.logSizeBytes;
    logOptions.keep = options.logKeep;
    char message[logFileMessageSize];
    if (openLogFile(root, options.logFile, &logOptions, message, sizeof message) != 0) {
        printColoured(errorColour, "%s", message);
        return;
    }
    addWaitSource(&logSource);
}

bool notifying = false;

void openNotify() {
    notifying = notifyOpen();
    if (notifying) {
        addWaitSource(&notifySource);
    }
    showNotifyFailure();
}

// What the overview shows while the installation restarts: the tick times
// of the image that is going would be stale.
constexpr const char* restartingStatus = "Restarting";

// The tick times that came before READY in an image after a restart: the
// status says that the restart is under way until the image is up.
struct EarlyStatus {
    char text[128];
    bool ready;     // READY went out (or the web port was given up)
    bool portFailed; // the status says that the web port does not accept
};

EarlyStatus early{};

bool followsRestart() {
    return currentRun()->history.lastRestart != RestartCause::none;
}

// What the READY of an image after a restart carries in place of the
// restart's status: the latest tick times, or none yet. The first image has
// no status to replace.
const char* statusAtReady() {
    return followsRestart() ? early.text : nullptr;
}

// A web server that never listens does not make the installation reachable:
// the service manager is not told that it is up, so that its start timeout
// ends the start and its restart policy tries again, and units ordered after
// this one do not start against a dead port. Said on the console and in the
// status.
void webPortWatchEnded(WebPortEnd end, int32_t port) {
    early.ready = true;
    if (end == WebPortEnd::accepted) {
        notifyReady(monotonicMs(), statusAtReady());
        showNotifyFailure();
        return;
    }
    int seconds = webPortBoundMs / 1000;
    printColoured(errorColour,
                  "[WARNING] The web server does not accept connections on port %d after %d s; the service "
                  "manager is not told that the installation is up\n",
                  static_cast<int>(port), seconds);
    char status[96];
    std::snprintf(status, sizeof status, "The web server does not accept connections on port %d",
                  static_cast<int>(port));
    early.portFailed = true;
    notifyStatus(status, monotonicMs());
    showNotifyFailure();
}

} // namespace

void startServiceLinks(const char* root) {
    consoleLeaveOutTitles(launcherOptions()->noTitle);
    openLog(root);
    openNotify();
}

// Only a service manager waits for the port; without one nothing is tried.
void serviceReady(int32_t webPort) {
    if (notifying) {
        awaitWebPort(webPort, webPortWatchEnded);
    }
}

// Once a restart or a stop is under way the status says so, until the new
// image is up: a last tick of the event system that is going, or a first one
// of the new, does not take its place. Nor do ticks take the place of a web
// port that does not accept.
void serviceStatus(const char* text) {
    if (currentRun()->childrenEnding() || early.portFailed) {
        return;
    }
    if (!early.ready && followsRestart()) {
        std::snprintf(early.text, sizeof early.text, "%s", text != nullptr ? text : "");
        return;
    }
    notifyStatus(text, monotonicMs());
    showNotifyFailure();
}

void serviceRunChanged(Phase from, Phase to) {
    if (to == Phase::restarting && from != Phase::restarting) {
        abandonWebPortWatch();
        notifyReloading(monotonicMs(), restartingStatus);
    } else if (to == Phase::stopping && from != Phase::stopping) {
        abandonWebPortWatch();
        notifyStopping(monotonicMs());
    } else {
        return;
    }
    showNotifyFailure();
}

void flushServiceLog() {
    flushLogFile(logFlushLimitMs);
}
