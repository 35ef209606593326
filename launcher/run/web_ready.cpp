// The test of the web port: one connection at a time, refused ones tried
// again after a pause that grows up to a limit.

#include "web_ready.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "clock.h"
#include "wait_sources.h"

namespace {

// The interpreter listens within milliseconds of its start; the pauses grow
// so that a slow one costs a few wake-ups a second, not a flood.
constexpr int firstPauseMs = 10;
constexpr int longestPauseMs = 250;
// A connection still in progress after this is taken as refused: on the
// loopback address the answer comes at once unless the listener's queue is
// full.
constexpr int attemptLimitMs = 1000;

struct PortWatch {
    bool active = false;
    int32_t port = 0;
    void (*ended)(WebPortEnd, int32_t) = nullptr;
    int64_t giveUpAtMs = 0;
    int64_t nextTryMs = 0;
    int pauseMs = firstPauseMs;
    int connecting = -1; // a connection in progress
    int64_t attemptEndsMs = 0;
    bool registered = false;
};

PortWatch watch;

enum class Attempt { accepted, refused, pending };

void closeConnection() {
    if (watch.connecting >= 0) {
        close(watch.connecting);
        watch.connecting = -1;
    }
}

Attempt beginConnection(int64_t nowMs) {
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return Attempt::refused;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(watch.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (result == 0) {
        close(descriptor);
        return Attempt::accepted;
    }
    // An interrupted connect goes on by itself, like one in progress.
    if (errno == EINPROGRESS || errno == EINTR) {
        watch.connecting = descriptor;
        watch.attemptEndsMs = nowMs + attemptLimitMs;
        return Attempt::pending;
    }
    close(descriptor);
    return Attempt::refused;
}

// The answer to the connection in progress, once it has come.
Attempt finishConnection(int64_t nowMs) {
    pollfd writable{watch.connecting, POLLOUT, 0};
    if (poll(&writable, 1, 0) == 0) {
        if (nowMs < watch.attemptEndsMs) {
            return Attempt::pending;
        }
        closeConnection();
        return Attempt::refused;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(watch.connecting, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    closeConnection();
    return error == 0 ? Attempt::accepted : Attempt::refused;
}

void finish(WebPortEnd end) {
    closeConnection();
    watch.active = false;
    if (watch.ended != nullptr) {
        watch.ended(end, watch.port);
    }
}

// After a refusal: the next try, or the end of the watch.
void scheduleNextTry(int64_t nowMs) {
    if (nowMs >= watch.giveUpAtMs) {
        finish(WebPortEnd::gaveUp);
        return;
    }
    watch.nextTryMs = nowMs + watch.pauseMs;
    watch.pauseMs = watch.pauseMs * 2 > longestPauseMs ? longestPauseMs : watch.pauseMs * 2;
}

void settle(Attempt attempt, int64_t nowMs) {
    if (attempt == Attempt::accepted) {
        finish(WebPortEnd::accepted);
    } else if (attempt == Attempt::refused) {
        scheduleNextTry(nowMs);
    }
}

int watchDescriptors(pollfd* out, int max) {
    if (!watch.active || watch.connecting < 0 || max < 1) {
        return 0;
    }
    out[0] = pollfd{watch.connecting, POLLOUT, 0};
    return 1;
}

int watchTimeoutMs(int64_t nowMs) {
    if (!watch.active) {
        return -1;
    }
    int64_t due = (watch.connecting >= 0 ? watch.attemptEndsMs : watch.nextTryMs) - nowMs;
    return due <= 0 ? 0 : static_cast<int>(due > attemptLimitMs ? attemptLimitMs : due);
}

void serviceWatch(const pollfd*, int, int64_t nowMs) {
    if (!watch.active) {
        return;
    }
    if (watch.connecting >= 0) {
        settle(finishConnection(nowMs), nowMs);
    } else if (nowMs >= watch.nextTryMs) {
        settle(beginConnection(nowMs), nowMs);
    }
}

const WaitSource watchSource{watchDescriptors, watchTimeoutMs, serviceWatch};

} // namespace

void awaitWebPort(int32_t port, void (*ended)(WebPortEnd end, int32_t port)) {
    abandonWebPortWatch();
    if (!watch.registered) {
        addWaitSource(&watchSource);
        watch.registered = true;
    }
    int64_t nowMs = monotonicMs();
    watch.active = true;
    watch.port = port;
    watch.ended = ended;
    watch.giveUpAtMs = nowMs + webPortBoundMs;
    watch.pauseMs = firstPauseMs;
    settle(beginConnection(nowMs), nowMs);
}

void abandonWebPortWatch() {
    closeConnection();
    watch.active = false;
}

bool webPortWatchActive() {
    return watch.active;
}
