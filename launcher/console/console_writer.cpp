#include "console_writer.h"

#include <unistd.h>

#include <poll.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "colours.h"
#include "console_queue.h"
#include "console_sink.h"
#include "log_file.h"
#include "platform.h"

// What the console shows, in which order, and what is kept in preference when
// it does not keep up. Everything arrives in one of two forms, each taken in
// one place: a message of the launcher's own (a colour and a text, see
// acceptMessage) and bytes relayed from a child (see acceptRelayed). A switch
// that leaves the colours out, or a copy of everything to a log, belongs
// there.

namespace {

// Small pieces are gathered up to this much before they are written; a piece
// this large is worth a write of its own.
constexpr size_t gatherLimit = 64 * queueKibibyte;
constexpr size_t directPiece = 16 * queueKibibyte;

// A console whose writes fail (a full disk, /dev/full) is tried again at this
// pace; what arrives in between waits, or is counted as lost.
constexpr int retryPauseMs = 250;

// Once this much waits for a console that takes output, the children are held
// back (their pipes are left unread, and a child that writes faster than the
// console reads waits in its write, as on a terminal of its own) instead of
// losing what they write. Small, so that a line of another child never waits
// behind much: the console takes this in well under a millisecond.
constexpr size_t holdLimit = 256 * queueKibibyte;
// A console that has taken nothing for this long while output waits has
// stalled (a terminal stopped with Ctrl-S, an SSH session whose reader is
// gone): the children are no longer held for it, and what does not fit is
// dropped as a whole section. A terminal scrolling under a flood or a pipe into
// a slower reader takes something every few milliseconds; a second of a held
// web server once per stall costs the game little.
constexpr int stallAfterMs = 1000;

struct Console {
    ConsoleSink sink;
    ConsoleQueue queue;
    bool stalled;      // the last write found no room; no new try before a flush
    int64_t retryAtMs; // after a failed write: no new try before then (0: none)
    bool failing;      // the last write failed; nothing was taken since
    int64_t takenAtMs; // when the console last took bytes, or bytes began to wait

    // The report of a gap, or what the console has not taken of it yet; it
    // goes out before anything that waits behind it.
    char warning[512];
    size_t warningLength;
    size_t warningSent;

    char* title;
    size_t titleLength;
    size_t titleCapacity;
    bool titlePending;

    int deferredSource; // a header waits for the first bytes of its section

    const char* names[consoleSourceCount];
    bool sectionDropped[consoleSourceCount];
    char lastVisible; // the last byte of text accepted, colours aside
    bool cutMidLine;  // that line lost its rest, and no report stands after it
    char lastWritten[8]; // the last bytes that went out, newest last

