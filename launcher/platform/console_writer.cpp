#include "console_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "colours.h"
#include "platform.h"

namespace {

constexpr size_t kibibyte = 1024;
// What may wait for the console: children's output up to the first limit, the
// launcher's own text also in the reserve beyond it.
constexpr size_t relayedLimit = 4096 * kibibyte;
constexpr size_t ownReserve = 256 * kibibyte;
constexpr size_t ownLimit = relayedLimit + ownReserve;
// Small pieces are gathered up to this much before they are written; a piece
// this large is worth a write of its own.
constexpr size_t gatherLimit = 64 * kibibyte;
constexpr size_t directPiece = 16 * kibibyte;
// A buffer that has drained is kept only up to this size: a stall must not
// leave the launcher's resident memory large.
constexpr size_t restingCapacity = 64 * kibibyte;
constexpr size_t restingRuns = 1024;

// Kinds of bytes in the buffer: the children's output (0..2), the launcher's
// own text, and headers, which no drop count includes.
constexpr int ownKind = consoleSourceCount;
constexpr int headerKind = consoleSourceCount + 1;
constexpr int countedKinds = consoleSourceCount + 1;

// /dev/null, /dev/zero, /dev/full and the like take every write at once.
constexpr unsigned memoryDeviceMajor = 1;

enum class Mode {
    unopened,
    plain,          // blocking writes on the descriptor as it is
    ownDescription, // non-blocking writes on a description of the launcher's own
    pollSized,      // no own description: writes of what poll says fits
    socket,         // non-blocking sends
    gone,           // the console went away: everything is discarded
};

enum class Outcome { done, wouldBlock, gone, failed };

// Which kind the next length bytes of the buffer are, so that bytes lost to a
// failed write can be counted where they came from.
struct Run {
    uint32_t length;
    uint32_t kind;
};

struct Console {
    Mode mode;
    int descriptor;
    bool ownDescriptor; // descriptor was opened here and is closed here
    bool stalled;       // the last write found no room; no new try before a flush

    char* buffer;
    size_t capacity;
    size_t readOffset;
    size_t writeOffset;

    Run* runs;
    size_t runCapacity;
    size_t runRead;
    size_t runWrite;

    char* title;
    size_t titleLength;
    size_t titleCapacity;
    bool titlePending;

    // A header waits for the first bytes of its section.
    int deferredSource;
    char* deferredHeader;
    size_t deferredLength;
    size_t deferredCapacity;

    const char* names[consoleSourceCount];
    bool sectionDropped[consoleSourceCount];
    uint64_t dropped[countedKinds];
    char lastVisible; // the last byte of text accepted, colour sequences aside
};

Console console{};

void* allocateOrAbort(size_t size) {
    void* memory = std::malloc(size);
    if (memory == nullptr) {
        std::abort();
    }
    return memory;
}

// Copies bytes into a block that grows to fit and is kept for the next copy.
void storeCopy(char** block, size_t* capacity, size_t* length, const char* bytes, size_t size) {
    if (*capacity < size) {
        std::free(*block);
        *block = static_cast<char*>(allocateOrAbort(size));
        *capacity = size;
    }
    std::memcpy(*block, bytes, size);
    *length = size;
}

// ---------------------------------------------------------------- the buffer

size_t pendingBytes() {
    return console.writeOffset - console.readOffset;
}

bool writable() {
    return console.mode != Mode::gone && !console.stalled;
}

// The big buffer is mapped directly: the allocator would keep a large block
// that it once handed out, and the memory would stay resident.
char* mapBlock(size_t size) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<char*>(block);
}

void releaseBuffer() {
    if (console.buffer != nullptr) {
        munmap(console.buffer, console.capacity);
    }
    console.buffer = nullptr;
    console.capacity = 0;
    console.readOffset = 0;
    console.writeOffset = 0;
    std::free(console.runs);
    console.runs = nullptr;
    console.runCapacity = 0;
    console.runRead = 0;
    console.runWrite = 0;
}

size_t grownCapacity(size_t needed) {
    size_t capacity = console.capacity < restingCapacity ? restingCapacity : console.capacity;
    while (capacity < needed) {
        capacity *= 2;
    }
    size_t largest = needed > ownLimit ? needed : ownLimit;
    return capacity < largest ? capacity : largest;
}

