#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform.h"

// A platform whose answers a test sets beforehand and which records every call
// the front makes, in order, instead of touching the machine.
struct PlatformScript {
    int admin = 1;
    // Port -> how many of its probes fail before it binds; absent ports bind.
    std::map<int, int> busyProbes;
    // Every probe fails, whatever the port, while fewer than this many were made.
    int allBusyProbes = 0;

    // "probe <port>", "pause <ms>", "startup" in the order they happened.
    std::vector<std::string> events;
    std::vector<int> probedPorts;
    std::vector<std::string> probedAddresses;
    // Bytes already written to descriptor 1 when a pause began.
    std::vector<long> outputAtPause;
    int adminCalls = 0;
    int startupCalls = 0;
    int startupPort = 0;
    int startupArgc = 0;
    char** startupArgv = nullptr;
    // What lib/launcher.ini held, relative to the working directory, when
    // startup was called; "<missing>" when it could not be read.
    std::string configAtStartup;
    // What the front handed over as the run's options; null until it did.
    const LauncherOptions* options = nullptr;
};

PlatformScript& platformScript();
void resetPlatformScript();

// Marks a port as busy for every probe.
inline constexpr int alwaysBusy = 1 << 30;
