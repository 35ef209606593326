#pragma once

#include <cstdint>

#include "run.h"

// The launcher's links to whoever watches it from outside the console: the
// service manager's readiness protocol (notify.h) and the log file
// (log_file.h), wired into the run. Each image sets them up anew; the
// notification socket is named by the environment, which the new image keeps.

// startServiceLinks is in platform.h.

// The installation is up: the start-up is complete and its URLs are listed.
void serviceReady(int32_t webPort);

// What the title shows, for the service manager's overview of the service.
void serviceStatus(const char* text);

// The run moved from one phase to another: a restart or a stop begins.
void serviceRunChanged(Phase from, Phase to);

// Before the image is replaced by a new one: what the log holds goes to the
// disk, within a second (a stuck disk loses it instead of holding the run).
void flushServiceLog();
