// The control commands' side of the endpoint: connect, send the request, show
// the answer, and for a stop follow it until the launcher has ended.

#include "control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "claim.h"
#include "clock.h"
#include "control_protocol.h"

namespace {

// A launcher answers at once; one that does not within this time is stalled
// (stopped, or not yet serving its endpoint).
constexpr int answerWithinDefaultMs = 5000;

LauncherHolderCheck holderCheck = nullptr;

// The installation's claim names the launcher that holds it, whether or not
// it serves its endpoint yet.
bool claimHeld(const char* root, pid_t* holder) {
    ClaimHolder claim = installationHolder(root);
    *holder = claim.pid;
    return claim.state == ClaimState::held;
}
bool processHandles = true;

struct Client {
    int output;
    int errors;
    int answerWithinMs;
    int socket;
    ControlCommand command;
    // The launcher closed the connection without a word while it still
    // holds the installation: it is executing itself anew, and the request
    // waited unread in the old image's queue. The command tries again.
    bool betweenImages;
    bool launcherHolds; // whether it holds the installation, as the claim says
};

// What a command ends with when it could not find out or do what it was
// asked: a status cannot tell whether the launcher runs (the convention's
// "unknown"), the others failed.
int failureOf(const Client& client) {
    return client.command == ControlCommand::status ? controlUnknown : controlFailed;
}

void writeAll(int descriptor, const char* bytes, size_t length) {
    while (length > 0) {
        ssize_t written = write(descriptor, bytes, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        bytes += written;
        length -= static_cast<size_t>(written);
    }
}

__attribute__((format(printf, 2, 3))) void writeFormatted(int descriptor, const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length > 0) {
        writeAll(descriptor, text, static_cast<size_t>(length) < sizeof text ? static_cast<size_t>(length) : sizeof text - 1);
    }
}

int reportNotRunning(const Client& client, ControlCommand command, bool json) {
    if (command == ControlCommand::status && json) {
        writeFormatted(client.output, "{\"running\":false}\n");
    } else if (command == ControlCommand::status) {
        writeFormatted(client.output, "zarvo is not running\n");
    } else {
        writeFormatted(client.errors, "zarvo is not running\n");
    }
    return controlNotRunning;
}

// "5 s", or "300 ms" when not whole seconds.
struct Budget {
    char text[32];
};

Budget budgetOf(const Client& client) {
    Budget budget;
    if (client.answerWithinMs % 1000 == 0) {
        std::snprintf(budget.text, sizeof budget.text, "%d s", client.answerWithinMs / 1000);
    } else {
        std::snprintf(budget.text, sizeof budget.text, "%d ms", client.answerWithinMs);
    }
    return budget;
}

int reportNoAnswer(const Client& client) {
    writeFormatted(client.errors, "zarvo does not answer (no reply within %s)\n", budgetOf(client).text);
    return failureOf(client);
}

// ---------------------------------------------------------------- connecting

enum class Reach { connected, notRunning, notAllowed, noAnswer, failed };

Reach reachOf(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:
        return Reach::notRunning;
    case EACCES:
    case EPERM:
        return Reach::notAllowed;
    case EAGAIN:
    case ETIMEDOUT:
        return Reach::noAnswer;
    default:
        return Reach::failed;
    }
}

// A launcher that does not take connections fills its backlog, and a
// connect would then wait for it: the send timeout bounds that wait.
Reach connectTo(const sockaddr_un& address, int answerWithinMs, int* descriptor) {
    *descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*descriptor < 0) {
        return Reach::failed;
    }
    timeval limit{answerWithinMs / 1000, static_cast<suseconds_t>(answerWithinMs % 1000) * 1000};
    setsockopt(*descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int result = 0;
    do {
        result = connect(*descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return Reach::connected;
    }
    int error = errno;
    close(*descriptor);
    *descriptor = -1;
    errno = error;
    return reachOf(error);
}

pid_t peerPid(int descriptor) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.pid : 0;
}

// The server may have refused and closed already: its line is still to be
// read, so a failed send is not the end.
void sendRequest(int descriptor, const char* request) {
    char line[64];
    int length = std::snprintf(line, sizeof line, "%s\n", request);
    send(descriptor, line, static_cast<size_t>(length), MSG_NOSIGNAL);
}

// ---------------------------------------------------------------- reading

enum class Received { data, ended, timedOut };

