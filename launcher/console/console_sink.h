#pragma once

#include <cstddef>

// How the console is written, by what its descriptor is: a regular file (or
// a device that cannot stall, such as /dev/null) gets plain writes at its own
// shared offset; a pipe or terminal gets a non-blocking description of the
// launcher's own, so that the description shared with the shell stays as it
// is; a socket gets non-blocking sends. Where no own description can be had,
// a thread of its own writes to the inherited one (console_handoff.h).

enum class SinkMode {
    unopened,
    plain,          // blocking writes on the descriptor as it is
    ownDescription, // non-blocking writes on a description of the launcher's own
    handedOff,      // no own description: a writer thread takes the blocking writes
    pollSized,      // no own description and no thread: writes of what poll says fits
    socket,         // non-blocking sends
    gone,           // the console went away: everything is discarded
};

// What became of a write: all of it went out, the console takes no more now,
// the console went away for good, or the write failed (a full disk, a device
// error) and may succeed later.
enum class WriteOutcome { done, wouldBlock, gone, failed };

struct Handoff;

struct ConsoleSink {
    SinkMode mode;
    int descriptor;
    bool ownDescriptor; // opened here and closed here
    Handoff* handoff;   // the writer thread, when handed off
};

// Chooses how to write to the descriptor.
void openSink(ConsoleSink* sink, int descriptor);

// Writes as much as the console takes now; written tells how much that was.
WriteOutcome sinkWrite(const ConsoleSink& sink, const char* bytes, size_t length, size_t* written);

// Whether bytes that the sink took are still on their way (to a writer thread).
bool sinkBusy(const ConsoleSink& sink);

// The descriptor to poll for POLLOUT after a write that would block.
int sinkPollDescriptor(const ConsoleSink& sink);

// The console went away: closes the own description; later writes are
// discarded.
void closeSink(ConsoleSink* sink);
