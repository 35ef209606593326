// The texts of the control endpoint: the status in two forms, the console's
// line for a request from outside, the lines a waiting stop client gets.

#include "control_status.h"

#include <sys/wait.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>

namespace {

// Formats into a local buffer first because describeDuration writes to a plain char array and
// knows nothing of TextBuffer. Even the largest int64_t count of milliseconds, about 107 billion
// days, fits in the 48 bytes.
void appendDuration(TextBuffer* text, int64_t milliseconds) {
    char duration[48];
    describeDuration(milliseconds, duration, sizeof duration);
    appendText(text, "%s", duration);
}

// waitStatus is the raw status as waitpid gives it, not an exit code. describeChildEnd uses
// describeEnd too, so a status reply and a waiting stop client read the same words for the same
// end.
void appendEnd(TextBuffer* text, int waitStatus) {
    char end[childEndTextSize];
    describeEnd(waitStatus, end, sizeof end);
    appendText(text, "%s", end);
}

// Rounds down, so 1999 gives 1, and turns a negative span into 0, so neither form of the status
// shows a time below zero.
int64_t wholeSeconds(int64_t milliseconds) {
    return milliseconds > 0 ? milliseconds / 1000 : 0;
}

// ---------------------------------------------------------------- the status for a person

void appendChildText(TextBuffer* text, const ChildSnapshot& child) {
    appendText(text, "%s: %s", child.name, childStateText(child.state));
    if (child.state != ChildState::notStarted) {
        appendText(text, ", pid %d", static_cast<int>(child.pid));
    }
    // An ended child keeps its pid in the line but gets no uptime, since uptimeMs only has a
    // meaning while the process exists.
    if (child.state == ChildState::running || child.state == ChildState::stopped) {
        appendText(text, ", up ");
        appendDuration(text, child.uptimeMs);
    }
    // Tested apart from the state: a child that was started again is running and still shows how
    // its previous process ended.
    if (child.hasEnded) {
        appendText(text, ", last ended with ");
        appendEnd(text, child.lastEndStatus);
    }
    appendText(text, "\n");
}

void appendTicksText(TextBuffer* text, const RunSnapshot& snapshot) {
    if (!snapshot.ticksKnown) {
        appendText(text, "  ticks:    none reported yet\n");
        return;
    }
    appendText(text, "  ticks:    average %u ms, recent %u ms, last one ", snapshot.tickAverageMs,
               snapshot.tickRecentMs);
    appendDuration(text, snapshot.lastTickAgoMs);
    appendText(text, " ago\n");
}

// ---------------------------------------------------------------- the status for a script

void appendJsonEnd(TextBuffer* text, const ChildSnapshot& child) {
    // lastEndStatus may only be read once hasEnded is set. Without this test, a child that has not
    // ended yet could be reported with an exit status that never happened.
    if (!child.hasEnded) {
        appendText(text, "null");
    } else if (WIFSIGNALED(child.lastEndStatus)) {
        // The wait status must be taken apart with the macros. On Linux a raw 9 means killed by
        // signal 9, while a raw 256 means exit status 1 and takes the last branch.
        char name[24];
        signalName(WTERMSIG(child.lastEndStatus), name, sizeof name);
        appendText(text, "{\"signal\":");
        appendJsonString(text, name);
        appendText(text, ",\"signal_number\":%d}", WTERMSIG(child.lastEndStatus));
    } else {
        appendText(text, "{\"exit_status\":%d}", WEXITSTATUS(child.lastEndStatus));
    }
}

// Writes the same five keys for every child and puts null where a value does not apply, so a
// script can read a key without first testing that it exists. child.name must not be null, as
// appendJsonString reads it at once.
void appendJsonChild(TextBuffer* text, const ChildSnapshot& child) {
    appendText(text, "{\"name\":");
    appendJsonString(text, child.name);
    appendText(text, ",\"state\":");
    appendJsonString(text, childStateText(child.state));
    appendText(text, ",\"pid\":");
    if (child.state == ChildState::notStarted) {
        appendText(text, "null");
    } else {
        appendText(text, "%d", static_cast<int>(child.pid));
    }
    appendText(text, ",\"uptime_seconds\":");
    if (child.state == ChildState::running || child.state == ChildState::stopped) {
        appendText(text, "%lld", static_cast<long long>(wholeSeconds(child.uptimeMs)));
    } else {
        appendText(text, "null");
    }
    appendText(text, ",\"last_end\":");
    appendJsonEnd(text, child);
    appendText(text, "}");
}

void appendJsonTicks(TextBuffer* text, const RunSnapshot& snapshot) {
    if (!snapshot.ticksKnown) {
        appendText(text, "null");
        return;
    }
    appendText(text, "{\"average_ms\":%u,\"recent_ms\":%u,\"seconds_since_last\":%lld}", snapshot.tickAverageMs,
               snapshot.tickRecentMs, static_cast<long long>(wholeSeconds(snapshot.lastTickAgoMs)));
}

} // namespace

