#pragma once

#include <cstdint>

// The service manager's readiness protocol: when NOTIFY_SOCKET names a socket
// (a path, or an abstract name after '@'), state changes go there as
// datagrams. The variable stays in the launcher's environment, so every new
// image of a run finds the socket again; children get an empty environment
// and cannot speak for the launcher.

enum class NotifyResult {
    sent,      // the datagram went out
    off,       // NOTIFY_SOCKET is not set: nobody listens
    held,      // waits: a status until its second is over, a state change
               // behind older ones that met a full queue
    unchanged, // the status is the one sent last (or already held)
    busy,      // the socket's queue is full: the message is kept and tried
               // again a second later (a status: its latest text)
    failed,    // the socket is missing or refuses: notifyFailureLine() says so, once
    dropped,   // an earlier failure turned notification off
};

// Reads NOTIFY_SOCKET and opens the socket (close-on-exec, non-blocking).
// True when notifications go out; false when the variable is not set or names
// no usable socket (then notifyFailureLine() says so). Called once per image;
// calling it again closes what the previous call opened.
bool notifyOpen();

// Closes the socket and forgets every state: as before notifyOpen.
void notifyClose();

// The state changes. Each goes out at once, in the order given; one that
// meets a full queue is kept, and the kept ones go out in order, before any
// status, once the retry is due (notifyDueInMs, notifyService). A status
// given with a change (null: none) travels in the same message and takes the
// place of any status sent or held before it.

// The installation is up (after the start, and after each restart).
NotifyResult notifyReady(int64_t nowMs, const char* status = nullptr);

// A restart of the whole installation begins; carries the monotonic clock of
// this call.
NotifyResult notifyReloading(int64_t nowMs, const char* status = nullptr);

// A stop begins.
NotifyResult notifyStopping(int64_t nowMs);

// The status line (what the title shows). It goes out at most once a second
// and only when it changed; a change within the second is held and sent by
// notifyService once the second is over. Control bytes become spaces, so a
// status cannot carry assignments of its own; a long one is cut; null is the
// empty status.
NotifyResult notifyStatus(const char* text, int64_t nowMs);

// Milliseconds until a kept state change or a held status is due (0: now);
// -1 when nothing waits, so that a loop at rest sleeps without a timeout.
int notifyDueInMs(int64_t nowMs);

// Sends what is kept or held once it is due.
void notifyService(int64_t nowMs);

// After a failure: the line for the console (with its line end, without
// colour), once; afterwards, and before any failure, null.
const char* notifyFailureLine();
