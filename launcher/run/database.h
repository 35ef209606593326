#pragma once

// When the database server can take a SIGTERM. A server that is still
// starting loses a SIGTERM and then never ends on one, so its SIGTERM waits
// until the server has written its pid file and a short margin has passed.

// The pid file the server writes once it is ready; set once by the start-up.
void watchDatabasePidFile(const char* path);

// Whether the pid file is there (only a regular file counts: anything else at
// that name was not written by the server); notes when it was first seen.
bool databasePidFileSeen();

// Whether a SIGTERM now would reach a server that is still starting.
bool databaseStillStarting();
