#pragma once

// launcher/children/: the children as processes: the table, one record per
// child (this header), and descriptor hygiene, the child pipes, spawning and
// the wait statuses applied to the table (children.h). May call console and
// base; nothing above.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "relay.h"
#include "roles.h"
#include "status_channel.h"

// What the relay knows of a child between its turns (drain.cpp).
struct RelayPace {
    int64_t relayedNs;  // when its bytes were last relayed (0: never)
    int64_t emptiedNs;  // when a read last emptied its pipe (0: never)
    size_t readSince;   // bytes read since then
    int64_t resumeNs;   // its pipe is left alone until then (0: watched)
};

// The launcher's record of the children it started: one record per child, in
// start order (the database, the event system, the web server), with what
// the run keeps of each.

struct Child {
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
    RelayPace pace;   // the relay's pacing of its error output
    bool endTold;     // a waiting stop client was told its end (or it ended before any asked)
    bool terminationHeld; // its SIGTERM waits until it can take it (the database only)
    int64_t pidFileSeenAtMs; // when its pid file was first seen, or 0 (the database only)
};

constexpr int tableSize = roleCount;

// Written only in children.cpp: registerEntry and spawnProcess fill a record,
// collectChange applies a child's wait status to it, closeReadEnd closes its
// pipes. The relay and the status channel write the escaper and the scanner
// of the record they are handed; of the run's parts, the relay writes the
// pace (drain.cpp), the control link endTold (control_link.cpp), the stop
// terminationHeld (termination.cpp) and the readiness wait pidFileSeenAtMs
// (database.cpp); nothing else writes the table.
extern Child procList[tableSize];
extern int processes;

Child* registerEntry(const char* name, Role role);

// The record of the child in that role, or nullptr before it was registered.
Child* childInRole(Role role);

// A running or stopped child whose end has not been collected.
inline bool holdsChild(const Child* entry) {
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
inline bool carriesStatus(const Child* entry) {
    return entry->role == Role::eventSystem;
}