// Makes room for length more bytes at the end: moves what waits to the front
// when that is enough, otherwise takes a larger block.
bool reserveSpace(size_t length) {
    if (console.capacity - console.writeOffset >= length) {
        return true;
    }
    size_t pending = pendingBytes();
    if (console.capacity - pending >= length) {
        std::memmove(console.buffer, console.buffer + console.readOffset, pending);
    } else {
        size_t capacity = grownCapacity(pending + length);
        char* block = mapBlock(capacity);
        if (block == nullptr) {
            return false;
        }
        if (console.buffer != nullptr) {
            std::memcpy(block, console.buffer + console.readOffset, pending);
            munmap(console.buffer, console.capacity);
        }
        console.buffer = block;
        console.capacity = capacity;
    }
    console.readOffset = 0;
    console.writeOffset = pending;
    return true;
}

void appendRun(int kind, size_t length) {
    if (console.runWrite > console.runRead && console.runs[console.runWrite - 1].kind == static_cast<uint32_t>(kind)) {
        console.runs[console.runWrite - 1].length += static_cast<uint32_t>(length);
        return;
    }
    if (console.runWrite == console.runCapacity) {
        size_t live = console.runWrite - console.runRead;
        if (console.runRead > 0) {
            std::memmove(console.runs, console.runs + console.runRead, live * sizeof(Run));
        } else {
            size_t capacity = console.runCapacity == 0 ? 16 : console.runCapacity * 2;
            void* grown = std::realloc(console.runs, capacity * sizeof(Run));
            if (grown == nullptr) {
                std::abort();
            }
            console.runs = static_cast<Run*>(grown);
            console.runCapacity = capacity;
        }
        console.runRead = 0;
        console.runWrite = live;
    }
    console.runs[console.runWrite++] = Run{static_cast<uint32_t>(length), static_cast<uint32_t>(kind)};
}

// Puts bytes at the end of the buffer; false when no memory could be had.
bool appendBytes(int kind, const char* bytes, size_t length) {
    if (length == 0) {
        return true;
    }
    if (!reserveSpace(length)) {
        return false;
    }
    std::memcpy(console.buffer + console.writeOffset, bytes, length);
    console.writeOffset += length;
    appendRun(kind, length);
    return true;
}

// An empty buffer starts at its front again, and a large one is given back.
void settleEmptyBuffer() {
    if (console.capacity > restingCapacity || console.runCapacity > restingRuns) {
        releaseBuffer();
        return;
    }
    console.readOffset = 0;
    console.writeOffset = 0;
    console.runRead = 0;
    console.runWrite = 0;
}

void consumeFront(size_t length) {
    console.readOffset += length;
    while (length > 0) {
        Run* run = &console.runs[console.runRead];
        if (run->length > length) {
            run->length -= static_cast<uint32_t>(length);
            break;
        }
        length -= run->length;
        ++console.runRead;
    }
    if (pendingBytes() == 0) {
        settleEmptyBuffer();
    }
}

// After a failed write: what waits is lost, and counted where it came from.
// Every section loses its rest too, since its header may have been lost.
void discardPending() {
    for (size_t i = console.runRead; i < console.runWrite; ++i) {
        if (console.runs[i].kind < static_cast<uint32_t>(countedKinds)) {
            console.dropped[console.runs[i].kind] += console.runs[i].length;
        }
    }
    for (bool& dropped : console.sectionDropped) {
        dropped = true;
    }
    settleEmptyBuffer();
}

// ---------------------------------------------------------------- writing

void becomeGone() {
    if (console.ownDescriptor) {
        close(console.descriptor);
        console.ownDescriptor = false;
    }
    releaseBuffer();
    std::free(console.title);
    console.title = nullptr;
    console.titleCapacity = 0;
    console.titlePending = false;
    console.deferredSource = -1;
    console.mode = Mode::gone;
}

// Without an own description: a write of at most PIPE_BUF bytes is taken
// whole once poll says the descriptor can take output.
ssize_t writeWhatFits(const char* bytes, size_t length) {
    pollfd ready{console.descriptor, POLLOUT, 0};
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
    return write(console.descriptor, bytes, length < PIPE_BUF ? length : PIPE_BUF);
}

