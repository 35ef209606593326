/*
 * Sends state messages as datagrams to the Unix socket named by NOTIFY_SOCKET, without ever
 * blocking the caller. One static record holds the socket, the address and the state of the last
 * and the waiting status, so notifyOpen must come before anything can be sent. Status texts are
 * cleaned, compared with the last one sent and limited to one a second; a text that comes too
 * early is held, and notifyDueInMs tells the caller when notifyService should send it. A failure
 * other than a full queue ends sending until the next notifyOpen and leaves one line for the
 * console.
 */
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

struct Notifier {
    int socket = -1;
    sockaddr_un address{};
    socklen_t addressLength = 0;
    bool configured = false; // NOTIFY_SOCKET was set
    bool disabled = false;   // a failure ended notification for this image
    // Room for 64 shown bytes, three dots and the terminator.
    char shownName[shownNameLimit + 4] = {};
    char failureLine[failureLineSize] = {};
    bool failurePending = false;
    char sentStatus[statusLimit + 1] = {};
    bool statusSent = false;
    char heldStatus[statusLimit + 1] = {};
    bool holding = false;
    // Means something only once statusSent or holding is set, and is on the same clock as the
    // nowMs the callers pass.
    int64_t lastStatusMs = 0; // when a status last went out or was tried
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
    // A held status could no longer go out, so dropping it makes notifyDueInMs return -1 instead
    // of waking the caller for nothing.
    notifier.holding = false;
    closeSocket();
}

// A path, or an abstract name after '@' (its first byte becomes zero).
const char* buildAddress(const char* value) {
    size_t length = strlen(value);
    if (value[0] != '/' && value[0] != '@') {
        return "not an absolute path or an abstract name after '@'";
    }
    // A path must leave room for its terminating zero; an abstract name has none and may fill
    // sun_path completely.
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
    // The length bounds an abstract name, in which zero bytes count too, so no terminator is
    // included: "@abc" gives the offset of sun_path plus 4. For a path the zeroed address supplies
    // the terminator.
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
    // The receiver's queue is full for now, which is no reason to disable. Only a status is kept
    // for another try; for other messages the caller gets busy and nothing is held.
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
        // Steps back while the first byte cut off is a UTF-8 continuation byte. With a two-byte
        // character at indexes 199 and 200, length goes from 200 to 199 and the whole character is
        // left out.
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

// Replaces any status already held, so only the newest goes out. Copies the full array size, so
// clean must point to a buffer of statusLimit + 1 bytes, not to a shorter string.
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

// Without a status sent there is no interval to keep, so the first one goes out at once.
bool withinInterval(int64_t nowMs) {
    return notifier.statusSent && nowMs - notifier.lastStatusMs < statusIntervalMs;
}

bool sameAsSent(const char* clean) {
    return notifier.statusSent && strcmp(clean, notifier.sentStatus) == 0;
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
    // Set before anything can fail, so that later calls answer dropped rather than off. The shown
    // name must also be stored before disable puts it into its line.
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

NotifyResult notifyReady() {
    return sendText("READY=1");
}

NotifyResult notifyReloading() {
    char message[64];
    snprintf(message, sizeof message, "RELOADING=1\nMONOTONIC_USEC=%" PRId64, monotonicMicroseconds());
    return sendText(message);
}

NotifyResult notifyStopping() {
    return sendText("STOPPING=1");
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
    // While a status is held, a newer one takes its place even if the second is over;
    // notifyService does the sending.
    if (notifier.holding || withinInterval(nowMs)) {
        holdStatus(clean);
        return NotifyResult::held;
    }
    return sendStatus(clean, nowMs);
}

// Fits a poll timeout: -1 when nothing is held, 0 when overdue. With the last status at 5000 and
// nowMs at 5300 it gives 700. The cap also keeps a clock value before lastStatusMs from giving a
// longer wait.
int notifyDueInMs(int64_t nowMs) {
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
    if (!notifier.holding || nowMs - notifier.lastStatusMs < statusIntervalMs) {
        return;
    }
    // Cleared before sending, because sendStatus sets it again when the socket is busy. The local
    // copy keeps holdStatus from copying heldStatus onto itself then.
    notifier.holding = false;
    char clean[statusLimit + 1];
    memcpy(clean, notifier.heldStatus, sizeof clean);
    sendStatus(clean, nowMs);
}

// Gives the line once per failure, then null. The pointer is into the static record, so the text
// must be used before the next notifyOpen or notifyClose resets it.
const char* notifyFailureLine() {
    if (!notifier.failurePending) {
        return nullptr;
    }
    notifier.failurePending = false;
    return notifier.failureLine;
}
