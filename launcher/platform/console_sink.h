#pragma once

#include <cstddef>

// How the console is written, by what its descriptor is: a regular file (or
// a device that cannot stall, such as /dev/null) gets plain writes at its own
// shared offset; a pipe or terminal gets a non-blocking description of the
// launcher's own, so that the description shared with the shell stays as it
// is; a socket gets non-blocking sends. Where no own description can be had,
// writes go to the inherited one, only as much as it can take without
// waiting.

enum class SinkMode {
    unopened,
    plain,          // blocking writes on the descriptor as it is
    ownDescription, // non-blocking writes on a description of the launcher's own
    pollSized,      // no own description: writes of what poll says fits
    socket,         // non-blocking sends
    gone,           // the console went away: everything is discarded
};

// What became of a write: all of it went out, the console takes no more now,
// the console went away for good, or the write failed (a full disk, a device
// error) and may succeed later.
enum class WriteOutcome { done, wouldBlock, gone, failed };

struct ConsoleSink {
    SinkMode mode;
    int descriptor;
    bool ownDescriptor; // opened here and closed here
};

// Chooses how to write to the descriptor.
void openSink(ConsoleSink* sink, int descriptor);

// Writes as much as the console takes now; written tells how much that was.
WriteOutcome sinkWrite(const ConsoleSink& sink, const char* bytes, size_t length, size_t* written);

// The console went away: closes the own description; later writes are
// discarded.
void closeSink(ConsoleSink* sink);
