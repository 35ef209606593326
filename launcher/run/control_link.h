#pragma once

#include <cstdint>

// The control endpoint wired into the run: opened once the launcher holds the
// installation (in every image), watched by every wait of the main flow as a
// wait source, its status taken from the process table and the run's phase,
// its stop and restart requests turned into the run's own events, and closed
// at the one end of the run.

// The endpoint is opened by the front as soon as the installation is claimed
// (openControlLink, platform.h) and registered with the waits; without one
// (it could not be made) the run goes on as before.

// The web port this image's web server gets, once it is settled: the status
// shows it from then on.
void useControlWebPort(int webPort);

// At the end of the run (run_end.cpp): the last ends are told to a waiting
// stop client and the endpoint is closed.
void closeControlLink();

// The event system's latest tick record, for the status (kept in the run's
// tick record).
void noteControlTick(uint32_t average, uint32_t recent);
