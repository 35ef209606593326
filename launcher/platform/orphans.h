#pragma once

// Database servers of this installation that outlived a launcher killed
// outright: the next launcher, once it holds the installation, stops them.

// Finds every process that runs this root's database program (bin/mysqld)
// with this root's pid file on its command line, reports it and stops it: SIGTERM once the server can take it, SIGKILL
// when it has not ended within a bounded wait. False when one of them could
// not be stopped (reported); the start must not go on then.
bool stopOrphanedDatabases(const char* root);
