#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdio>

#include "layout.h"

// What the control endpoint and its client share: where the endpoint lives,
// the request lines, the limits.
//
// A client sends one line: "status", "status-json", "stop", "stop-force" or
// "restart", ended by a newline. The launcher answers with lines and closes the
// connection; a stop keeps it open for lines that say what the stop waits
// for, until the launcher has ended. Every refusal is one line that begins
// with "error: ".

// Under the installation root. A root of up to 89 bytes keeps the path within
// sun_path.
inline constexpr const char* controlEndpointName = layout::controlEndpoint;

inline constexpr const char* requestStatus = "status";
inline constexpr const char* requestStatusJson = "status-json";
inline constexpr const char* requestStop = "stop";
inline constexpr const char* requestForcedStop = "stop-force";
inline constexpr const char* requestRestart = "restart";

// What a request line may take, its newline included.
inline constexpr size_t requestLimit = 256;

// The launcher's answers to a stop and a restart that it carries out.
inline constexpr const char* answerStopping = "stopping";
inline constexpr const char* answerRestarting = "restarting";

// The line every client that follows a stop gets when the stop is forced
// (by a Ctrl-C at the launcher's terminal or a forced stop from the command
// line): what is left gets SIGKILL.
inline constexpr const char* progressForced = "the stop is forced: SIGKILL to every child left";

inline constexpr const char* errorPrefix = "error: ";
inline constexpr const char* errorPermissionDenied = "error: permission denied";

// Fills the endpoint's address under the root; false when the path does not
// fit.
inline bool controlEndpointAddress(const char* root, sockaddr_un* address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    return joinUnderRoot(address->sun_path, sizeof address->sun_path, root, controlEndpointName);
}
