// Ending the children: the graceful SIGTERM, the held database SIGTERM, the
// forced SIGKILL and the notice of a stop that waits.

#include "termination.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "console.h"
#include "database.h"
#include "process_table.h"
#include "run.h"

namespace {

// While the server has not even written its pid file its start may take
// long (a crash recovery, a slow disk): it is looked at in these steps.
constexpr int databaseStartStepMs = 25;
// Once the pid file is there only the short margin is left.
constexpr int databaseMarginStepMs = 5;
// A stop that has waited this long says for whom.
constexpr int stopNoticeAfterMs = 5000;

// The database's SIGTERM is held back until the server can take it: its
// record's terminationHeld says so.
bool databaseTerminationHeld() {
    const Child* database = childInRole(Role::database);
    return database != nullptr && database->terminationHeld;
}

void holdDatabaseTermination(bool held) {
    if (Child* database = childInRole(Role::database)) {
        database->terminationHeld = held;
    }
}
// When the stop began (0: no stop), and whether its notice is out.
int64_t stopBeganAt = 0;
bool stopNoticeGiven = false;

void reportKillFailure(const Child* entry, const char* what, int error) {
    printColoured(errorColour, "Could not send %s to \"%s\" (pid %d): %s (%d)\n", what, entry->name,
                  static_cast<int>(entry->pid), std::strerror(error), error);
}

// A child that has ended but whose end has not been collected yet can take
// a signal without effect; a failure to signal a child that is there is said.
void sendSignal(const Child* entry, int number, const char* what) {
    if (kill(entry->pid, number) != 0 && errno != ESRCH) {
        reportKillFailure(entry, what, errno);
    }
}

// Whether the kernel holds a change of the child of the kind asked for (and,
// when code is not 0, of that code) that nobody has collected; the report
// stays for the pass to collect.
bool uncollectedChange(const Child* entry, int kind, int code) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(entry->pid), &info, kind | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == entry->pid && (code == 0 || info.si_code == code);
}

// Whether the child is stopped: seen so by a pass, or stopped since, its
// stop not collected yet (the passes do not wait for a child to write).
bool stoppedChild(const Child* entry) {
    return entry->stopped || uncollectedChange(entry, WSTOPPED, CLD_STOPPED);
}

// A stopped child would keep its SIGTERM, and the stop, waiting for good:
// it is let go on to take it.
void sendTermination(const Child* entry) {
    sendSignal(entry, SIGTERM, "SIGTERM");
    if (stoppedChild(entry)) {
        sendSignal(entry, SIGCONT, "SIGCONT");
    }
}

// Whether the child has ended, its end not collected yet: a forced stop names
// only what it kills.
bool endedUncollected(const Child* entry) {
    return uncollectedChange(entry, WEXITED, 0);
}

// -1 when nothing is held any more.
int serviceHeldDatabaseTermination() {
    if (!databaseTerminationHeld()) {
        return -1;
    }
    Child* database = childInRole(Role::database);
    if (databaseStillStarting()) {
        return databasePidFileSeen() ? databaseMarginStepMs : databaseStartStepMs;
    }
    holdDatabaseTermination(false);
    if (holdsChild(database)) {
        sendTermination(database);
    }
    return -1;
}

void sayWhomTheStopWaitsFor() {
    char names[512];
    size_t length = 0;
    names[0] = '\0';
    for (int i = 0; i < processes; ++i) {
        const Child* entry = &procList[i];
        if (!holdsChild(entry) || length >= sizeof names) {
            continue;
        }
        // A server whose SIGTERM is held says why the stop cannot end it yet.
        bool held = entry->terminationHeld && entry->role == Role::database;
        int written = std::snprintf(names + length, sizeof names - length, "%s\"%s\" (pid %d%s)",
                                    length == 0 ? "" : ", ", entry->name, static_cast<int>(entry->pid),
                                    held ? ", still starting: its SIGTERM waits until it can take it" : "");
        length += written > 0 ? static_cast<size_t>(written) : 0;
    }
    printColoured(errorColour, "The stop is still waiting for %s. Press Ctrl-C again to force it.\n", names);
}

// -1 when the notice is out or the run is not stopping.
int serviceStopNotice() {
    if (currentRun()->phase != Phase::stopping || stopNoticeGiven || !anyChildLeft()) {
        return -1;
    }
    if (stopBeganAt == 0) {
        stopBeganAt = monotonicMs();
    }
    int left = remainingMs(stopBeganAt + stopNoticeAfterMs);
    if (left > 0) {
        return left;
    }
    stopNoticeGiven = true;
    sayWhomTheStopWaitsFor();
    return -1;
}

} // namespace

void terminateChildren() {
    // Nothing to terminate when no child was even registered (the database
    // of this installation already runs elsewhere).
    if (processes == 0) {
        return;
    }
    printColoured(errorColour, "Gracefully terminating processes: SIGTERM..\n");
    bool holdDatabase = databaseStillStarting();
    for (int i = 0; i < processes; ++i) {
        Child* entry = &procList[i];
        if (holdsChild(entry) && !(holdDatabase && entry->role == Role::database)) {
            sendTermination(entry);
        }
    }
    holdDatabaseTermination(holdDatabase);
}

void forceChildren() {
    // SIGKILL ends a server at any point of its start: nothing is held back.
    holdDatabaseTermination(false);
    for (int i = 0; i < processes; ++i) {
        Child* entry = &procList[i];
        if (!holdsChild(entry) || endedUncollected(entry)) {
            continue;
        }
        printColoured(errorColour, "Forcing the stop: SIGKILL to \"%s\" (pid %d)\n", entry->name,
                      static_cast<int>(entry->pid));
        sendSignal(entry, SIGKILL, "SIGKILL");
    }
}

int serviceEndingChildren() {
    return soonerLimitMs(serviceHeldDatabaseTermination(), serviceStopNotice());
}
