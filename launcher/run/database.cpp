// The database server's readiness, kept in one place: the start-up waits for
// it, the stop holds the server's SIGTERM until it.

#include "database.h"

#include <sys/stat.h>

#include <cstdint>

#include "clock.h"
#include "process_table.h"

namespace {

// The server writes its pid file a moment before it handles SIGTERM.
constexpr int readyMarginMs = 50;

const char* pidPath = nullptr;

} // namespace

// When the pid file was first seen is the database record's pidFileSeenAtMs
// (0 until then): a record registered later starts from 0 as well.
void watchDatabasePidFile(const char* path) {
    pidPath = path;
    if (Child* database = childInRole(Role::database)) {
        database->pidFileSeenAtMs = 0;
    }
}

bool databasePidFileSeen() {
    Child* database = childInRole(Role::database);
    if (database == nullptr) {
        return false;
    }
    struct stat status {};
    if (database->pidFileSeenAtMs == 0 && pidPath != nullptr && stat(pidPath, &status) == 0 &&
        S_ISREG(status.st_mode)) {
        database->pidFileSeenAtMs = monotonicMs();
    }
    return database->pidFileSeenAtMs != 0;
}

bool databaseStillStarting() {
    const Child* database = childInRole(Role::database);
    if (!holdsChild(database)) {
        return false;
    }
    return !databasePidFileSeen() || monotonicMs() - database->pidFileSeenAtMs < readyMarginMs;
}