ssize_t writeOnce(const char* bytes, size_t length) {
    switch (console.mode) {
    case Mode::socket:
        return send(console.descriptor, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Mode::pollSized:
        return writeWhatFits(bytes, length);
    default:
        return write(console.descriptor, bytes, length);
    }
}

bool meansGone(int error) {
    return error == EPIPE || error == EIO || error == ECONNRESET;
}

// Writes as much as the console takes now; written tells how much that was.
Outcome transmit(const char* bytes, size_t length, size_t* written) {
    *written = 0;
    while (*written < length) {
        ssize_t count = writeOnce(bytes + *written, length - *written);
        if (count > 0) {
            *written += static_cast<size_t>(count);
        } else if (count == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            return Outcome::wouldBlock;
        } else if (errno != EINTR) {
            return meansGone(errno) ? Outcome::gone : Outcome::failed;
        }
    }
    return Outcome::done;
}

Outcome drainPending() {
    if (console.mode == Mode::gone) {
        return Outcome::gone;
    }
    size_t pending = pendingBytes();
    if (pending == 0) {
        return Outcome::done;
    }
    size_t written = 0;
    Outcome outcome = transmit(console.buffer + console.readOffset, pending, &written);
    if (written > 0) {
        consumeFront(written);
    }
    if (outcome == Outcome::wouldBlock) {
        console.stalled = true;
    } else if (outcome == Outcome::gone) {
        becomeGone();
    } else if (outcome == Outcome::failed) {
        discardPending();
    }
    return outcome;
}

// ---------------------------------------------------------------- accepting bytes

bool isSequenceParameter(char byte) {
    return byte >= 0x30 && byte <= 0x3F;
}

bool isSequenceFinal(char byte) {
    return byte >= 0x40 && byte <= 0x7E;
}

// The length of the bytes without the colour sequences at their end: whether
// the stream stands at the start of a line depends on the text, not on the
// reset that follows every message.
size_t textLength(const char* bytes, size_t length) {
    constexpr size_t longestParameters = 16;
    while (length >= 3 && isSequenceFinal(bytes[length - 1])) {
        size_t start = length - 1;
        while (start > 0 && length - start <= longestParameters && isSequenceParameter(bytes[start - 1])) {
            --start;
        }
        if (start < 2 || bytes[start - 1] != '[' || bytes[start - 2] != '\x1b') {
            break;
        }
        length = start - 2;
    }
    return length;
}

void noteAccepted(const char* bytes, size_t length) {
    size_t text = textLength(bytes, length);
    if (text > 0) {
        console.lastVisible = bytes[text - 1];
    }
}

// Takes a piece into the stream: written at once or kept in the buffer, as
// long as it fits under the limit. Returns how many of its bytes were
// dropped: all of them, or the rest of a large piece of which the console
// took only a part.
size_t acceptPiece(int kind, const char* bytes, size_t length, size_t limit) {
    if (writable() && pendingBytes() > 0 && pendingBytes() + length > gatherLimit) {
        drainPending();
    }
    if (console.mode == Mode::gone) {
        return 0;
    }
    size_t sent = 0;
    if (writable() && pendingBytes() == 0 && length >= directPiece) {
        Outcome outcome = transmit(bytes, length, &sent);
        if (outcome == Outcome::gone) {
            becomeGone();
            return 0;
        }
        if (outcome == Outcome::wouldBlock) {
            console.stalled = true;
        } else if (outcome == Outcome::failed) {
            noteAccepted(bytes, sent);
            return length - sent;
        }
    }
    size_t rest = length - sent;
    if (rest > 0 && (pendingBytes() + rest > limit || !appendBytes(kind, bytes + sent, rest))) {
        noteAccepted(bytes, sent);
        return rest;
    }
    noteAccepted(bytes, length);
    if (writable() && pendingBytes() >= gatherLimit) {
        drainPending();
    }
    return 0;
}

void dropSection(int source, size_t length) {
    console.sectionDropped[source] = true;
    console.dropped[source] += length;
}

// A header that waits when anything else comes goes out on its own, in its
// place.
void settleDeferredHeader() {
    int source = console.deferredSource;
    if (source < 0) {
        return;
    }
    console.deferredSource = -1;
    if (acceptPiece(headerKind, console.deferredHeader, console.deferredLength, relayedLimit) > 0) {
        console.sectionDropped[source] = true;
    }
}

// The first bytes of a section take its header along; both fit or neither goes.
void acceptFirstPiece(int source, const char* bytes, size_t length) {
    console.deferredSource = -1;
    if (pendingBytes() + console.deferredLength + length > relayedLimit) {
        dropSection(source, length);
        return;
    }
    if (acceptPiece(headerKind, console.deferredHeader, console.deferredLength, relayedLimit) > 0) {
        dropSection(source, length);
        return;
    }
    size_t lost = acceptPiece(source, bytes, length, relayedLimit);
    if (lost > 0) {
        dropSection(source, lost);
    }
}

// ---------------------------------------------------------------- titles and the warning

enum class TitleOutcome { sent, notBegun, stopped };

// Writes a title; what the console did not take of a begun one waits as the
// launcher's own bytes, so that no half escape sequence is left.
TitleOutcome sendTitle(const char* bytes, size_t length) {
    size_t written = 0;
    Outcome outcome = transmit(bytes, length, &written);
    if (outcome == Outcome::done) {
        return TitleOutcome::sent;
    }
    if (outcome == Outcome::gone) {
        becomeGone();
        return TitleOutcome::stopped;
    }
    if (outcome == Outcome::failed) {
        console.dropped[ownKind] += length - written;
        return TitleOutcome::stopped;
    }
    console.stalled = true;
    if (written == 0) {
        return TitleOutcome::notBegun;
    }
    if (!appendBytes(ownKind, bytes + written, length - written)) {
        console.dropped[ownKind] += length - written;
    }
    return TitleOutcome::sent;
}

// Returns true when the title went out, in full or begun.
bool sendPendingTitle() {
    TitleOutcome outcome = sendTitle(console.title, console.titleLength);
    if (outcome == TitleOutcome::notBegun) {
        return false;
    }
    console.titlePending = false;
    return outcome == TitleOutcome::sent;
}

bool anythingDropped() {
    for (uint64_t count : console.dropped) {
        if (count > 0) {
            return true;
        }
    }
    return false;
}

const char* kindName(int kind, char* fallback, size_t size) {
    if (kind == ownKind) {
        return "launcher";
    }
    if (console.names[kind] != nullptr) {
        return console.names[kind];
    }
    std::snprintf(fallback, size, "child %d", kind);
    return fallback;
}

__attribute__((format(printf, 4, 5))) void appendFormatted(char* text, size_t size, size_t* used, const char* format,
                                                            ...) {
    if (*used >= size) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    int added = std::vsnprintf(text + *used, size - *used, format, arguments);
    va_end(arguments);
    if (added > 0) {
        *used += static_cast<size_t>(added);
    }
    if (*used >= size) {
        *used = size - 1;
    }
}

// The one line that tells what was lost while the console stalled; the
// counts start again from zero.
void appendWarning() {
    char text[512];
    size_t used = 0;
    appendFormatted(text, sizeof text, &used, "%s[WARNING] The console stalled: dropped ",
                    console.lastVisible == '\n' ? "" : "\n");
    const char* separator = "";
    for (int kind = 0; kind < countedKinds; ++kind) {
        if (console.dropped[kind] == 0) {
            continue;
        }
        char fallback[16];
        appendFormatted(text, sizeof text, &used, "%s%" PRIu64 " bytes of %s output", separator, console.dropped[kind],
                        kindName(kind, fallback, sizeof fallback));
        separator = ", ";
        console.dropped[kind] = 0;
    }
    if (used + 1 >= sizeof text) {
        used = sizeof text - 2;
    }
    text[used++] = '\n';
    console.dropped[ownKind] += acceptPiece(ownKind, errorColour, std::strlen(errorColour), ownLimit);
    console.dropped[ownKind] += acceptPiece(ownKind, text, used, ownLimit);
    console.dropped[ownKind] += acceptPiece(ownKind, colourReset, std::strlen(colourReset), ownLimit);
}

bool ensureOpen() {
    if (console.mode == Mode::unopened) {
        openConsole(STDOUT_FILENO);
    }
    return console.mode != Mode::gone;
}

bool validSource(int source) {
    return source >= 0 && source < consoleSourceCount;
}

// ---------------------------------------------------------------- opening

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

} // namespace

