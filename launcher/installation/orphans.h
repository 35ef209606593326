#pragma once

#include <sys/types.h>

// Database servers of this installation that outlived a launcher killed
// outright: the next launcher, once it holds the installation, stops them. A
// server whose parent is a live launcher of this root is no orphan, and is
// never signalled.

// Finds every process that runs this root's database program (bin/mysqld)
// with this root's pid file on its command line and no live launcher of this
// root for its parent, reports it and stops it: SIGTERM once the server can
// take it, SIGKILL when it has not ended within a bounded wait. False when one
// of them could not be stopped (reported); the start must not go on then.
bool stopOrphanedDatabases(const char* root);

// The pid of a live launcher of this root (a process other than this one)
// that is the parent of one of this root's database servers; 0 when there is
// none. Such a launcher runs the installation, whatever became of its claim.
pid_t launcherOfARunningServer(const char* root);
