#pragma once

// launcher/children/: the children as processes: the table, one record per
// child (this header), and descriptor hygiene, the child pipes, spawning and
// the wait statuses applied to the table (children.h). May call console and
// base; nothing above.

#include <sys/types.h>

#include <cstddef>

#include "relay.h"
#include "roles.h"
#include "status_channel.h"

// The launcher's record of the children it started: one record per child, in
// start order (the database, the event system, the web server).

struct ProcInfo {
    const char* name; // the display name of its header and reports
    Role role;
    pid_t pid;        // 0 until the spawn succeeded
    bool exited;      // its end has been collected
    int endStatus;    // its wait status once its end was collected; -1 before
    bool stopped;     // the supervision saw it stopped (it may have gone on since)
    int errPipe;      // read end of its standard error; -1 once closed at end of file
    size_t errCapacity; // the size of that pipe
    int outPipe;      // read end of its standard output; -1 once closed at end of file
    RelayEscaper escaper; // what the relay holds back between reads
    StatusScanner status; // the status channel's partial record (event system only)
};

constexpr int tableSize = roleCount;

// Written only in children.cpp: registerEntry and spawnProcess fill a record,
// collectChange applies a child's wait status to it, closeReadEnd closes its
// pipes. The relay and the status channel write the escaper and the scanner
// of the record they are handed, and nothing else writes the table.
extern ProcInfo procList[tableSize];
extern int processes;

ProcInfo* registerEntry(const char* name, Role role);

// The record of the child in that role, or nullptr before it was registered.
ProcInfo* childInRole(Role role);

// A running or stopped child whose end has not been collected.
inline bool holdsChild(const ProcInfo* entry) {
    return entry != nullptr && entry->pid > 0 && !entry->exited;
}

// Whether any child of the table is still held: the run's supervision and
// its stop go on until none is.
inline bool anyChildLeft() {
    for (int i = 0; i < processes; ++i) {
        if (holdsChild(&procList[i])) {
            return true;
        }
    }
    return false;
}

// The event system's standard output is its status channel.
inline bool carriesStatus(const ProcInfo* entry) {
    return entry->role == Role::eventSystem;
}
