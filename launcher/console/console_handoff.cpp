#include "console_handoff.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// One piece at a time, up to this size, goes from the launcher to the thread.
constexpr size_t pieceCapacity = 64 * 1024;
constexpr size_t threadStack = 64 * 1024;

// Shared by the launcher and the thread. The piece belongs to whoever the
// busy flag says: the launcher fills it and sets the flag, the thread writes
// it and clears the flag. The one-page pipe only wakes each side: a byte in it
// means a piece waits, and an empty pipe polls POLLOUT for the launcher.
struct Handoff {
    int console;
    int wakeRead;
    int wakeWrite;
    char* piece;
    size_t length;
    int busy;    // atomic
    int outcome; // atomic: a WriteOutcome met by the thread, done otherwise
    int stop;    // atomic
};

namespace {

bool meansGone(int error) {
    return error == EPIPE || error == EIO || error == ECONNRESET;
}

// Blocks as long as the console takes no more. The shell may have left the
// shared description non-blocking: then the thread waits in poll instead.
WriteOutcome writeWhole(int descriptor, const char* bytes, size_t length) {
    while (length > 0) {
        ssize_t count = write(descriptor, bytes, length);
        if (count > 0) {
            bytes += count;
            length -= static_cast<size_t>(count);
        } else if (count == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd room{descriptor, POLLOUT, 0};
            poll(&room, 1, -1);
        } else if (errno != EINTR) {
            return meansGone(errno) ? WriteOutcome::gone : WriteOutcome::failed;
        }
    }
    return WriteOutcome::done;
}

bool waitForPiece(const Handoff* handoff) {
    for (;;) {
        pollfd wake{handoff->wakeRead, POLLIN, 0};
        if (poll(&wake, 1, -1) >= 0) {
            return !__atomic_load_n(&handoff->stop, __ATOMIC_ACQUIRE) && (wake.revents & POLLIN) != 0;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

void* writeOnHandoff(void* context) {
    Handoff* handoff = static_cast<Handoff*>(context);
    while (waitForPiece(handoff)) {
        if (__atomic_load_n(&handoff->busy, __ATOMIC_ACQUIRE) != 0) {
            WriteOutcome outcome = writeWhole(handoff->console, handoff->piece, handoff->length);
            if (outcome != WriteOutcome::done) {
                __atomic_store_n(&handoff->outcome, static_cast<int>(outcome), __ATOMIC_RELEASE);
            }
            __atomic_store_n(&handoff->busy, 0, __ATOMIC_RELEASE);
        }
        char byte;
        while (read(handoff->wakeRead, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    close(handoff->wakeRead);
    close(handoff->console);
    munmap(handoff->piece, pieceCapacity);
    std::free(handoff);
    return nullptr;
}

bool startThread(Handoff* handoff) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, threadStack);
    // The thread inherits the mask: every signal goes to the launcher's own thread.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    int failed = pthread_create(&thread, &attributes, writeOnHandoff, handoff);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    return failed == 0;
}

// A pipe that one byte fills: POLLOUT on its write end means empty.
bool openWakePipe(Handoff* handoff) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    handoff->wakeRead = ends[0];
    handoff->wakeWrite = ends[1];
    if (fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(sysconf(_SC_PAGESIZE))) < 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    return true;
}

} // namespace

Handoff* startHandoff(int descriptor) {
    Handoff* handoff = static_cast<Handoff*>(std::calloc(1, sizeof(Handoff)));
    if (handoff == nullptr) {
        return nullptr;
    }
    // A descriptor of the thread's own: whatever the launcher closes, the
    // thread never writes to a number that has come to mean something else.
    handoff->console = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    handoff->outcome = static_cast<int>(WriteOutcome::done);
    void* piece = mmap(nullptr, pieceCapacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (handoff->console < 0 || piece == MAP_FAILED) {
        if (handoff->console >= 0) {
            close(handoff->console);
        }
        if (piece != MAP_FAILED) {
            munmap(piece, pieceCapacity);
        }
        std::free(handoff);
        return nullptr;
    }
    handoff->piece = static_cast<char*>(piece);
    if (!openWakePipe(handoff)) {
        close(handoff->console);
        munmap(piece, pieceCapacity);
        std::free(handoff);
        return nullptr;
    }
    if (!startThread(handoff)) {
        close(handoff->wakeRead);
        close(handoff->wakeWrite);
        close(handoff->console);
        munmap(piece, pieceCapacity);
        std::free(handoff);
        return nullptr;
    }
    return handoff;
}

WriteOutcome handoffWrite(Handoff* handoff, const char* bytes, size_t length, size_t* written) {
    *written = 0;
    if (__atomic_load_n(&handoff->busy, __ATOMIC_ACQUIRE) != 0) {
        return WriteOutcome::wouldBlock;
    }
    int met = __atomic_exchange_n(&handoff->outcome, static_cast<int>(WriteOutcome::done), __ATOMIC_ACQ_REL);
    if (met == static_cast<int>(WriteOutcome::gone)) {
        __atomic_store_n(&handoff->outcome, met, __ATOMIC_RELEASE);
        return WriteOutcome::gone;
    }
    if (met == static_cast<int>(WriteOutcome::failed)) {
        return WriteOutcome::failed;
    }
    size_t count = length < pieceCapacity ? length : pieceCapacity;
    std::memcpy(handoff->piece, bytes, count);
    handoff->length = count;
    __atomic_store_n(&handoff->busy, 1, __ATOMIC_RELEASE);
    char byte = 0;
    while (write(handoff->wakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
    *written = count;
    return count == length ? WriteOutcome::done : WriteOutcome::wouldBlock;
}

bool handoffBusy(const Handoff* handoff) {
    return __atomic_load_n(&handoff->busy, __ATOMIC_ACQUIRE) != 0;
}

int handoffPollDescriptor(const Handoff* handoff) {
    return handoff->wakeWrite;
}

void stopHandoff(Handoff* handoff) {
    // The thread may free the record as soon as it sees the flag.
    int wakeWrite = handoff->wakeWrite;
    __atomic_store_n(&handoff->stop, 1, __ATOMIC_RELEASE);
    close(wakeWrite);
}