// ---------------------------------------------------------------- interface

void openConsole(int descriptor) {
    if (console.mode != Mode::unopened) {
        return;
    }
    console.descriptor = descriptor;
    console.deferredSource = -1;
    console.lastVisible = '\n';
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || cannotStall(status)) {
        console.mode = Mode::plain;
        return;
    }
    if (S_ISSOCK(status.st_mode)) {
        console.mode = Mode::socket;
        return;
    }
    int own = openOwnDescription(descriptor);
    if (own >= 0) {
        console.mode = Mode::ownDescription;
        console.descriptor = own;
        console.ownDescriptor = true;
    } else {
        // A FIFO whose reader has gone cannot be opened for writing.
        console.mode = errno == ENXIO ? Mode::gone : Mode::pollSized;
    }
}

void closeConsoleForTests() {
    if (console.mode != Mode::gone) {
        becomeGone();
    }
    std::free(console.deferredHeader);
    console = Console{};
}

void writeConsole(const char* bytes, size_t length) {
    if (length == 0 || !ensureOpen()) {
        return;
    }
    settleDeferredHeader();
    console.dropped[ownKind] += acceptPiece(ownKind, bytes, length, ownLimit);
}

void consoleNameSource(int source, const char* name) {
    if (validSource(source)) {
        console.names[source] = name;
    }
}

