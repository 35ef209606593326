/*
 * Keeps a run's record of crashes and restarts and carries it between images as one line of eleven
 * comma-separated decimal numbers. A crash updates the record and yields a decision: give up, or
 * restart after a delay that doubles within a window of crashes. The written line is taken back
 * only if its layout, bounds, pid and times all hold; otherwise the run begins with a fresh
 * record. Callers pass in the time and the pid, so nothing here reads a clock.
 */
#include "run_history.h"

#include <cinttypes>
#include <cstdio>

namespace {

// The first field names the layout, so that an image of another version
// takes a text it does not know for garbage and begins afresh.
constexpr uint64_t layoutVersion = 1;
constexpr int fieldCount = 11;

// Bounds for what a text may carry; beyond them it is not one of ours.
constexpr uint64_t crashLimit = 1000;
constexpr uint64_t delayLimitMs = 60 * 60 * 1000;
// The largest int64_t, so that a parsed time can be cast to the signed field without changing its
// value.
constexpr uint64_t timeLimit = 9223372036854775807ull;
// The largest uint32_t: it bounds the parsed counters and is also where noteRestart stops
// counting.
constexpr uint64_t countLimit = 4294967295ull;
// A cause numbered above this makes the whole text invalid, so a new cause needs this bound raised
// with it.
constexpr uint64_t causeLimit = 2;
constexpr uint64_t pidLimit = 2147483647;

// A delay carried over in a text is bounded only by delayLimitMs and may lie outside the limits in
// force now.
int clampDelay(int delay, const CrashLimits& limits) {
    if (delay < limits.firstDelayMs) {
        return limits.firstDelayMs;
    }
    return delay > limits.maxDelayMs ? limits.maxDelayMs : delay;
}

// Compares with half the maximum before doubling, so the product cannot overflow: with a maximum
// of 60000, a delay of 40000 gives 60000 and one of 20000 gives 40000.
int doubledDelay(int delay, const CrashLimits& limits) {
    return delay > limits.maxDelayMs / 2 ? limits.maxDelayMs : delay * 2;
}

// The quiet time counts from the last crash, not from the window's start, so crashes that keep
// coming stay in one window however long it grows.
bool beginsNewWindow(const RunHistory* history, int64_t nowMs, const CrashLimits& limits) {
    return history->crashesInWindow == 0 || nowMs - history->lastCrashMs >= limits.quietResetMs;
}

// One field: digits only, at least one, at most limit; the position moves
// past the field and its separator (',' or the end).
bool parseField(const char** position, uint64_t limit, uint64_t* value) {
    const char* cursor = *position;
    uint64_t result = 0;
    int digits = 0;
    while (*cursor >= '0' && *cursor <= '9') {
        uint64_t digit = static_cast<uint64_t>(*cursor - '0');
        // Tests the bound before multiplying, so result never wraps. With a limit of 1000, "1001"
        // fails at its last digit: 100 > (1000 - 1) / 10 = 99. The digit is compared first because
        // limit - digit would wrap below zero.
        if (digit > limit || result > (limit - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
        ++digits;
        ++cursor;
    }
    if (digits == 0 || (*cursor != ',' && *cursor != '\0')) {
        return false;
    }
    *position = *cursor == ',' ? cursor + 1 : cursor;
    *value = result;
    return true;
}

bool parseFields(const char* text, uint64_t (&fields)[fieldCount]) {
    // In the order in which formatRunHistory prints the fields; the two and the indices in
    // parseRunHistory must change together.
    constexpr uint64_t limits[fieldCount] = {layoutVersion, pidLimit,   crashLimit, timeLimit, timeLimit, delayLimitMs,
                                             countLimit,    countLimit, causeLimit, timeLimit, timeLimit};
    const char* position = text;
    for (int index = 0; index < fieldCount; ++index) {
        if (*position == '\0' || !parseField(&position, limits[index], &fields[index])) {
            return false;
        }
        // Only the last field may end the text.
        if ((*position == '\0') != (index == fieldCount - 1)) {
            return false;
        }
    }
    // A comma after the last field also leaves the position at the end of the text, and only the
    // character before it tells the two apart.
    return position[-1] != ',' && fields[0] == layoutVersion;
}

// The times must be of a run that began before now, its crashes in order.
bool fitsTheClock(const RunHistory* history, int64_t nowMs) {
    if (history->runStartMs > nowMs) {
        return false;
    }
    // Without crashes both crash times must be zero, as a fresh record has them.
    if (history->crashesInWindow == 0) {
        return history->windowStartMs == 0 && history->lastCrashMs == 0;
    }
    return history->runStartMs <= history->windowStartMs && history->windowStartMs <= history->lastCrashMs &&
           history->lastCrashMs <= nowMs;
}

} // namespace

RunHistory freshRunHistory(int64_t nowMs, int64_t nowWallSeconds, int32_t launcherPid) {
    RunHistory history{};
    history.launcherPid = launcherPid;
    history.crashesInWindow = 0;
    history.windowStartMs = 0;
    history.lastCrashMs = 0;
    history.nextDelayMs = defaultCrashLimits.firstDelayMs;
    history.requestedRestarts = 0;
    history.crashRestarts = 0;
    history.lastRestart = RestartCause::none;
    history.runStartMs = nowMs;
    history.runStartWallSeconds = nowWallSeconds;
    return history;
}

// With a first delay of 1000, a maximum of 8000 and giveUpAt 5, crashes in one window get delays
// of 1000, 2000, 4000 and 8000, and the fifth gives up.
CrashDecision recordCrash(RunHistory* history, int64_t nowMs, const CrashLimits& limits) {
    int delay = 0;
    if (beginsNewWindow(history, nowMs, limits)) {
        history->crashesInWindow = 1;
        history->windowStartMs = nowMs;
        delay = limits.firstDelayMs;
    } else {
        ++history->crashesInWindow;
        delay = clampDelay(history->nextDelayMs, limits);
    }
    // Set only after beginsNewWindow has compared the previous crash with now.
    history->lastCrashMs = nowMs;
    if (history->crashesInWindow >= limits.giveUpAt) {
        return CrashDecision{true, 0};
    }
    history->nextDelayMs = doubledDelay(delay, limits);
    return CrashDecision{false, delay};
}

// A full counter stays at its maximum instead of wrapping to zero; the cause is recorded even when
// nothing is counted.
void noteRestart(RunHistory* history, RestartCause cause) {
    if (cause == RestartCause::requested && history->requestedRestarts < countLimit) {
        ++history->requestedRestarts;
    } else if (cause == RestartCause::crash && history->crashRestarts < countLimit) {
        ++history->crashRestarts;
    }
    history->lastRestart = cause;
}

int64_t runUptimeMs(const RunHistory* history, int64_t nowMs) {
    int64_t uptime = nowMs - history->runStartMs;
    return uptime > 0 ? uptime : 0;
}

// Returns the length the whole text needs, as snprintf does: runHistoryTextSize or more means it
// was cut short.
int formatRunHistory(const RunHistory* history, char (&text)[runHistoryTextSize]) {
    int length = snprintf(text, sizeof text,
                          "%" PRIu64 ",%" PRId32 ",%d,%" PRId64 ",%" PRId64 ",%d,%" PRIu32 ",%" PRIu32 ",%d,%" PRId64
                          ",%" PRId64,
                          layoutVersion, history->launcherPid, history->crashesInWindow, history->windowStartMs,
                          history->lastCrashMs, history->nextDelayMs, history->requestedRestarts,
                          history->crashRestarts, static_cast<int>(history->lastRestart), history->runStartMs,
                          history->runStartWallSeconds);
    return length < 0 ? 0 : length;
}

// Fills a local record and copies it out only when every check has passed, so a refused text
// leaves the caller's record untouched.
bool parseRunHistory(const char* text, int64_t nowMs, int32_t launcherPid, RunHistory* history) {
    uint64_t fields[fieldCount] = {};
    if (text == nullptr || !parseFields(text, fields)) {
        return false;
    }
    RunHistory parsed{};
    parsed.launcherPid = static_cast<int32_t>(fields[1]);
    parsed.crashesInWindow = static_cast<int>(fields[2]);
    parsed.windowStartMs = static_cast<int64_t>(fields[3]);
    parsed.lastCrashMs = static_cast<int64_t>(fields[4]);
    parsed.nextDelayMs = static_cast<int>(fields[5]);
    parsed.requestedRestarts = static_cast<uint32_t>(fields[6]);
    parsed.crashRestarts = static_cast<uint32_t>(fields[7]);
    parsed.lastRestart = static_cast<RestartCause>(fields[8]);
    parsed.runStartMs = static_cast<int64_t>(fields[9]);
    parsed.runStartWallSeconds = static_cast<int64_t>(fields[10]);
    // An execution keeps the process's pid, so a text with another pid was written by a different
    // process.
    if (parsed.launcherPid != launcherPid || !fitsTheClock(&parsed, nowMs)) {
        return false;
    }
    *history = parsed;
    return true;
}

RunHistory restoreRunHistory(const char* text, int64_t nowMs, int64_t nowWallSeconds, int32_t launcherPid) {
    RunHistory history = freshRunHistory(nowMs, nowWallSeconds, launcherPid);
    // The result can be ignored: on failure the fresh record stands.
    parseRunHistory(text, nowMs, launcherPid, &history);
    return history;
}
