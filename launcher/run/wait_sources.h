#pragma once

#include <poll.h>

#include <cstdint>

// What every wait of the main flow watches besides the children, the wake
// pipe and the console: the control endpoint, the service manager's held
// status, the log's warnings, the console's retry, the timers of the run.
// A unit registers itself once; the waits (the supervision's wait between
// passes and the start-up's pauses) poll its descriptors, sleep no longer
// than its timer and let it act after every wake. At rest a source has no
// timer (-1) and descriptors that stay quiet, so nothing wakes the launcher.

struct WaitSource {
    // Appends up to max descriptors to watch; returns how many. May be null.
    int (*descriptors)(pollfd* out, int max);
    // Milliseconds until the source wants to act, -1 for none. May be null.
    int (*timeoutMs)(int64_t nowMs);
    // Acts on what happened: called after every wake of a wait, whatever woke
    // it (its descriptors carry their revents). May be null.
    void (*service)(const pollfd* descriptors, int count, int64_t nowMs);
};

inline constexpr int waitSourceLimit = 8;
inline constexpr int waitSourceDescriptorLimit = 16;

// Registers a source for the rest of the image; the record is not copied.
void addWaitSource(const WaitSource* source);

// The descriptors of every source, appended at out; returns how many.
int collectWaitDescriptors(pollfd* out, int max);

// The shorter of limitMs (-1: none) and every source's timer.
int waitSourcesLimitMs(int limitMs, int64_t nowMs);

// Hands each source its own descriptors (as collected into watched, which
// starts with the first of them) and lets it act.
void serviceWaitSources(const pollfd* watched, int count, int64_t nowMs);