// The buffer stays the caller's and must outlive the TextBuffer. A capacity of 0 starts out as
// truncated, which makes appendText return before it computes capacity - 1, a subtraction that
// would wrap around.
TextBuffer textBufferOn(char* bytes, size_t capacity) {
    if (capacity > 0) {
        bytes[0] = '\0';
    }
    return TextBuffer{bytes, capacity, 0, capacity == 0};
}

void appendText(TextBuffer* text, const char* format, ...) {
    // Once something was cut, later pieces are dropped even if they would fit, so the result is a
    // plain prefix of the full text with no gap in the middle.
    if (text->truncated) {
        return;
    }
    // At least 1 here, because length stays below capacity while truncated is false; the
    // terminating zero is counted in the room.
    size_t room = text->capacity - text->length;
    va_list arguments;
    va_start(arguments, format);
    int written = std::vsnprintf(text->bytes + text->length, room, format, arguments);
    va_end(arguments);
    // vsnprintf returns the length the whole piece needed, without its zero. With capacity 8 and
    // length 5 the room is 3: "ab" fits, but "abc" returns 3, is cut to "ab" and leaves length at
    // 7.
    if (written < 0 || static_cast<size_t>(written) >= room) {
        text->truncated = true;
        text->length = text->capacity - 1;
        text->bytes[text->length] = '\0';
        return;
    }
    text->length += static_cast<size_t>(written);
}

// Appends piece by piece, so a full buffer can cut the literal before its closing quote. Whoever
// needs valid JSON has to look at truncated after the last append.
void appendJsonString(TextBuffer* text, const char* value) {
    appendText(text, "\"");
    for (const char* next = value; *next != '\0'; ++next) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
        // bytes below. As unsigned they reach the last branch, and UTF-8 text goes through
        // unchanged.
        unsigned char byte = static_cast<unsigned char>(*next);
        if (byte == '"' || byte == '\\') {
            appendText(text, "\\%c", static_cast<char>(byte));
        } else if (byte == '\n') {
            appendText(text, "\\n");
        } else if (byte == '\t') {
            appendText(text, "\\t");
        } else if (byte == '\r') {
            appendText(text, "\\r");
        } else if (byte < 0x20 || byte == 0x7f) {
            appendText(text, "\\u%04x", byte);
        } else {
            appendText(text, "%c", static_cast<char>(byte));
        }
    }
    appendText(text, "\"");
}

// The JSON status carries these words too, so changing one also changes what scripts compare
// against. The switch has no default, which lets a compiler warn about a phase added without a
// text; the final return covers values outside the enum.
const char* phaseText(RunPhase phase) {
    switch (phase) {
    case RunPhase::starting:
        return "starting";
    case RunPhase::running:
        return "running";
    case RunPhase::restarting:
        return "restarting";
    case RunPhase::waitingAfterCrash:
        return "waiting to restart after a crash";
    case RunPhase::stopping:
        return "stopping";
    }
    return "unknown";
}

const char* childStateText(ChildState state) {
    switch (state) {
    case ChildState::notStarted:
        return "not started";
    case ChildState::running:
        return "running";
    case ChildState::stopped:
        return "stopped";
    case ChildState::ended:
        return "ended";
    }
    return "unknown";
}

