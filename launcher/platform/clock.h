#pragma once

#include <cstdint>
#include <ctime>

// The launcher's clock for pauses and deadlines: monotonic, in milliseconds.

inline int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// What is left until the deadline, never negative.
inline int remainingMs(int64_t deadline) {
    int64_t left = deadline - monotonicMs();
    return left > 0 ? static_cast<int>(left) : 0;
}
