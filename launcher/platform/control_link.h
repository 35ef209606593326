#pragma once

#include <cstdint>

// The control endpoint wired into the run: opened once the launcher holds the
// installation (in every image), watched by every wait of the main flow as a
// wait source, its status taken from the process table and the run's phase,
// its stop and restart requests turned into the run's own events, and closed
// at the one end of the run.

// Opens the endpoint under the root and registers it with the waits; the web
// port is the one this image's web server gets. Without an endpoint (it could
// not be made) the run goes on as before; why is said on the console when
// reportFailure is set.
void openControlLink(const char* root, int webPort, bool reportFailure);

// The event system's latest tick record, for the status.
void noteControlTick(uint32_t average, uint32_t recent);
