#pragma once

// launcher/control/: the control endpoint and the commands that reach it: the
// launcher's side (this header), what both sides share (control_protocol.h),
// the status texts (control_status.h, pure), the commands status, stop and
// restart (control_client.h). May call installation (a command reads the
// claim's holder), console, base and settings; nothing above: the run wires
// the endpoint in (run/control_link.h).

#include <poll.h>
#include <sys/types.h>

#include <cstdint>

#include "control_status.h"

// The launcher's control endpoint: a Unix stream socket at ROOT/lib/zarvo.ctl
// through which `zarvo status`, `zarvo stop` and `zarvo restart` reach the
// launcher that runs the installation.
//
// Only root and the user the launcher runs as are served: the socket's mode
// (0600) keeps others from connecting, and the peer's credentials are checked
// on every connection besides. At rest the endpoint costs nothing: no timer
// runs while no connection is open, and nothing is written anywhere. A client
// that says nothing is closed after a short time, a long or unknown request
// gets a one-line error, and at most a few connections are open at a time.
// Every answer goes out with a send that does not wait: the console or a slow
// client never holds the launcher.

// How the launcher uses it: controlOpen once it holds the installation;
// every wait of the main flow polls controlPollDescriptors beside its own,
// sleeps at most controlTimeoutMs, and calls controlService after each wake;
// a stop or a restart that comes back is shown on the console, answered with
// controlAnswer and carried out; while a stop waits, each thing it waits for
// and each end goes to controlProgress; the end of the run (not a
// re-execution) calls controlCloseEndpoint before the process ends.

// Called once the launcher holds the installation: an endpoint left behind by
// a launcher that was killed (or by this launcher's previous image) is a
// stale socket, one that nothing answers on, and is replaced; a socket that
// answers and anything else at that path are left alone. False, after a
// console line, when the endpoint could not be made; the launcher then runs
// without it.
bool controlOpen(const char* root);

// Whether controlOpen says on the console why the endpoint could not be made
// (it does unless told otherwise): a launcher run without arguments keeps the
// console it has always had, except that something other than a stale socket
// at the endpoint's path is always said.
void controlReportOpenFailures(bool report);

// The descriptors for the loop's poll: the listening socket and each open
// connection, all for POLLIN. Returns how many it wrote (at most max).
int controlPollDescriptors(pollfd* out, int max);
// At most this many: the listening socket and the open connections.
inline constexpr int controlDescriptorLimit = 1 + 8;

// How long the loop may sleep before controlService must look at the
// connections again; -1 when no connection waits for its request.
int controlTimeoutMs(int64_t nowMs);

// Called by the loop when a status request comes, to fill the snapshot.
using SnapshotSource = void (*)(RunSnapshot* snapshot, void* context);

// A stop or a restart asked from outside, and who asked.
struct ControlRequest {
    ControlAction action; // none when nothing was asked
    uid_t uid;
    pid_t pid;
    int connection; // which connection waits for the answer
    uint32_t serial;
};

// Accepts, reads and answers: status requests are answered here (the
// snapshot taken through the source), silent connections whose time is up
// are closed. A stop or a restart is returned, at most one per call, and its
// connection waits for controlAnswer; further requests stay for the next
// call. Cheap to call after every wake of the loop.
ControlRequest controlService(int64_t nowMs, SnapshotSource source, void* context);

// The loop's answer to a request that controlService returned. Accepted, a
// stop (forced or not) is answered "stopping" and its connection stays open
// for the progress lines until the launcher has ended; a restart is answered
// "restarting" and closed. Refused, the client gets "error: " and the reason.
void controlAnswer(const ControlRequest& request, bool accepted, const char* reason);

// Whether the client of a stop or a restart that controlService returned
// still waits for its answer: a client that gave up (its time ran out while
// the launcher was stopped, say) has closed its connection, and its request
// is not to be carried out. A client that only ended its sending side still
// waits.
bool controlClientWaits(const ControlRequest& request);

// A line (without its newline) to every client whose stop waits.
void controlProgress(const char* line);
// The same to the client of one accepted stop only.
void controlProgressTo(const ControlRequest& request, const char* line);

// At the end of the run, before the process ends: nobody can connect any
// more and the socket file is removed. The connections of waiting stop
// clients stay open, so that their end of file comes only when the process
// has ended.
void controlCloseEndpoint();

// Forgets everything, closing every descriptor (tests only).
void controlResetForTests();
