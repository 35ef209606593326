#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "child_end.h"
#include "roles.h"

// What a status request shows, and the texts that the launcher's console and
// a waiting stop client are given for requests from outside. Pure: formatting
// into the caller's buffers, no system calls.

enum class RunPhase { starting, running, restarting, waitingAfterCrash, stopping };

enum class ChildState { notStarted, running, stopped, ended };

struct ChildSnapshot {
    const char* name;   // the display name ("MySQL", "EventSystem", "WebServer")
    ChildState state;
    pid_t pid;          // 0 when it was never started
    int64_t uptimeMs;   // since its start, while it runs or is stopped
    bool hasEnded;      // an end was collected: lastEndStatus holds its wait status
    int lastEndStatus;
};

// Filled by the loop when a status request comes; nothing keeps it up to date
// in between.
struct RunSnapshot {
    pid_t launcherPid;
    RunPhase phase;
    int64_t uptimeMs;
    int webPort;                  // 0 before the port is chosen
    char url[128];                // one URL of the web server, "" when none
    unsigned requestedRestarts;   // by the event system or from the command line
    unsigned crashRestarts;       // after crashes
    bool ticksKnown;              // a tick record has come
    uint32_t tickAverageMs;
    uint32_t tickRecentMs;
    int64_t lastTickAgoMs;        // since the last tick record came
    int childCount;
    ChildSnapshot children[roleCount];
};

// A bounded text: what does not fit is cut and marked as cut.
struct TextBuffer {
    char* bytes;
    size_t capacity; // including the terminating zero
    size_t length;
    bool truncated;
};

TextBuffer textBufferOn(char* bytes, size_t capacity);
__attribute__((format(printf, 2, 3))) void appendText(TextBuffer* text, const char* format, ...);
// A JSON string literal of the text, quotes included.
void appendJsonString(TextBuffer* text, const char* value);

// The words a status shows for a phase and a child's state.
const char* phaseText(RunPhase phase);
const char* childStateText(ChildState state);

// A duration as "5s", "3m 04s", "1h 02m 03s", "2d 01h 02m".
void describeDuration(int64_t milliseconds, char* out, size_t size);

// The reply to "status": lines for a person.
void formatStatusText(const RunSnapshot& snapshot, TextBuffer* text);
// The reply to "status-json": one JSON object and a newline.
void formatStatusJson(const RunSnapshot& snapshot, TextBuffer* text);

enum class ControlAction { none, stop, forcedStop, restart };

// Who asked, for the launcher's console: "Stop requested from the command
// line (uid 1000, pid 4242)", "Forced stop requested ...", "Restart ...".
void describeOutsideRequest(ControlAction action, uid_t uid, pid_t pid, char* out, size_t size);

// Lines for a waiting stop client.
void describeWaitingFor(const char* name, pid_t pid, char* out, size_t size); // "waiting for MySQL (pid 12)"
void describeChildEnd(const char* name, pid_t pid, int waitStatus, char* out, size_t size);
                                                             // "MySQL (pid 12) ended: exit status 0"
