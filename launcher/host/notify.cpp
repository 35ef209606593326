#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int statusIntervalMs = 1000;
// A status is one line of the service manager's overview; longer is cut.
constexpr size_t statusLimit = 200;
constexpr size_t shownNameLimit = 64;
constexpr size_t failureLineSize = 256;
// A state change with the status it brings and its clock: the longest message.
constexpr size_t stateMessageSize = 64 + sizeof "STATUS=" + statusLimit;
// The state changes waiting for room in a full queue. A run changes state a
// few times a minute at most, so this holds more than one retry's worth.
constexpr int pendingStateLimit = 8;

struct Notifier {
    int socket = -1;
    sockaddr_un address{};
    socklen_t addressLength = 0;
    bool configured = false; // NOTIFY_SOCKET was set
    bool disabled = false;   // a failure ended notification for this image
    char shownName[shownNameLimit + 4] = {};
    char failureLine[failureLineSize] = {};
    bool failurePending = false;
    char sentStatus[statusLimit + 1] = {};
    bool statusSent = false;
    char heldStatus[statusLimit + 1] = {};
    bool holding = false;
    int64_t lastStatusMs = 0; // when a status last went out or was tried
    // State changes that met a full queue, oldest first; they go out in
    // order, and before any status, once the retry is due.
    char pendingStates[pendingStateLimit][stateMessageSize] = {};
    int pendingStateCount = 0;
    int64_t stateRetryMs = 0;
};

Notifier notifier;

// The name goes into a console line: cut, and without control bytes.
void rememberShownName(const char* value) {
    size_t length = 0;
    while (value[length] != '\0' && length < shownNameLimit) {
        unsigned char byte = static_cast<unsigned char>(value[length]);
        notifier.shownName[length] = byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '?';
        ++length;
    }
    if (value[length] != '\0') {
        memcpy(notifier.shownName + length, "...", 3);
        length += 3;
    }
    notifier.shownName[length] = '\0';
}

void closeSocket() {
    if (notifier.socket >= 0) {
        close(notifier.socket);
        notifier.socket = -1;
    }
}

// From now on nothing more is sent by this image; the console gets one line.
void disable(const char* reason) {
    snprintf(notifier.failureLine, sizeof notifier.failureLine,
             "[WARNING] Cannot notify the service manager at %s: %s; no further notifications\n",
             notifier.shownName, reason);
    notifier.failurePending = true;
    notifier.disabled = true;
    notifier.holding = false;
    notifier.pendingStateCount = 0;
    closeSocket();
}

// A path, or an abstract name after '@' (its first byte becomes zero).
const char* buildAddress(const char* value) {
    size_t length = strlen(value);
    if (value[0] != '/' && value[0] != '@') {
        return "not an absolute path or an abstract name after '@'";
    }
    if (length > sizeof notifier.address.sun_path || (value[0] == '/' && length == sizeof notifier.address.sun_path)) {
        return "the name is too long for a socket";
    }
    if (value[0] == '@' && length == 1) {
        return "an empty abstract name";
    }
    notifier.address.sun_family = AF_UNIX;
    memcpy(notifier.address.sun_path, value, length);
    if (value[0] == '@') {
        notifier.address.sun_path[0] = '\0';
    }
    notifier.addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    return nullptr;
}

NotifyResult sendMessage(const char* text, size_t length) {
    if (!notifier.configured) {
        return NotifyResult::off;
    }
    if (notifier.disabled) {
        return NotifyResult::dropped;
    }
    ssize_t result = 0;
    do {
        result = sendto(notifier.socket, text, length, MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&notifier.address), notifier.addressLength);
    } while (result < 0 && errno == EINTR);
    if (result >= 0) {
        return NotifyResult::sent;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        return NotifyResult::busy;
    }
    disable(strerror(errno));
    return NotifyResult::failed;
}

NotifyResult sendText(const char* text) {
    return sendMessage(text, strlen(text));
}

