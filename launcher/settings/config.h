#pragma once

// launcher/settings/: what the launcher is told: the configuration file
// (this header), the command line and the help text (options.h), the exit
// statuses (exit_statuses.h). The bottom of the launcher: it includes nothing
// of the other folders, so that the front's tests can link it (library
// zarvo_config, with main.cpp) without the rest.

#include <cstdint>

// The launcher's only persistent setting. One record per process, created by
// main and handed around by pointer; never copied.
struct LauncherConfig {
    int32_t webPort;
};

// The web server listens on the port at every address of the machine; the
// port prompt probes the same address, so that a port it accepts is one the
// web server can bind.
inline constexpr const char* webServerAddress = "0.0.0.0";

void configDefaults(LauncherConfig* config);

// Where and why the file was refused, for the line that tells the operator
// what to change; and whether the port it left in force was no number.
struct ConfigProblem {
    int line;            // 1 for the first line; 0 when no line was read
    char key[100];       // the key as read up to the failure, terminated
    bool atValue;        // the failure came in the value part of the line
    int systemError;     // -1: the open's errno, or 0 when the path is no regular file
    unsigned fileType;   // -1 with no errno: the st_mode type bits of what the path names
    bool portNotNumber;  // 0: the port's last value had no digits
    int portLine;        // the line of that value
};

// The text that names what the file accepts, for the operator's line.
inline constexpr const char* configAccepted = "webPort=NUMBER";

// 0 on success; -1 when the path names no regular file that can be opened
// for reading (a directory, a fifo or a device counts as unreadable); 2 for
// an over-long key or value; 3 for an '=' with nothing collected; 4 for an
// unknown key. The problem record, when given, says where.
int readConfig(const char* path, LauncherConfig* config, ConfigProblem* problem = nullptr);

// Replaces the file at the path by a new one that holds the single line
// "webPort=PORT", with the old regular file's mode (and, for root, its owner
// and group). 0 once the new file is on disk under the path; -1 otherwise,
// with errno set to the system's reason, and then the old file is left as it
// was and no new file remains. A
// termination signal that comes meanwhile takes effect once the temporary
// file has been renamed or removed.
int saveConfig(const char* path, const LauncherConfig* config);

// Removes what saves that were cut short (the launcher killed outright) left
// beside the file at the path: regular files named like its temporary files,
// and nothing else, never through a link.
void removeSaveLeftovers(const char* path);