// Waits until the deadline (-1: without one) for bytes. The end of the
// connection, reset or not, is its end.
Received receiveUntil(int descriptor, int64_t deadlineMs, char* into, size_t room, size_t* count) {
    *count = 0;
    for (;;) {
        pollfd watched{descriptor, POLLIN, 0};
        int waitMs = deadlineMs < 0 ? -1 : remainingMs(deadlineMs);
        int ready = poll(&watched, 1, waitMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            return Received::timedOut;
        }
        ssize_t received = recv(descriptor, into, room, 0);
        if (received > 0) {
            *count = static_cast<size_t>(received);
            return Received::data;
        }
        if (received < 0 && errno == EINTR) {
            continue;
        }
        return Received::ended;
    }
}

struct Answer {
    char text[16384];
    size_t length;
};

enum class FirstLine { came, closed, timedOut };

// The first line of the answer, within the time the launcher has.
FirstLine readFirstLine(const Client& client, int64_t deadlineMs, Answer* answer) {
    answer->length = 0;
    for (;;) {
        size_t room = sizeof answer->text - 1 - answer->length;
        size_t count = 0;
        Received received = receiveUntil(client.socket, deadlineMs, answer->text + answer->length, room, &count);
        answer->length += count;
        answer->text[answer->length] = '\0';
        if (std::memchr(answer->text, '\n', answer->length) != nullptr || room == count) {
            return FirstLine::came;
        }
        if (received != Received::data) {
            if (answer->length > 0) {
                return FirstLine::came;
            }
            return received == Received::ended ? FirstLine::closed : FirstLine::timedOut;
        }
    }
}