void consoleRelayHeader(int source, const char* bytes, size_t length) {
    if (!validSource(source) || !ensureOpen()) {
        return;
    }
    settleDeferredHeader();
    console.sectionDropped[source] = false;
    storeCopy(&console.deferredHeader, &console.deferredCapacity, &console.deferredLength, bytes, length);
    console.deferredSource = source;
}

void consoleRelay(int source, const unsigned char* bytes, size_t length) {
    if (!validSource(source) || length == 0 || !ensureOpen()) {
        return;
    }
    const char* text = reinterpret_cast<const char*>(bytes);
    if (console.deferredSource == source) {
        acceptFirstPiece(source, text, length);
        return;
    }
    settleDeferredHeader();
    if (console.sectionDropped[source]) {
        console.dropped[source] += length;
        return;
    }
    size_t lost = acceptPiece(source, text, length, relayedLimit);
    if (lost > 0) {
        dropSection(source, lost);
    }
}

void consoleRelaySink(void* context, const unsigned char* bytes, size_t length) {
    consoleRelay(static_cast<int>(reinterpret_cast<intptr_t>(context)), bytes, length);
}

void consoleTitle(const char* bytes, size_t length) {
    if (length == 0 || !ensureOpen()) {
        return;
    }
    if (!console.titlePending && writable() && pendingBytes() == 0 &&
        sendTitle(bytes, length) != TitleOutcome::notBegun) {
        return;
    }
    if (console.mode == Mode::gone) {
        return;
    }
    storeCopy(&console.title, &console.titleCapacity, &console.titleLength, bytes, length);
    console.titlePending = true;
}

void flushConsole() {
    if (!ensureOpen()) {
        return;
    }
    console.stalled = false;
    // Once everything has gone out: the warning about what was lost (once:
    // what the warning itself loses waits for the next flush), then the title
    // that waited.
    bool warned = false;
    while (drainPending() == Outcome::done) {
        if (anythingDropped() && !warned) {
            appendWarning();
            warned = true;
        } else if (!console.titlePending || !sendPendingTitle()) {
            return;
        }
    }
}

int consolePollDescriptor() {
    if (console.mode == Mode::unopened || console.mode == Mode::gone) {
        return -1;
    }
    return pendingBytes() > 0 || console.titlePending ? console.descriptor : -1;
}

bool consoleGone() {
    return console.mode == Mode::gone;
}

bool consoleKeepsUp() {
    return pendingBytes() <= relayedLimit / 2;
}

void drainConsoleBeforeExit() {
    constexpr int drainLimitMs = 5000;
    constexpr int stallMs = 300;
    int64_t deadline = monotonicMs() + drainLimitMs;
    flushConsole();
    for (int descriptor = consolePollDescriptor(); descriptor >= 0 && remainingMs(deadline) > 0;
         descriptor = consolePollDescriptor()) {
        pollfd writable{descriptor, POLLOUT, 0};
        int timeout = remainingMs(deadline) < stallMs ? remainingMs(deadline) : stallMs;
        if (poll(&writable, 1, timeout) == 0) {
            break;
        }
        flushConsole();
    }
}