// Control bytes would end the assignment and begin another; a cut never
// splits a multi-byte character.
void cleanStatus(const char* text, char (&clean)[statusLimit + 1]) {
    size_t length = strnlen(text, statusLimit + 1);
    if (length > statusLimit) {
        length = statusLimit;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    for (size_t index = 0; index < length; ++index) {
        unsigned char byte = static_cast<unsigned char>(text[index]);
        clean[index] = byte < 0x20 || byte == 0x7f ? ' ' : static_cast<char>(byte);
    }
    clean[length] = '\0';
}

void holdStatus(const char* clean) {
    memcpy(notifier.heldStatus, clean, sizeof notifier.heldStatus);
    notifier.holding = true;
}

NotifyResult sendStatus(const char* clean, int64_t nowMs) {
    char message[sizeof "STATUS=" + statusLimit];
    snprintf(message, sizeof message, "STATUS=%s", clean);
    NotifyResult result = sendText(message);
    if (result == NotifyResult::sent) {
        memcpy(notifier.sentStatus, clean, sizeof notifier.sentStatus);
        notifier.statusSent = true;
        notifier.lastStatusMs = nowMs;
    } else if (result == NotifyResult::busy) {
        // Tried again once the second is over.
        holdStatus(clean);
        notifier.lastStatusMs = nowMs;
    }
    return result;
}

bool withinInterval(int64_t nowMs) {
    return notifier.statusSent && nowMs - notifier.lastStatusMs < statusIntervalMs;
}

bool sameAsSent(const char* clean) {
    return notifier.statusSent && strcmp(clean, notifier.sentStatus) == 0;
}

const char* statusIn(const char* message) {
    const char* status = strstr(message, "\nSTATUS=");
    return status != nullptr ? status + sizeof "\nSTATUS=" - 1 : nullptr;
}

// A status that went out with a state change counts as the one sent last.
void noteStatusOf(const char* message, int64_t nowMs) {
    const char* status = statusIn(message);
    if (status == nullptr) {
        return;
    }
    size_t length = strcspn(status, "\n");
    memcpy(notifier.sentStatus, status, length);
    notifier.sentStatus[length] = '\0';
    notifier.statusSent = true;
    notifier.lastStatusMs = nowMs;
}

void queueState(const char* message) {
    if (notifier.pendingStateCount == pendingStateLimit) {
        // Only a queue that stays full for many changes gets here: the
        // oldest change matters least.
        memmove(notifier.pendingStates[0], notifier.pendingStates[1],
                sizeof notifier.pendingStates[0] * (pendingStateLimit - 1));
        --notifier.pendingStateCount;
    }
    snprintf(notifier.pendingStates[notifier.pendingStateCount++], stateMessageSize, "%s", message);
}

void dropFirstPendingState() {
    --notifier.pendingStateCount;
    memmove(notifier.pendingStates[0], notifier.pendingStates[1],
            sizeof notifier.pendingStates[0] * static_cast<size_t>(notifier.pendingStateCount));
}

// The pending state changes in order, until the queue is full again.
void sendPendingStates(int64_t nowMs) {
    while (notifier.pendingStateCount > 0) {
        NotifyResult result = sendText(notifier.pendingStates[0]);
        if (result == NotifyResult::busy) {
            notifier.stateRetryMs = nowMs + statusIntervalMs;
            return;
        }
        if (result != NotifyResult::sent) {
            return; // disabled: the queue is gone with it
        }
        noteStatusOf(notifier.pendingStates[0], nowMs);
        dropFirstPendingState();
    }
}

// A state change goes out at once unless older ones still wait; one that
// meets a full queue waits for the next retry, as a status does.
NotifyResult sendState(const char* message, int64_t nowMs) {
    if (!notifier.configured) {
        return NotifyResult::off;
    }
    if (notifier.disabled) {
        return NotifyResult::dropped;
    }
    if (statusIn(message) != nullptr) {
        // Newer than any status held before it.
        notifier.holding = false;
    }
    if (notifier.pendingStateCount > 0) {
        queueState(message);
        return NotifyResult::held;
    }
    NotifyResult result = sendText(message);
    if (result == NotifyResult::sent) {
        noteStatusOf(message, nowMs);
    } else if (result == NotifyResult::busy) {
        queueState(message);
        notifier.stateRetryMs = nowMs + statusIntervalMs;
    }
    return result;
}

// "STATUS=TEXT" after a line end, cleaned as any status; nothing for null.
void appendStatus(char* message, size_t size, const char* status) {
    if (status == nullptr) {
        return;
    }
    char clean[statusLimit + 1];
    cleanStatus(status, clean);
    size_t used = strlen(message);
    snprintf(message + used, size - used, "\nSTATUS=%s", clean);
}

int64_t monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

} // namespace

