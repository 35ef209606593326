#pragma once

// How the children are ended: SIGTERM to each (the database's held until the
// server can take it), SIGKILL to what is left when the stop is forced, and
// the line that says whom a long stop waits for.

// SIGTERM to every child (nothing when no child was registered).
void terminateChildren();

// SIGKILL to every child still alive, each named on the console.
void forceChildren();

// Carries out what falls due while the children end: the database's held
// SIGTERM once the server can take it, the line naming the children a stop
// still waits for. How soon to look again, in milliseconds; -1 when nothing
// is due.
int serviceEndingChildren();
