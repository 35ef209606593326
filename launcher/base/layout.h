#pragma once

// launcher/base/: facts and pure helpers that every folder may use and that
// use nothing of the launcher (the standard library and the system's headers
// only): the installation's layout (this header), the monotonic clock and the
// pauses (clock.h), the three roles (roles.h), how a child's end reads
// (child_end.h), the backlog kept for a lagging reader (backlog.h), the
// relay's visible form (relay.h), the status channel's scanner
// (status_channel.h), a process's record in /proc (proc_stat.h).

// The installation's layout: every path under the root that the launcher
// names, relative to the root, and the one way a root and such a path are
// joined. A file that needs a path of the installation takes it from here, so
// that a name changes in one place and the launcher, the clean-up of a killed
// run and the children's command lines never disagree about it.

#include <climits>
#include <cstddef>
#include <cstdio>

namespace layout {

// The launcher's own files.
inline constexpr const char* configFile = "lib/launcher.ini";
inline constexpr const char* lockFile = "lib/zarvo.lock";
inline constexpr const char* controlEndpoint = "lib/zarvo.ctl";
// Its owner is the installation's owner.
inline constexpr const char* libraryDir = "lib";

// The database server's.
inline constexpr const char* databaseProgram = "bin/mysqld";
inline constexpr const char* databaseSettings = "lib/my.cnf";
inline constexpr const char* databaseDataDir = "db";
inline constexpr const char* databaseSocket = "lib/zarvo_db.sock";
// Written by the server once it is ready; its name on the server's command
// line is how a server of this installation is recognised.
inline constexpr const char* databasePidFile = "lib/zarvo_db.pid";
inline constexpr const char* databaseLog = "tmp/db.log";
inline constexpr const char* temporaryDir = "tmp";

// The PHP children's (the event system and the web server).
inline constexpr const char* phpProgram = "bin/php";
inline constexpr const char* phpSettings = "lib/php.ini";
inline constexpr const char* phpExtensionDir = "lib/php";
// Where both start, each with its index.php.
inline constexpr const char* documentDir = "htdocs";

} // namespace layout

// ROOT/relative into the buffer; false when it does not fit (the buffer then
// holds a cut-off path, never used).
inline bool joinUnderRoot(char* buffer, size_t size, const char* root, const char* relative) {
    int length = std::snprintf(buffer, size, "%s/%s", root, relative);
    return length > 0 && static_cast<size_t>(length) < size;
}

// Room for any resolved root and a path of the layout below it.
struct RootPath {
    char text[PATH_MAX + 32];
};

inline RootPath underRoot(const char* root, const char* relative) {
    RootPath path;
    joinUnderRoot(path.text, sizeof path.text, root, relative);
    return path;
}