    bool plain;      // NO_COLOR: no colour sequences, every text the same
    bool noTitles;   // --no-title: titles are left out
};

Console console{};

// The log's copy of the stream: the same texts and headers without colours,
// whatever the console takes of them.
struct LogCopy {
    int deferredSource; // a header waits for the first bytes of its section
    bool midLine;       // the last byte given to the log ended no line
};

LogCopy logCopy{-1, false};

// Whose section the stream is in: the child whose header began it, or -1
// after a message of the launcher's own. A child's bytes that come while
// another section stands begin a section of their own.
int currentSection = -1;

// The convention of no-color.org: set and not empty.
bool noColourAsked() {
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && value[0] != '\0';
}

// A colour sequence as the console shows it: none at all when plain.
const char* shade(const char* colour) {
    return console.plain ? "" : colour;
}

bool validSource(int source) {
    return source >= 0 && source < consoleSourceCount;
}

bool midLine() {
    return console.lastVisible != '\n';
}

// ---------------------------------------------------------------- writing

void becomeGone() {
    closeSink(&console.sink);
    queueRelease(&console.queue);
    std::free(console.title);
    console.title = nullptr;
    console.titleCapacity = 0;
    console.titlePending = false;
    console.warningLength = 0;
    console.warningSent = 0;
    console.deferredSource = -1;
}

bool gone() {
    return console.sink.mode == SinkMode::gone;
}

bool backingOff() {
    if (console.retryAtMs == 0) {
        return false;
    }
    if (monotonicMs() < console.retryAtMs) {
        return true;
    }
    console.retryAtMs = 0;
    return false;
}

bool writable() {
    return !gone() && !console.stalled && !backingOff();
}

bool warningWaits() {
    return console.warningSent < console.warningLength;
}

void noteWritten(const char* bytes, size_t length) {
    constexpr size_t kept = sizeof console.lastWritten;
    if (length >= kept) {
        std::memcpy(console.lastWritten, bytes + length - kept, kept);
        return;
    }
    std::memmove(console.lastWritten, console.lastWritten + length, kept - length);
    std::memcpy(console.lastWritten + kept - length, bytes, length);
}

// Whether what went out ends a line: a message ends in its text and then
// the reset.
bool writtenEndsLine() {
    constexpr size_t kept = sizeof console.lastWritten;
    size_t reset = std::strlen(colourReset);
    if (console.lastWritten[kept - 1] == '\n') {
        return true;
    }
    return std::memcmp(console.lastWritten + kept - reset, colourReset, reset) == 0 &&
           console.lastWritten[kept - reset - 1] == '\n';
}

// A write failed: what waits is lost, counted where it came from, and the
// console is tried again a little later. Every section loses its rest too,
// since its header may have been lost.
void failWrite() {
    if (warningWaits()) {
        queueDrop(&console.queue, ownKind, console.warningLength - console.warningSent, !writtenEndsLine());
        console.warningLength = 0;
        console.warningSent = 0;
    }
    queueDiscard(&console.queue, !writtenEndsLine());
    for (bool& dropped : console.sectionDropped) {
        dropped = true;
    }
    console.retryAtMs = monotonicMs() + retryPauseMs;
    console.failing = true;
}

// Writes bytes; returns the outcome and tells how many went out.
WriteOutcome transmit(const char* bytes, size_t length, size_t* written) {
    WriteOutcome outcome = sinkWrite(console.sink, bytes, length, written);
    noteWritten(bytes, *written);
    if (*written > 0) {
        console.takenAtMs = monotonicMs();
        console.failing = false;
    }
    if (outcome == WriteOutcome::wouldBlock) {
        console.stalled = true;
    } else if (outcome == WriteOutcome::gone) {
        becomeGone();
    }
    return outcome;
}

WriteOutcome drainWarning() {
    size_t written = 0;
    WriteOutcome outcome = transmit(console.warning + console.warningSent, console.warningLength - console.warningSent,
                                    &written);
    console.warningSent += written;
    if (outcome == WriteOutcome::failed) {
        failWrite();
    }
    return outcome;
}

// Writes what waits before the gap (all of it when there is none).
WriteOutcome drainFront() {
    size_t length = 0;
    const char* front = queueFront(console.queue, &length);
    if (length == 0) {
        return WriteOutcome::done;
    }
    size_t written = 0;
    WriteOutcome outcome = transmit(front, length, &written);
    if (written > 0 && !gone()) {
        queueConsume(&console.queue, written);
    }
    if (outcome == WriteOutcome::failed) {
        failWrite();
    }
    return outcome;
}

// ---------------------------------------------------------------- the report of a gap

// "child " and any int.
constexpr size_t kindNameRoom = 24;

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

bool anythingLost(const QueueGap& gap) {
    for (uint64_t count : gap.dropped) {
        if (count > 0) {
            return true;
        }
    }
    return false;
}

// The one line, at the gap, that tells what was lost there.
void formWarning(const QueueGap& gap) {
    console.warningLength = 0;
    console.warningSent = 0;
    if (!anythingLost(gap)) {
        return;
    }
    char* text = console.warning;
    size_t size = sizeof console.warning;
    size_t used = 0;
    appendFormatted(text, size, &used, "%s%s[WARNING] The console stalled: dropped ", shade(errorColour),
                    gap.midLine ? "\n" : "");
    const char* separator = "";
    for (int kind = 0; kind < countedKinds; ++kind) {
        if (gap.dropped[kind] == 0) {
            continue;
        }
        char fallback[kindNameRoom];
        appendFormatted(text, size, &used, "%s%" PRIu64 " bytes of %s output", separator, gap.dropped[kind],
                        kindName(kind, fallback, sizeof fallback));
        separator = ", ";
    }
    size_t tail = 1 + std::strlen(shade(colourReset));
    if (used + tail >= size) {
        used = size - tail - 1;
    }
    text[used++] = '\n';
    std::memcpy(text + used, shade(colourReset), tail - 1);
    console.warningLength = used + tail - 1;
    console.warningSent = 0;
}

// ---------------------------------------------------------------- titles

// Writes a title; what the console did not take of a begun one waits as the
// launcher's own bytes, so that no half escape sequence is left. Returns
// true when the title went out, in full or begun.
bool sendTitle(const char* bytes, size_t length) {
    size_t written = 0;
    WriteOutcome outcome = transmit(bytes, length, &written);
    if (outcome == WriteOutcome::done || outcome == WriteOutcome::gone) {
        return true;
    }
    if (written == 0) {
        if (outcome == WriteOutcome::failed) {
            console.retryAtMs = monotonicMs() + retryPauseMs;
        }
        return false;
    }
    if (outcome == WriteOutcome::failed || !queueAppend(&console.queue, ownKind, bytes + written, length - written)) {
        queueDrop(&console.queue, ownKind, length - written, true);
        if (outcome == WriteOutcome::failed) {
            failWrite();
        }
    }
    return true;
}

void keepTitle(const char* bytes, size_t length) {
    if (console.titleCapacity < length) {
        std::free(console.title);
        console.title = static_cast<char*>(std::malloc(length));
        if (console.title == nullptr) {
            std::abort();
        }
        console.titleCapacity = length;
    }
    std::memcpy(console.title, bytes, length);
    console.titleLength = length;
    console.titlePending = true;
}

// ---------------------------------------------------------------- accepting bytes

bool nothingWaits() {
    return queueIdle(console.queue) && !warningWaits();
}

// Takes a piece into the stream: written at once or kept in the queue, as
// long as it fits under its kind's limit. Returns how many of its bytes were
// lost: all of them, or the rest of a large piece of which the console took
// only a part.
size_t acceptPiece(int kind, const char* bytes, size_t length) {
    if (writable() && queuePending(console.queue) > 0 && queuePending(console.queue) + length > gatherLimit) {
        flushConsole();
    }
    if (gone() || length == 0) {
        return 0;
    }
    size_t sent = 0;
    if (writable() && nothingWaits() && length >= directPiece) {
        WriteOutcome outcome = transmit(bytes, length, &sent);
        if (outcome == WriteOutcome::gone) {
            return 0;
        }
        if (outcome == WriteOutcome::failed) {
            failWrite();
            return length - sent;
        }
    }
    size_t rest = length - sent;
    // Bytes that begin to wait start the time in which the console must take
    // something before it counts as stalled.
    if (queuePending(console.queue) == 0 && rest > 0) {
        console.takenAtMs = monotonicMs();
    }
    if (!queueAppend(&console.queue, kind, bytes + sent, rest)) {
        return rest;
    }
    if (writable() && queuePending(console.queue) >= gatherLimit) {
        flushConsole();
    }
    return 0;
}

void noteText(const char* text, size_t length) {
    if (length > 0) {
        console.lastVisible = text[length - 1];
        console.cutMidLine = false;
    }
}

// Counts bytes as lost at this place in the stream. A line cut here that is
// not followed by the report ends before the next header.
void dropAtEnd(int kind, size_t length) {
    if (length == 0) {
        return;
    }
    if (console.queue.gap.marked && !queueGapAtEnd(console.queue) && midLine()) {
        console.cutMidLine = true;
    }
    queueDrop(&console.queue, kind, length, midLine());
}

void dropSection(int source, size_t length) {
    console.sectionDropped[source] = true;
    dropAtEnd(source, length);
}

// A child's header: its name in the error colour, on a line of its own.
size_t formHeader(int source, char* header, size_t size) {
    char fallback[kindNameRoom];
    int length = std::snprintf(header, size, "%s%s%s:\n%s", console.cutMidLine ? "\n" : "", shade(errorColour),
                               kindName(source, fallback, sizeof fallback), shade(colourReset));
    return length < 0 ? 0 : static_cast<size_t>(length) < size ? static_cast<size_t>(length) : size - 1;
}

bool acceptHeader(int source) {
    char header[128];
    size_t length = formHeader(source, header, sizeof header);
    if (acceptPiece(headerKind, header, length) > 0) {
        return false;
    }
    console.lastVisible = '\n';
    console.cutMidLine = false;
    return true;
}

// A header that waits when anything else comes goes out on its own, in its
// place.
void settleDeferredHeader() {
    int source = console.deferredSource;
    if (source < 0) {
        return;
    }
    console.deferredSource = -1;
    if (!acceptHeader(source)) {
        console.sectionDropped[source] = true;
    }
}

// Bytes of a section whose header is in: what the console cannot take loses
// the rest of the section with it.
void acceptSectionBytes(int source, const char* bytes, size_t length) {
    size_t lost = acceptPiece(source, bytes, length);
    noteText(bytes, length - lost);
    if (lost > 0) {
        dropSection(source, lost);
    }
}

// The first bytes of a section take its header along; both fit or neither goes.
void acceptFirstPiece(int source, const char* bytes, size_t length) {
    console.deferredSource = -1;
    char header[128];
    size_t headerLength = formHeader(source, header, sizeof header);
    if (!queueFits(console.queue, source, headerLength + length) || !acceptHeader(source)) {
        dropSection(source, length);
        return;
    }
    acceptSectionBytes(source, bytes, length);
}

// The launcher's own message: its colour, its text and the reset, or the
// text alone. Kept in preference to children's output.
void acceptMessage(const char* colour, const char* text, size_t length) {
    settleDeferredHeader();
    if (console.plain) {
        colour = nullptr;
    }
    size_t lost = 0;
    if (colour != nullptr) {
        lost += acceptPiece(ownKind, colour, std::strlen(colour));
    }
    size_t textLost = acceptPiece(ownKind, text, length);
    noteText(text, length - textLost);
    lost += textLost;
    if (colour != nullptr) {
        lost += acceptPiece(ownKind, colourReset, std::strlen(colourReset));
    }
    dropAtEnd(ownKind, lost);
}

// Bytes of a child's current section.
void acceptRelayed(int source, const char* bytes, size_t length) {
    if (console.deferredSource == source) {
        acceptFirstPiece(source, bytes, length);
        return;
    }
    settleDeferredHeader();
    if (console.sectionDropped[source]) {
        dropAtEnd(source, length);
        return;
    }
    acceptSectionBytes(source, bytes, length);
}

// ---------------------------------------------------------------- the log's copy

void logText(const char* bytes, size_t length) {
    logFileWrite(bytes, length);
    logCopy.midLine = bytes[length - 1] != '\n';
}

// A header in the log always starts a line of its own, so that its stamp
// stands before it.
void logHeader(int source) {
    char fallback[kindNameRoom];
    char header[128];
    int length = std::snprintf(header, sizeof header, "%s%s:\n", logCopy.midLine ? "\n" : "",
                               kindName(source, fallback, sizeof fallback));
    if (length > 0) {
        logText(header, static_cast<size_t>(length) < sizeof header ? static_cast<size_t>(length) : sizeof header - 1);
    }
}

void settleLogHeader() {
    if (logCopy.deferredSource >= 0) {
        int source = logCopy.deferredSource;
        logCopy.deferredSource = -1;
        logHeader(source);
    }
}

void logMessage(const char* text, size_t length) {
    if (!logFileIsOpen()) {
        return;
    }
    settleLogHeader();
    logText(text, length);
}

static_assert(consoleSourceCount <= logSourceCount, "the log shows every source of the console");

// The header of the section that the relayed bytes belong to, or another
// one still waiting, goes in before them.
void settleLogHeaderBefore(int source) {
    if (logCopy.deferredSource != source) {
        settleLogHeader();
    } else {
        logCopy.deferredSource = -1;
        logHeader(source);
    }
}

bool ensureOpen() {
    if (console.sink.mode == SinkMode::unopened) {
        openConsole(STDOUT_FILENO);
    }
    return !gone();
}

// Whether anything is to be written: bytes, a report begun or a title, or
// bytes that a writer thread still writes. A gap alone is not: its report
// goes out with the next output, so that a console that fails costs nothing
// at rest.
bool workWaits() {
    return queuePending(console.queue) > 0 || warningWaits() || console.titlePending || sinkBusy(console.sink);
}

// A writer thread ends with the image: what it has not written yet, and what
// waits for it, goes out first on every end through exit.
void drainAtExit() {
    drainConsoleBeforeExit();
}

} // namespace

