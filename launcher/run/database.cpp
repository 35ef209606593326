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
// When the pid file was first seen, or 0.
int64_t pidFileSeenAt = 0;

} // namespace

void watchDatabasePidFile(const char* path) {
    pidPath = path;
    pidFileSeenAt = 0;
}

bool databasePidFileSeen() {
    struct stat status {};
    if (pidFileSeenAt == 0 && pidPath != nullptr && stat(pidPath, &status) == 0 && S_ISREG(status.st_mode)) {
        pidFileSeenAt = monotonicMs();
    }
    return pidFileSeenAt != 0;
}

bool databaseStillStarting() {
    if (!holdsChild(childInRole(Role::database))) {
        return false;
    }
    return !databasePidFileSeen() || monotonicMs() - pidFileSeenAt < readyMarginMs;
}