bool notifyOpen() {
    notifyClose();
    const char* value = getenv("NOTIFY_SOCKET");
    if (value == nullptr || value[0] == '\0') {
        return false;
    }
    notifier.configured = true;
    rememberShownName(value);
    if (const char* fault = buildAddress(value)) {
        disable(fault);
        return false;
    }
    notifier.socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (notifier.socket < 0) {
        disable(strerror(errno));
        return false;
    }
    return true;
}

void notifyClose() {
    closeSocket();
    notifier = Notifier{};
}

NotifyResult notifyReady(int64_t nowMs, const char* status) {
    char message[stateMessageSize] = "READY=1";
    appendStatus(message, sizeof message, status);
    return sendState(message, nowMs);
}

NotifyResult notifyReloading(int64_t nowMs, const char* status) {
    // The clock of the moment the restart began, even when the message waits.
    char message[stateMessageSize];
    snprintf(message, sizeof message, "RELOADING=1");
    appendStatus(message, sizeof message, status);
    size_t used = strlen(message);
    snprintf(message + used, sizeof message - used, "\nMONOTONIC_USEC=%" PRId64, monotonicMicroseconds());
    return sendState(message, nowMs);
}

NotifyResult notifyStopping(int64_t nowMs) {
    return sendState("STOPPING=1", nowMs);
}

NotifyResult notifyStatus(const char* text, int64_t nowMs) {
    if (!notifier.configured) {
        return NotifyResult::off;
    }
    if (notifier.disabled) {
        return NotifyResult::dropped;
    }
    char clean[statusLimit + 1];
    cleanStatus(text != nullptr ? text : "", clean);
    if (sameAsSent(clean)) {
        // A change and its undoing within one second: nothing to tell.
        notifier.holding = false;
        return NotifyResult::unchanged;
    }
    if (notifier.holding || notifier.pendingStateCount > 0 || withinInterval(nowMs)) {
        holdStatus(clean);
        return NotifyResult::held;
    }
    return sendStatus(clean, nowMs);
}

int notifyDueInMs(int64_t nowMs) {
    if (notifier.pendingStateCount > 0) {
        int64_t due = notifier.stateRetryMs - nowMs;
        return due <= 0 ? 0 : static_cast<int>(due > statusIntervalMs ? statusIntervalMs : due);
    }
    if (!notifier.holding) {
        return -1;
    }
    int64_t due = notifier.lastStatusMs + statusIntervalMs - nowMs;
    if (due <= 0) {
        return 0;
    }
    return due > statusIntervalMs ? statusIntervalMs : static_cast<int>(due);
}

void notifyService(int64_t nowMs) {
    if (notifier.pendingStateCount > 0) {
        if (nowMs < notifier.stateRetryMs) {
            return;
        }
        sendPendingStates(nowMs);
        if (notifier.pendingStateCount > 0) {
            return;
        }
    }
    if (!notifier.holding || nowMs - notifier.lastStatusMs < statusIntervalMs) {
        return;
    }
    notifier.holding = false;
    char clean[statusLimit + 1];
    memcpy(clean, notifier.heldStatus, sizeof clean);
    sendStatus(clean, nowMs);
}

const char* notifyFailureLine() {
    if (!notifier.failurePending) {
        return nullptr;
    }
    notifier.failurePending = false;
    return notifier.failureLine;
}