// ---------------------------------------------------------------- interface

void openConsole(int descriptor) {
    if (console.sink.mode != SinkMode::unopened) {
        return;
    }
    console.deferredSource = -1;
    console.lastVisible = '\n';
    console.lastWritten[sizeof console.lastWritten - 1] = '\n';
    console.plain = noColourAsked();
    openSink(&console.sink, descriptor);
    if (console.sink.mode == SinkMode::handedOff) {
        std::atexit(drainAtExit);
    }
}

void closeConsoleForTests() {
    if (!gone()) {
        becomeGone();
    }
    console = Console{};
    logCopy = LogCopy{-1, false};
    currentSection = -1;
}

void writeConsoleMessage(const char* colour, const char* text, size_t length) {
    if (length == 0) {
        return;
    }
    currentSection = -1;
    logMessage(text, length);
    if (!ensureOpen()) {
        return;
    }
    acceptMessage(colour, text, length);
}

void writeConsole(const char* bytes, size_t length) {
    writeConsoleMessage(nullptr, bytes, length);
}

void consoleNameSource(int source, const char* name) {
    if (validSource(source)) {
        console.names[source] = name;
    }
}

void consoleRelayHeader(int source) {
    if (!validSource(source)) {
        return;
    }
    currentSection = source;
    if (logFileIsOpen()) {
        settleLogHeader();
        logCopy.deferredSource = source;
    }
    if (!ensureOpen()) {
        return;
    }
    settleDeferredHeader();
    console.sectionDropped[source] = false;
    console.deferredSource = source;
}