// True when a first line came; otherwise says why none did, unless the
// launcher is between two images (the command then tries again).
bool answered(Client* client, FirstLine first) {
    if (first == FirstLine::timedOut) {
        reportNoAnswer(*client);
    } else if (first == FirstLine::closed && client->launcherHolds) {
        client->betweenImages = true;
    } else if (first == FirstLine::closed) {
        writeFormatted(client->errors, "zarvo closed the connection without an answer\n");
    }
    return first == FirstLine::came;
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool firstLineIs(const Answer& answer, const char* expected) {
    size_t length = std::strlen(expected);
    return answer.length > length && std::strncmp(answer.text, expected, length) == 0 && answer.text[length] == '\n';
}

int reportRefusal(const Client& client, const Answer& answer) {
    writeAll(client.errors, answer.text, answer.length);
    if (answer.length > 0 && answer.text[answer.length - 1] != '\n') {
        writeAll(client.errors, "\n", 1);
    }
    return startsWith(answer.text, errorPermissionDenied) ? controlNotAllowed : failureOf(client);
}

// ---------------------------------------------------------------- the commands

int showStatus(Client& client, int64_t deadlineMs) {
    Answer answer;
    if (!answered(&client, readFirstLine(client, deadlineMs, &answer))) {
        return failureOf(client);
    }
    if (startsWith(answer.text, errorPrefix)) {
        return reportRefusal(client, answer);
    }
    // The rest of the reply follows at once; the launcher closes after it.
    for (;;) {
        size_t room = sizeof answer.text - 1 - answer.length;
        size_t count = 0;
        if (room == 0 ||
            receiveUntil(client.socket, deadlineMs, answer.text + answer.length, room, &count) != Received::data) {
            break;
        }
        answer.length += count;
    }
    writeAll(client.output, answer.text, answer.length);
    return controlDone;
}

// A handle on the launcher's process that tells when it has ended, taken
// while the connection to it is open (so that the pid is still its own);
// -1 where the system has none.
int processHandleOf(pid_t launcher) {
    if (!processHandles || launcher <= 0) {
        return -1;
    }
    return static_cast<int>(syscall(SYS_pidfd_open, launcher, 0));
}

// The connection of a followed stop ends as the launcher's process ends:
// that end comes a moment later.
bool processEnds(int handle, int withinMs) {
    int64_t deadlineMs = monotonicMs() + withinMs;
    for (;;) {
        pollfd watched{handle, POLLIN, 0};
        int ready = poll(&watched, 1, remainingMs(deadlineMs));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

// Without a process handle: whether the launcher whose stop was followed
// has gone, as its endpoint tells. The endpoint is closed before the
// process ends. A launcher that still answers on it has not ended; one of
// another pid is a new launcher, started since.
bool launcherGone(const sockaddr_un& address, pid_t launcher, int answerWithinMs) {
    int descriptor = -1;
    Reach reach = connectTo(address, answerWithinMs, &descriptor);
    if (reach == Reach::notRunning) {
        return true;
    }
    if (reach != Reach::connected) {
        return false;
    }
    bool gone = launcher != 0 && peerPid(descriptor) != launcher;
    if (!gone) {
        // Still taken into the backlog of a listening socket that closes in
        // a moment: that connection ends without an answer.
        sendRequest(descriptor, requestStatus);
        char reply[64];
        size_t count = 0;
        gone = receiveUntil(descriptor, monotonicMs() + answerWithinMs, reply, sizeof reply, &count) ==
               Received::ended;
    }
    close(descriptor);
    return gone;
}

bool launcherEnded(const Client& client, const sockaddr_un& address, pid_t launcher, int handle) {
    if (handle >= 0) {
        return processEnds(handle, client.answerWithinMs);
    }
    return launcherGone(address, launcher, client.answerWithinMs);
}

// The progress lines of a followed stop, looked at whole as they pass: one of
// them says that the stop was forced. A longer line is none of the launcher's.
struct ProgressLines {
    char line[128];
    size_t length;
    bool overlong;
    bool forced;
};

void watchProgress(ProgressLines* lines, const char* bytes, size_t count) {
    for (size_t k = 0; k < count; ++k) {
        if (bytes[k] != '\n') {
            if (lines->length < sizeof lines->line - 1) {
                lines->line[lines->length++] = bytes[k];
            } else {
                lines->overlong = true;
            }
            continue;
        }
        lines->line[lines->length] = '\0';
        lines->forced = lines->forced || (!lines->overlong && std::strcmp(lines->line, progressForced) == 0);
        lines->length = 0;
        lines->overlong = false;
    }
}

int followStop(Client& client, const sockaddr_un& address, int64_t deadlineMs, int handle) {
    pid_t launcher = peerPid(client.socket);
    Answer answer;
    if (!answered(&client, readFirstLine(client, deadlineMs, &answer))) {
        return controlFailed;
    }
    if (!firstLineIs(answer, answerStopping)) {
        return reportRefusal(client, answer);
    }
    writeFormatted(client.output, "Stopping...\n");
    // What came with the answer, then each line as the launcher sends it,
    // for as long as the stop takes.
    ProgressLines lines{};
    size_t first = std::strlen(answerStopping) + 1;
    writeAll(client.output, answer.text + first, answer.length - first);
    watchProgress(&lines, answer.text + first, answer.length - first);
    for (;;) {
        size_t count = 0;
        if (receiveUntil(client.socket, -1, answer.text, sizeof answer.text, &count) != Received::data) {
            break;
        }
        writeAll(client.output, answer.text, count);
        watchProgress(&lines, answer.text, count);
    }
    if (!launcherEnded(client, address, launcher, handle)) {
        writeFormatted(client.errors, "zarvo closed the connection but still runs\n");
        return controlFailed;
    }
    if (lines.forced) {
        writeFormatted(client.output, "zarvo has ended; the stop was forced\n");
        return controlForced;
    }
    writeFormatted(client.output, "zarvo has ended\n");
    return controlDone;
}

int askRestart(Client& client, int64_t deadlineMs) {
    Answer answer;
    if (!answered(&client, readFirstLine(client, deadlineMs, &answer))) {
        return controlFailed;
    }
    if (!firstLineIs(answer, answerRestarting)) {
        return reportRefusal(client, answer);
    }
    writeFormatted(client.output, "Restarting...\n");
    return controlDone;
}

const char* requestFor(ControlCommand command, bool json) {
    switch (command) {
    case ControlCommand::status:
        return json ? requestStatusJson : requestStatus;
    case ControlCommand::stop:
        return requestStop;
    case ControlCommand::forcedStop:
        return requestForcedStop;
    case ControlCommand::restart:
        return requestRestart;
    }
    return requestStatus;
}

// A launcher that holds the installation but has served no endpoint within
// the command's time (one between two images serves it again at once).
int reportNotServing(const Client& client, bool json, pid_t holder) {
    if (client.command == ControlCommand::status && json) {
        writeFormatted(client.output, "{\"running\":true,\"pid\":%d,\"answering\":false}\n", static_cast<int>(holder));
    } else if (client.command == ControlCommand::status) {
        writeFormatted(client.output, "zarvo is running (pid %d) but does not answer (no reply within %s)\n",
                       static_cast<int>(holder), budgetOf(client).text);
    } else {
        writeFormatted(client.errors, "zarvo (pid %d) does not answer (no reply within %s)\n",
                       static_cast<int>(holder), budgetOf(client).text);
    }
    return failureOf(client);
}

int reportUnreachable(const Client& client, bool json, Reach reach, int error) {
    switch (reach) {
    case Reach::notRunning:
        return reportNotRunning(client, client.command, json);
    case Reach::notAllowed:
        writeFormatted(client.errors, "%s: zarvo runs as another user\n", errorPermissionDenied);
        return controlNotAllowed;
    case Reach::noAnswer:
        return reportNoAnswer(client);
    case Reach::connected:
    case Reach::failed:
        break;
    }
    writeFormatted(client.errors, "zarvo cannot be reached: %s\n", std::strerror(error));
    return failureOf(client);
}

// Sends the request and carries the command out on the connection.
int carryOut(Client& client, const sockaddr_un& address, bool json, int64_t deadlineMs) {
    bool stop = client.command == ControlCommand::stop || client.command == ControlCommand::forcedStop;
    int handle = stop ? processHandleOf(peerPid(client.socket)) : -1;
    sendRequest(client.socket, requestFor(client.command, json));
    int status = controlFailed;
    if (client.command == ControlCommand::status) {
        status = showStatus(client, deadlineMs);
    } else if (stop) {
        status = followStop(client, address, deadlineMs, handle);
    } else {
        status = askRestart(client, deadlineMs);
    }
    if (handle >= 0) {
        close(handle);
    }
    return status;
}

// How often a command looks again for a launcher between two images.
constexpr int retryEveryMs = 20;

void pauseBeforeRetry(int64_t deadlineMs) {
    int waitMs = remainingMs(deadlineMs);
    pollfd none{-1, 0, 0};
    poll(&none, 0, waitMs < retryEveryMs ? waitMs : retryEveryMs);
}

} // namespace

// A launcher that holds the installation but does not serve its endpoint, or
// closes a connection without a word, is between two images (or in its first
// moments): the command tries again until its time is up.
int runControlCommandOn(const char* root, ControlCommand command, bool json, int output, int errors,
                        int answerWithinMs) {
    Client client{output, errors, answerWithinMs, -1, command, false, false};
    sockaddr_un address;
    if (!controlEndpointAddress(root, &address)) {
        writeFormatted(errors, "The installation's path is too long for its control endpoint: %s\n", root);
        return failureOf(client);
    }
    int64_t deadlineMs = monotonicMs() + answerWithinMs;
    for (;;) {
        pid_t holder = 0;
        client.launcherHolds = holderCheck != nullptr && holderCheck(root, &holder);
        client.betweenImages = false;
        int left = remainingMs(deadlineMs);
        Reach reach = connectTo(address, left > 0 ? left : 1, &client.socket);
        int status = controlFailed;
        if (reach == Reach::connected) {
            status = carryOut(client, address, json, deadlineMs);
            close(client.socket);
            client.socket = -1;
        } else if (reach != Reach::notRunning || !client.launcherHolds) {
            return reportUnreachable(client, json, reach, errno);
        } else {
            client.betweenImages = true;
        }
        if (!client.betweenImages) {
            return status;
        }
        if (remainingMs(deadlineMs) == 0) {
            return reportNotServing(client, json, holder);
        }
        pauseBeforeRetry(deadlineMs);
    }
}

bool controlCommandNamed(const char* word, ControlCommand* command) {
    struct Named {
        const char* word;
        ControlCommand command;
    };
    constexpr Named commands[] = {{"status", ControlCommand::status},
                                  {"stop", ControlCommand::stop},
                                  {"restart", ControlCommand::restart}};
    for (const Named& named : commands) {
        if (std::strcmp(word, named.word) == 0) {
            *command = named.command;
            return true;
        }
    }
    return false;
}

void useLauncherHolderCheck(LauncherHolderCheck check) {
    holderCheck = check;
}

void useProcessHandlesForTests(bool use) {
    processHandles = use;
}

int runControlCommand(const char* root, ControlCommand command, bool json) {
    if (holderCheck == nullptr) {
        holderCheck = claimHeld;
    }
    return runControlCommandOn(root, command, json, STDOUT_FILENO, STDERR_FILENO, answerWithinDefaultMs);
}