// Shows at most three units and drops the smaller rest. 93784000 ms is 93784 s, 1563 min, 26 h and
// 1 day, which gives "1d 02h 03m"; the 4 seconds left over are not shown.
void describeDuration(int64_t milliseconds, char* out, size_t size) {
    long long seconds = static_cast<long long>(wholeSeconds(milliseconds));
    long long minutes = seconds / 60;
    long long hours = minutes / 60;
    long long days = hours / 24;
    if (days > 0) {
        std::snprintf(out, size, "%lldd %02lldh %02lldm", days, hours % 24, minutes % 60);
    } else if (hours > 0) {
        std::snprintf(out, size, "%lldh %02lldm %02llds", hours, minutes % 60, seconds % 60);
    } else if (minutes > 0) {
        std::snprintf(out, size, "%lldm %02llds", minutes, seconds % 60);
    } else {
        std::snprintf(out, size, "%llds", seconds);
    }
}

void formatStatusText(const RunSnapshot& snapshot, TextBuffer* text) {
    appendText(text, "zarvo is running (pid %d)\n", static_cast<int>(snapshot.launcherPid));
    appendText(text, "  phase:    %s\n", phaseText(snapshot.phase));
    appendText(text, "  uptime:   ");
    appendDuration(text, snapshot.uptimeMs);
    appendText(text, "\n");
    if (snapshot.webPort > 0) {
        appendText(text, "  web port: %d\n", snapshot.webPort);
    } else {
        appendText(text, "  web port: not chosen yet\n");
    }
    if (snapshot.url[0] != '\0') {
        appendText(text, "  URL:      %s\n", snapshot.url);
    }
    appendText(text, "  restarts: %u requested, %u after crashes\n", snapshot.requestedRestarts,
               snapshot.crashRestarts);
    appendTicksText(text, snapshot);
    // The second bound keeps the loop inside children, which has roleCount entries, whatever
    // childCount says.
    for (int i = 0; i < snapshot.childCount && i < roleCount; ++i) {
        appendChildText(text, snapshot.children[i]);
    }
}

// Every key is written in every reply, with null for a port not chosen yet, a missing URL or
// unknown ticks. The fragments only form valid JSON in this order, as several end with the key
// whose value the next call writes.
void formatStatusJson(const RunSnapshot& snapshot, TextBuffer* text) {
    appendText(text, "{\"running\":true,\"pid\":%d,\"phase\":", static_cast<int>(snapshot.launcherPid));
    appendJsonString(text, phaseText(snapshot.phase));
    appendText(text, ",\"uptime_seconds\":%lld,\"web_port\":", static_cast<long long>(wholeSeconds(snapshot.uptimeMs)));
    if (snapshot.webPort > 0) {
        appendText(text, "%d", snapshot.webPort);
    } else {
        appendText(text, "null");
    }
    appendText(text, ",\"url\":");
    if (snapshot.url[0] != '\0') {
        appendJsonString(text, snapshot.url);
    } else {
        appendText(text, "null");
    }
    appendText(text, ",\"restarts\":{\"requested\":%u,\"after_crashes\":%u},\"ticks\":", snapshot.requestedRestarts,
               snapshot.crashRestarts);
    appendJsonTicks(text, snapshot);
    appendText(text, ",\"children\":[");
    for (int i = 0; i < snapshot.childCount && i < roleCount; ++i) {
        // The comma goes before each child except the first, since JSON allows none after the last
        // element.
        if (i > 0) {
            appendText(text, ",");
        }
        appendJsonChild(text, snapshot.children[i]);
    }
    appendText(text, "]}\n");
}

// Any action other than restart and forcedStop reads as "Stop", none included, so this is meant
// for a request that was really made.
void describeOutsideRequest(ControlAction action, uid_t uid, pid_t pid, char* out, size_t size) {
    const char* what = action == ControlAction::restart      ? "Restart"
                       : action == ControlAction::forcedStop ? "Forced stop"
                                                             : "Stop";
    std::snprintf(out, size, "%s requested from the command line (uid %u, pid %d)", what, static_cast<unsigned>(uid),
                  static_cast<int>(pid));
}

void describeWaitingFor(const char* name, pid_t pid, char* out, size_t size) {
    std::snprintf(out, size, "waiting for %s (pid %d)", name, static_cast<int>(pid));
}

// waitStatus is again the raw wait status. The line carries no newline, which is the form
// controlProgress expects; one that is too long for out is cut by snprintf.
void describeChildEnd(const char* name, pid_t pid, int waitStatus, char* out, size_t size) {
    char end[childEndTextSize];
    describeEnd(waitStatus, end, sizeof end);
    std::snprintf(out, size, "%s (pid %d) ended: %s", name, static_cast<int>(pid), end);
}