namespace {

// A child's bytes that come while another section stands begin one of their
// own.
void enterSection(int source) {
    if (currentSection != source) {
        consoleRelayHeader(source);
    }
}

} // namespace

void consoleRelay(int source, const unsigned char* bytes, size_t length) {
    if (!validSource(source) || length == 0) {
        return;
    }
    enterSection(source);
    if (!ensureOpen()) {
        return;
    }
    acceptRelayed(source, reinterpret_cast<const char*>(bytes), length);
}

void consoleRelaySink(void* context, const unsigned char* bytes, size_t length) {
    consoleRelay(static_cast<int>(reinterpret_cast<intptr_t>(context)), bytes, length);
}

void consoleLogRelayed(int source, size_t inPipe, size_t lost, bool endsLine) {
    if (!validSource(source) || !logFileIsOpen() || inPipe + lost == 0) {
        return;
    }
    enterSection(source);
    settleLogHeaderBefore(source);
    logFileRelayed(source, inPipe, lost);
    // After a loss the log begins the next line itself.
    logCopy.midLine = lost == 0 && !endsLine;
}

void consoleLogRelayEnded(int source) {
    if (validSource(source) && logFileIsOpen()) {
        logFileRelayEnded(source);
    }
}

void consoleLeaveOutTitles(bool leaveOut) {
    console.noTitles = leaveOut;
}

