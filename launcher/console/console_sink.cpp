#include "console_sink.h"

#include "console_handoff.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// /dev/null, /dev/zero, /dev/full and the like take every write at once.
constexpr unsigned memoryDeviceMajor = 1;

// Writes to these never wait for a reader.
bool cannotStall(const struct stat& status) {
    if (S_ISCHR(status.st_mode)) {
        return major(status.st_rdev) == memoryDeviceMajor;
    }
    return !S_ISFIFO(status.st_mode) && !S_ISSOCK(status.st_mode);
}

// A description of the console that only the launcher uses, so that it can be
// non-blocking without changing the one shared with the shell. Kept above the
// standard descriptors, which may still be closed at this point. Returns -1
// with errno set when it cannot be had.
int openOwnDescription(int descriptor) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor);
    int own;
    do {
        own = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (own < 0 && errno == EINTR);
    if (own >= 0 && own <= STDERR_FILENO) {
        int moved = fcntl(own, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        int savedErrno = errno;
        close(own);
        errno = savedErrno;
        own = moved;
    }
    return own;
}

// Without an own description: a write of at most PIPE_BUF bytes is taken
// whole once poll says the descriptor can take output.
ssize_t writeWhatFits(int descriptor, const char* bytes, size_t length) {
    pollfd ready{descriptor, POLLOUT, 0};
    int events = poll(&ready, 1, 0);
    if (events < 0) {
        return -1;
    }
    if (events == 0) {
        errno = EAGAIN;
        return -1;
    }
    if ((ready.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    return write(descriptor, bytes, length < PIPE_BUF ? length : PIPE_BUF);
}

ssize_t writeOnce(const ConsoleSink& sink, const char* bytes, size_t length) {
    switch (sink.mode) {
    case SinkMode::socket:
        return send(sink.descriptor, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    case SinkMode::pollSized:
        return writeWhatFits(sink.descriptor, bytes, length);
    default:
        return write(sink.descriptor, bytes, length);
    }
}

bool meansGone(int error) {
    return error == EPIPE || error == EIO || error == ECONNRESET;
}

} // namespace

void openSink(ConsoleSink* sink, int descriptor) {
    sink->descriptor = descriptor;
    sink->ownDescriptor = false;
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || cannotStall(status)) {
        sink->mode = SinkMode::plain;
        return;
    }
    if (S_ISSOCK(status.st_mode)) {
        sink->mode = SinkMode::socket;
        return;
    }
    int own = openOwnDescription(descriptor);
    if (own >= 0) {
        sink->mode = SinkMode::ownDescription;
        sink->descriptor = own;
        sink->ownDescriptor = true;
        return;
    }
    // A FIFO whose reader has gone cannot be opened for writing.
    if (errno == ENXIO) {
        sink->mode = SinkMode::gone;
        return;
    }
    sink->handoff = startHandoff(descriptor);
    sink->mode = sink->handoff != nullptr ? SinkMode::handedOff : SinkMode::pollSized;
}

WriteOutcome sinkWrite(const ConsoleSink& sink, const char* bytes, size_t length, size_t* written) {
    *written = 0;
    if (sink.mode == SinkMode::gone) {
        return WriteOutcome::gone;
    }
    if (sink.mode == SinkMode::handedOff) {
        return handoffWrite(sink.handoff, bytes, length, written);
    }
    while (*written < length) {
        ssize_t count = writeOnce(sink, bytes + *written, length - *written);
        if (count > 0) {
            *written += static_cast<size_t>(count);
        } else if (count == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            return WriteOutcome::wouldBlock;
        } else if (errno != EINTR) {
            return meansGone(errno) ? WriteOutcome::gone : WriteOutcome::failed;
        }
    }
    return WriteOutcome::done;
}

bool sinkBusy(const ConsoleSink& sink) {
    return sink.mode == SinkMode::handedOff && handoffBusy(sink.handoff);
}

int sinkPollDescriptor(const ConsoleSink& sink) {
    return sink.mode == SinkMode::handedOff ? handoffPollDescriptor(sink.handoff) : sink.descriptor;
}

void closeSink(ConsoleSink* sink) {
    if (sink->handoff != nullptr) {
        stopHandoff(sink->handoff);
        sink->handoff = nullptr;
    }
    if (sink->ownDescriptor) {
        close(sink->descriptor);
        sink->ownDescriptor = false;
    }
    sink->mode = SinkMode::gone;
}
