// The readiness protocol and the log file, wired into the run: the calls at
// the run's transitions, and the wait sources through which the held status
// goes out and the log's warnings reach the console.

#include "service_link.h"

#include <poll.h>

#include <cstdlib>

#include "clock.h"
#include "console.h"
#include "console_writer.h"
#include "log_file.h"
#include "notify.h"
#include "options.h"
#include "platform.h"
#include "wait_sources.h"

namespace {

// A flood's worth of output fits before the log loses any: as much as the
// console itself keeps for a stalled reader. The memory is taken only while
// the disk lags behind.
constexpr size_t logQueueBytes = 4 * 1024 * 1024;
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

void flushLogAtExit() {
    flushLogFile(logFlushLimitMs);
}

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
    logOptions.queueBytes = logQueueBytes;
    char message[logFileMessageSize];
    if (openLogFile(root, options.logFile, &logOptions, message, sizeof message) != 0) {
        printColoured(errorColour, "%s", message);
        return;
    }
    addWaitSource(&logSource);
    std::atexit(flushLogAtExit);
}

void openNotify() {
    if (notifyOpen()) {
        addWaitSource(&notifySource);
    }
    showNotifyFailure();
}

} // namespace

void startServiceLinks(const char* root) {
    consoleLeaveOutTitles(launcherOptions()->noTitle);
    openLog(root);
    openNotify();
}

void serviceReady(int32_t) {
    notifyReady();
    showNotifyFailure();
}

void serviceStatus(const char* text) {
    notifyStatus(text, monotonicMs());
    showNotifyFailure();
}

void serviceRunChanged(Phase from, Phase to) {
    if (to == Phase::restarting && from != Phase::restarting) {
        notifyReloading();
    } else if (to == Phase::stopping && from != Phase::stopping) {
        notifyStopping();
    } else {
        return;
    }
    showNotifyFailure();
}

void flushServiceLog() {
    flushLogFile(logFlushLimitMs);
}