void consoleTitle(const char* bytes, size_t length) {
    if (length == 0 || console.noTitles || !ensureOpen()) {
        return;
    }
    if (!console.titlePending && writable() && nothingWaits() && sendTitle(bytes, length)) {
        return;
    }
    if (!gone()) {
        keepTitle(bytes, length);
    }
}

// In order: the rest of a report, the bytes before the gap, the report of
// the gap, and once nothing else waits the title.
void flushConsole() {
    if (!ensureOpen() || backingOff()) {
        return;
    }
    console.stalled = false;
    for (;;) {
        if (warningWaits()) {
            if (drainWarning() != WriteOutcome::done) {
                return;
            }
        } else if (queueAtGap(console.queue)) {
            formWarning(queueTakeGap(&console.queue));
        } else if (queuePending(console.queue) > 0) {
            if (drainFront() != WriteOutcome::done) {
                return;
            }
        } else if (console.titlePending) {
            if (!sendTitle(console.title, console.titleLength)) {
                return;
            }
            console.titlePending = false;
        } else {
            return;
        }
    }
}

int consolePollDescriptor() {
    if (console.sink.mode == SinkMode::unopened || gone() || console.retryAtMs != 0) {
        return -1;
    }
    return workWaits() ? sinkPollDescriptor(console.sink) : -1;
}

int consoleRetryInMs() {
    if (console.retryAtMs == 0 || gone() || !workWaits()) {
        return -1;
    }
    return remainingMs(console.retryAtMs);
}

bool consoleGone() {
    return gone();
}

namespace {

// Whether enough waits to hold the children back, and how long the console
// has left to take something before it counts as stalled.
ConsoleFlow flowAt(int64_t nowMs, int* leftMs) {
    if (gone() || queuePending(console.queue) < holdLimit) {
        return ConsoleFlow::flowing;
    }
    int64_t left = console.takenAtMs + stallAfterMs - nowMs;
    if (console.failing || left <= 0) {
        return ConsoleFlow::stalled;
    }
    *leftMs = static_cast<int>(left);
    return ConsoleFlow::holding;
}

} // namespace

ConsoleFlow consoleFlow() {
    int leftMs = 0;
    return flowAt(monotonicMs(), &leftMs);
}

int consoleHoldEndsInMs() {
    int leftMs = 0;
    return flowAt(monotonicMs(), &leftMs) == ConsoleFlow::holding ? leftMs : -1;
}

namespace {

// Writes out what waits as long as the console keeps taking it, within the
// limit: a stalled console costs a short moment, a trickling one the limit.
void drainConsoleWithin(int limitMs) {
    constexpr int stallMs = 300;
    int64_t deadline = monotonicMs() + limitMs;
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

} // namespace

void drainConsoleBeforeExit() {
    drainConsoleWithin(5000);
}

// Nothing drives the console while the front blocks in a read of its input,
// and a console written by the writer thread takes one piece at a time.
void flushConsoleBeforeInput() {
    drainConsoleWithin(1000);
}
