// The control endpoint: the listening socket under the installation root, the
// few connections it serves, and their answers.

#include "control_endpoint.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "control_protocol.h"

namespace {

constexpr int connectionLimit = controlDescriptorLimit - 1;
// A client sends its request right after it connects; one that has not done
// so by then never will.
constexpr int64_t requestWithinMs = 2000;
// Connections waiting in the kernel for the launcher to take them.
constexpr int listenBacklog = 16;
// Taken in one call, so that a crowd of clients cannot hold the loop.
constexpr int acceptsPerCall = 16;

enum class Stage {
    reading,   // waits for its request line
    answering, // its stop or restart waits for the loop's answer
    following, // its stop was accepted: it gets the progress lines
};

struct Connection {
    bool inUse;
    int descriptor;
    Stage stage;
    uid_t uid;
    pid_t pid;
    int64_t deadlineMs;
    uint32_t serial;
    size_t length;
    char request[requestLimit + 1]; // and its terminating zero
};

struct Endpoint {
    int listener; // -1 while closed
    // Held in reserve: when the launcher has no descriptor left for a
    // connection, this one is given up for a moment to take it and turn it
    // away. Otherwise the connection would stay in the backlog and wake the
    // loop again and again.
    int reserve;
    char path[sizeof(sockaddr_un::sun_path)];
    dev_t device; // the socket file this launcher made
    ino_t inode;
    uint32_t nextSerial;
    Connection connections[connectionLimit];
};

Endpoint endpoint{-1, -1, {}, 0, 0, 0, {}};
bool reportOpenFailures = true;

// The status replies: a snapshot and its text, kept here rather than on the
// loop's stack.
RunSnapshot snapshot;
char reply[8192];

// ---------------------------------------------------------------- opening

__attribute__((format(printf, 2, 0))) void reportReason(bool report, const char* format, va_list arguments) {
    char reason[256];
    std::vsnprintf(reason, sizeof reason, format, arguments);
    if (report) {
        printColoured(errorColour, "The control endpoint is not available: %s\n", reason);
    }
}

// Said unless the launcher keeps the console it always had (a plain run).
__attribute__((format(printf, 1, 2))) void reportOpenFailure(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    reportReason(reportOpenFailures, format, arguments);
    va_end(arguments);
}

// Said on every run: something at the endpoint's path that a run would
// otherwise give up its endpoint for without a word.
__attribute__((format(printf, 1, 2))) void reportOpenFailureAlways(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    reportReason(true, format, arguments);
    va_end(arguments);
}

// Whether nothing listens on the socket: a connect is refused. One that is
// taken, or waits in a full backlog, has a listener; any other failure
// proves nothing either way.
bool nobodyAnswers(const char* path) {
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    int result = 0;
    do {
        result = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    bool refused = result != 0 && errno == ECONNREFUSED;
    close(probe);
    return refused;
}

// A socket at the path that nothing answers on was left by a launcher of this
// installation that was killed (or by this launcher's previous image). One
// that answers belongs to a launcher that runs, whatever the claim says, and
// anything else (a link, a file someone put there) is not the launcher's to
// remove; both are said even on a plain run, which would otherwise run
// without its endpoint and without a word.
bool removeStaleEndpoint(const char* path) {
    struct stat status;
    if (lstat(path, &status) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        reportOpenFailure("%s: %s", path, std::strerror(errno));
        return false;
    }
    if (!S_ISSOCK(status.st_mode)) {
        reportOpenFailureAlways("%s is not a socket; it is left as it is", path);
        return false;
    }
    if (!nobodyAnswers(path)) {
        reportOpenFailureAlways("%s is a socket that is not known to be stale (a launcher may answer on it); it is "
                                "left as it is",
                                path);
        return false;
    }
    if (unlink(path) != 0 && errno != ENOENT) {
        reportOpenFailure("the stale %s cannot be removed: %s", path, std::strerror(errno));
        return false;
    }
    return true;
}

// The mode comes from the umask at the bind: a socket file cannot be changed
// through its descriptor, and a chmod by name could act on something put in
// its place.
bool bindOwnerOnly(int listener, const sockaddr_un& address) {
    mode_t previous = umask(0177);
    int bound = bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int bindError = errno;
    umask(previous);
    if (bound != 0) {
        reportOpenFailure("%s: %s", address.sun_path, std::strerror(bindError));
        return false;
    }
    return true;
}

bool checkOwnerOnly(const char* path) {
    struct stat status;
    if (lstat(path, &status) != 0) {
        reportOpenFailure("%s: %s", path, std::strerror(errno));
        return false;
    }
    if (!S_ISSOCK(status.st_mode) || (status.st_mode & 0777) != 0600 || status.st_uid != geteuid()) {
        reportOpenFailure("%s did not get the owner-only mode", path);
        unlink(path);
        return false;
    }
    endpoint.device = status.st_dev;
    endpoint.inode = status.st_ino;
    return true;
}

// Removes the socket file only while it is the one this launcher made.
void removeOwnEndpoint() {
    struct stat status;
    if (endpoint.path[0] != '\0' && lstat(endpoint.path, &status) == 0 && S_ISSOCK(status.st_mode) &&
        status.st_dev == endpoint.device && status.st_ino == endpoint.inode) {
        unlink(endpoint.path);
    }
    endpoint.path[0] = '\0';
}

// ---------------------------------------------------------------- connections

void sendLine(int descriptor, const char* line) {
    char text[512];
    int length = std::snprintf(text, sizeof text, "%s\n", line);
    if (length > 0) {
        send(descriptor, text, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

// A reply goes out in one send that does not wait: a fresh connection's
// buffer takes far more than any reply, and a client that cannot take it
// loses it rather than holding the launcher.
void sendReply(int descriptor, const char* bytes, size_t length) {
    send(descriptor, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void closeConnection(Connection* connection) {
    close(connection->descriptor);
    connection->inUse = false;
}

void refuse(Connection* connection, const char* reason) {
    char line[256];
    std::snprintf(line, sizeof line, "%s%s", errorPrefix, reason);
    sendLine(connection->descriptor, line);
    closeConnection(connection);
}

void refuseDescriptor(int descriptor, const char* line) {
    sendLine(descriptor, line);
    close(descriptor);
}

void answerStatus(Connection* connection, bool json, SnapshotSource source, void* context) {
    snapshot = RunSnapshot{};
    if (source != nullptr) {
        source(&snapshot, context);
    }
    TextBuffer text = textBufferOn(reply, sizeof reply);
    if (json) {
        formatStatusJson(snapshot, &text);
    } else {
        formatStatusText(snapshot, &text);
    }
    sendReply(connection->descriptor, text.bytes, text.length);
    closeConnection(connection);
}

ControlRequest noRequest() {
    return ControlRequest{ControlAction::none, 0, 0, -1, 0};
}

ControlRequest awaitAnswer(Connection* connection, ControlAction action, int64_t nowMs) {
    connection->stage = Stage::answering;
    connection->deadlineMs = nowMs + requestWithinMs;
    return ControlRequest{action, connection->uid, connection->pid,
                          static_cast<int>(connection - endpoint.connections), connection->serial};
}

ControlRequest handleRequestLine(Connection* connection, size_t length, int64_t nowMs, SnapshotSource source,
                                 void* context) {
    char* line = connection->request;
    line[length] = '\0';
    // A request typed into a tool that ends lines with CR LF is the same request.
    if (length > 0 && line[length - 1] == '\r') {
        line[--length] = '\0';
    }
    // A zero byte would end the comparison early: "status" and garbage after it.
    if (std::strlen(line) != length) {
        refuse(connection, "unknown request");
        return noRequest();
    }
    if (std::strcmp(line, requestStatus) == 0 || std::strcmp(line, requestStatusJson) == 0) {
        answerStatus(connection, std::strcmp(line, requestStatusJson) == 0, source, context);
        return noRequest();
    }
    if (std::strcmp(line, requestStop) == 0) {
        return awaitAnswer(connection, ControlAction::stop, nowMs);
    }
    if (std::strcmp(line, requestForcedStop) == 0) {
        return awaitAnswer(connection, ControlAction::forcedStop, nowMs);
    }
    if (std::strcmp(line, requestRestart) == 0) {
        return awaitAnswer(connection, ControlAction::restart, nowMs);
    }
    refuse(connection, "unknown request");
    return noRequest();
}

enum class ReadResult { more, ended, failed };

ReadResult receiveSome(int descriptor, char* into, size_t room, size_t* received) {
    for (;;) {
        ssize_t count = recv(descriptor, into, room, MSG_DONTWAIT);
        if (count > 0) {
            *received = static_cast<size_t>(count);
            return ReadResult::more;
        }
        *received = 0;
        if (count == 0) {
            return ReadResult::ended;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::more : ReadResult::failed;
    }
}

// Reads what has come of the request line. The line is complete at its
// newline, or when the client has ended its side after it.
ControlRequest readRequest(Connection* connection, int64_t nowMs, SnapshotSource source, void* context) {
    size_t received = 0;
    // One byte of the buffer stays for the terminating zero.
    size_t room = sizeof connection->request - 1 - connection->length;
    ReadResult result = receiveSome(connection->descriptor, connection->request + connection->length, room, &received);
    char* start = connection->request + connection->length;
    connection->length += received;
    connection->request[connection->length] = '\0';
    char* newline = static_cast<char*>(std::memchr(start, '\n', received));
    if (newline != nullptr) {
        return handleRequestLine(connection, static_cast<size_t>(newline - connection->request), nowMs, source,
                                 context);
    }
    if (result == ReadResult::failed || (result == ReadResult::ended && connection->length == 0)) {
        closeConnection(connection);
    } else if (result == ReadResult::ended) {
        return handleRequestLine(connection, connection->length, nowMs, source, context);
    } else if (connection->length == sizeof connection->request - 1) {
        refuse(connection, "request too long");
    }
    return noRequest();
}

// A following client only listens; what it sends is dropped, and its end
// frees its place.
void readFollower(Connection* connection) {
    char discard[256];
    size_t received = 0;
    ReadResult result = receiveSome(connection->descriptor, discard, sizeof discard, &received);
    if (result != ReadResult::more) {
        closeConnection(connection);
    }
}

ControlRequest serviceConnection(Connection* connection, int64_t nowMs, SnapshotSource source, void* context) {
    if (connection->stage == Stage::reading) {
        return readRequest(connection, nowMs, source, context);
    }
    if (connection->stage == Stage::following) {
        readFollower(connection);
    }
    return noRequest();
}

bool allowedPeer(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

Connection* freeConnection() {
    for (Connection& connection : endpoint.connections) {
        if (!connection.inUse) {
            return &connection;
        }
    }
    return nullptr;
}

int acceptDescriptor() {
    int descriptor = -1;
    do {
        descriptor = accept4(endpoint.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (descriptor < 0 && (errno == EINTR || errno == ECONNABORTED));
    return descriptor;
}

void openReserve() {
    if (endpoint.reserve < 0) {
        endpoint.reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
}

// Without a descriptor for it, a waiting connection is taken with the
// reserve's and turned away.
bool turnAwayWithoutDescriptor() {
    if (endpoint.reserve < 0) {
        return false;
    }
    close(endpoint.reserve);
    endpoint.reserve = -1;
    int descriptor = acceptDescriptor();
    bool taken = descriptor >= 0;
    if (taken) {
        refuseDescriptor(descriptor, "error: busy");
    }
    openReserve();
    return taken;
}

// Takes one connection from the listening socket; false when none waits.
bool acceptOne(int64_t nowMs, Connection** accepted) {
    *accepted = nullptr;
    int descriptor = acceptDescriptor();
    if (descriptor < 0) {
        return (errno == EMFILE || errno == ENFILE) && turnAwayWithoutDescriptor();
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || !allowedPeer(peer.uid)) {
        refuseDescriptor(descriptor, errorPermissionDenied);
        return true;
    }
    Connection* connection = freeConnection();
    if (connection == nullptr) {
        refuseDescriptor(descriptor, "error: busy");
        return true;
    }
    *connection = Connection{};
    connection->inUse = true;
    connection->descriptor = descriptor;
    connection->stage = Stage::reading;
    connection->uid = peer.uid;
    connection->pid = peer.pid;
    connection->deadlineMs = nowMs + requestWithinMs;
    connection->serial = ++endpoint.nextSerial;
    *accepted = connection;
    return true;
}

// A client sends its request as soon as it has connected: it is read at
// once rather than after another wake.
ControlRequest acceptWaiting(int64_t nowMs, SnapshotSource source, void* context) {
    for (int taken = 0; taken < acceptsPerCall; ++taken) {
        Connection* connection = nullptr;
        if (!acceptOne(nowMs, &connection)) {
            break;
        }
        if (connection != nullptr) {
            ControlRequest request = readRequest(connection, nowMs, source, context);
            if (request.action != ControlAction::none) {
                return request;
            }
        }
    }
    return noRequest();
}

void closeOverdue(int64_t nowMs) {
    for (Connection& connection : endpoint.connections) {
        if (!connection.inUse || connection.stage == Stage::following || connection.deadlineMs > nowMs) {
            continue;
        }
        refuse(&connection, connection.stage == Stage::reading ? "no request within 2 s" : "no answer from zarvo");
    }
}

bool polledStage(const Connection& connection) {
    return connection.inUse && connection.stage != Stage::answering;
}

} // namespace

bool controlOpen(const char* root) {
    if (endpoint.listener >= 0) {
        return true;
    }
    sockaddr_un address;
    if (!controlEndpointAddress(root, &address)) {
        reportOpenFailure("the installation's path is too long for a socket (%zu bytes at most)",
                          sizeof address.sun_path - 1 - std::strlen(controlEndpointName) - 1);
        return false;
    }
    if (!removeStaleEndpoint(address.sun_path)) {
        return false;
    }
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        reportOpenFailure("no socket: %s", std::strerror(errno));
        return false;
    }
    if (!bindOwnerOnly(listener, address) || !checkOwnerOnly(address.sun_path)) {
        close(listener);
        return false;
    }
    if (listen(listener, listenBacklog) != 0) {
        reportOpenFailure("%s: %s", address.sun_path, std::strerror(errno));
        close(listener);
        unlink(address.sun_path);
        return false;
    }
    std::snprintf(endpoint.path, sizeof endpoint.path, "%s", address.sun_path);
    endpoint.listener = listener;
    openReserve();
    return true;
}

void controlReportOpenFailures(bool report) {
    reportOpenFailures = report;
}

int controlPollDescriptors(pollfd* out, int max) {
    int count = 0;
    if (endpoint.listener >= 0 && count < max) {
        out[count++] = pollfd{endpoint.listener, POLLIN, 0};
    }
    for (const Connection& connection : endpoint.connections) {
        if (polledStage(connection) && count < max) {
            out[count++] = pollfd{connection.descriptor, POLLIN, 0};
        }
    }
    return count;
}

int controlTimeoutMs(int64_t nowMs) {
    int64_t soonest = -1;
    for (const Connection& connection : endpoint.connections) {
        if (!connection.inUse || connection.stage == Stage::following) {
            continue;
        }
        int64_t left = connection.deadlineMs > nowMs ? connection.deadlineMs - nowMs : 0;
        if (soonest < 0 || left < soonest) {
            soonest = left;
        }
    }
    return static_cast<int>(soonest);
}

ControlRequest controlService(int64_t nowMs, SnapshotSource source, void* context) {
    pollfd ready[controlDescriptorLimit];
    int count = controlPollDescriptors(ready, controlDescriptorLimit);
    if (count > 0 && poll(ready, static_cast<nfds_t>(count), 0) > 0) {
        bool listenerReady = false;
        for (int k = 0; k < count; ++k) {
            if (ready[k].revents == 0) {
                continue;
            }
            if (ready[k].fd == endpoint.listener) {
                listenerReady = true;
                continue;
            }
            for (Connection& connection : endpoint.connections) {
                if (polledStage(connection) && connection.descriptor == ready[k].fd) {
                    ControlRequest request = serviceConnection(&connection, nowMs, source, context);
                    if (request.action != ControlAction::none) {
                        return request;
                    }
                    break;
                }
            }
        }
        if (listenerReady) {
            ControlRequest request = acceptWaiting(nowMs, source, context);
            if (request.action != ControlAction::none) {
                return request;
            }
        }
    }
    closeOverdue(nowMs);
    return noRequest();
}

void controlAnswer(const ControlRequest& request, bool accepted, const char* reason) {
    if (request.connection < 0 || request.connection >= connectionLimit) {
        return;
    }
    Connection* connection = &endpoint.connections[request.connection];
    if (!connection->inUse || connection->serial != request.serial || connection->stage != Stage::answering) {
        return;
    }
    if (!accepted) {
        refuse(connection, reason);
    } else if (request.action == ControlAction::stop || request.action == ControlAction::forcedStop) {
        sendLine(connection->descriptor, answerStopping);
        connection->stage = Stage::following;
    } else {
        sendLine(connection->descriptor, answerRestarting);
        closeConnection(connection);
    }
}

bool controlClientWaits(const ControlRequest& request) {
    if (request.connection < 0 || request.connection >= connectionLimit) {
        return false;
    }
    const Connection& connection = endpoint.connections[request.connection];
    if (!connection.inUse || connection.serial != request.serial || connection.stage != Stage::answering) {
        return false;
    }
    // A peer that closed its end leaves the connection hung up; one that only
    // shut down its sending side leaves it readable to the end of file.
    pollfd watched{connection.descriptor, 0, 0};
    int ready = 0;
    do {
        ready = poll(&watched, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0 || (ready > 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0);
}

namespace {

// A client that does not read loses the line; one that is gone, or would get
// half a line, loses its place.
void sendProgress(Connection* connection, const char* text, size_t size) {
    ssize_t sent = send(connection->descriptor, text, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    if (sent != static_cast<ssize_t>(size)) {
        closeConnection(connection);
    }
}

// To every following client, or to the one of the request when one is given.
void progressTo(const ControlRequest* request, const char* line) {
    char text[512];
    int length = std::snprintf(text, sizeof text, "%s\n", line);
    if (length <= 0) {
        return;
    }
    size_t size = static_cast<size_t>(length) < sizeof text ? static_cast<size_t>(length) : sizeof text - 1;
    for (Connection& connection : endpoint.connections) {
        if (!connection.inUse || connection.stage != Stage::following) {
            continue;
        }
        if (request == nullptr ||
            (&connection - endpoint.connections == request->connection && connection.serial == request->serial)) {
            sendProgress(&connection, text, size);
        }
    }
}

} // namespace

void controlProgress(const char* line) {
    progressTo(nullptr, line);
}

void controlProgressTo(const ControlRequest& request, const char* line) {
    progressTo(&request, line);
}

void controlCloseEndpoint() {
    if (endpoint.listener >= 0) {
        close(endpoint.listener);
        endpoint.listener = -1;
    }
    if (endpoint.reserve >= 0) {
        close(endpoint.reserve);
        endpoint.reserve = -1;
    }
    removeOwnEndpoint();
    for (Connection& connection : endpoint.connections) {
        if (connection.inUse && connection.stage != Stage::following) {
            refuse(&connection, "zarvo is ending");
        }
    }
}

void controlResetForTests() {
    controlCloseEndpoint();
    for (Connection& connection : endpoint.connections) {
        if (connection.inUse) {
            closeConnection(&connection);
        }
    }
    endpoint = Endpoint{-1, -1, {}, 0, 0, 0, {}};
    reportOpenFailures = true;
}
