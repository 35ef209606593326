#pragma once

#include <cstdint>

// Whether the web server takes connections yet: a TCP connection to its port
// on the loopback address, tried again through the launcher's waits (it has no
// wait of its own) until the port accepts, the watch is abandoned, or the
// bound has passed. A port that accepts at the first try costs no wake-up; at
// rest, and once the watch has ended, there is no timer and no descriptor.

enum class WebPortEnd {
    accepted, // a connection was accepted
    gaveUp,   // the bound passed without one
};

// The longest the watch tries.
inline constexpr int webPortBoundMs = 30000;

// Begins the watch (ending one under way without a word); `ended` is called
// once, from the first try or from a later wake of a wait.
void awaitWebPort(int32_t port, void (*ended)(WebPortEnd end, int32_t port));

// Ends the watch without calling its hook: nobody waits for the answer now.
void abandonWebPortWatch();

// Whether a watch is under way.
bool webPortWatchActive();
