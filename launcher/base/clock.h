#pragma once

#include <cstdint>
#include <ctime>

// The launcher's clock for pauses and deadlines: monotonic.

inline int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline int64_t monotonicMs() {
    return monotonicNs() / 1000000;
}

// The launcher's three pauses: sleepBriefly (here) for short waits before
// the loop runs (the lock's holder, a left-over server), which a signal ends
// early; pauseUnlessRequested
// (run_phase.h) for the start-up's pauses, which a termination request cuts
// short; pauseMilliseconds (platform.h) before any child runs, which sleeps
// its whole time.
inline void sleepBriefly(int64_t duration) {
    timespec pause{static_cast<time_t>(duration / 1000000000), static_cast<long>(duration % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
}

// The sooner of two limits in milliseconds, where -1 stands for none.
inline int soonerLimitMs(int a, int b) {
    if (a < 0) {
        return b;
    }
    return b >= 0 && b < a ? b : a;
}

// What is left until the deadline, never negative.
inline int remainingMs(int64_t deadline) {
    int64_t left = deadline - monotonicMs();
    return left > 0 ? static_cast<int>(left) : 0;
}
