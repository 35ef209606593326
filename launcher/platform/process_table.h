#pragma once

#include <csignal>
#include <cstdint>

#include "relay.h"

// The launcher's record of the children it started, in start order.

struct ProcInfo {
    int32_t pid;
    int32_t id;
    uint8_t exited;
    int32_t errPipe[2];
    int32_t outPipe[2];
    uint8_t statusChannel;
};

constexpr int tableSize = 3;

// What the launcher keeps per child beyond its table entry, for relaying.
struct ChildStreams {
    RelayEscaper escaper;
    bool errClosed; // end of file seen on the error pipe: no longer polled
    bool outClosed;
};

// Filled by registerEntry (children.cpp) during the start-up; the supervision
// writes only the entries' exited flags and the streams' closed flags.
extern ProcInfo** procList;
extern const char* procNames[tableSize];
extern int32_t processes;
extern ChildStreams streams[tableSize];

// Starts a run's table: called once per image before the first registration.
void setUpProcessTable();
ProcInfo* registerEntry(const char* name, uint8_t statusChannel);

// A running or stopped child whose end has not been collected.
inline bool holdsChild(const ProcInfo* entry) {
    return entry->pid > 0 && !entry->exited;
}
