#pragma once

#include <cstddef>
#include <cstdint>

#include "process_table.h"

// Reading the children's pipes: the relay of their error output to the
// console and the scan of the status channel, each read into the buffer it
// is handed.
//
// Error output is relayed when it arrives, not only in the loop's passes: a
// line reaches the console within milliseconds. A section of a child's
// output (its header, then its bytes) goes on while the child writes with
// pauses shorter than the loop's pass interval and nothing else comes in
// between; the console starts a new one wherever another child's output or a
// message of the launcher came in between.

struct ReadBuffer {
    unsigned char* bytes;
    size_t size;
};

// Relays what the child's error pipe holds, up to a share that leaves the
// other children their turn, and stops early when the console asks to hold
// the children back or a request waits.
void relayErrorOutput(Child* child, const ReadBuffer& buffer);

// Whether the loop watches the child's error pipe now: not during the short
// pause after a read that emptied the pipe of a child that writes slowly but
// without rest (a web server's access log under load), so that one wake-up
// moves many of its lines instead of one each.
bool relayWatchesErrorPipe(const Child* child, int64_t nowNs);

// Relays the children whose pause has ended, at once: a wait first would
// only find what the pause let gather, and cost a wake-up more.
void relayAfterGatheringPauses(const ReadBuffer& buffer);

// The nanoseconds until the first of those pauses ends, or -1 when none runs.
int64_t relayPauseEndsInNs(int64_t nowNs);

// Reads the child's error pipe until it is empty (what an ended child wrote
// last), then hands over what the relay held back of its last bytes.
void drainEndedErrorPipe(Child* child, const ReadBuffer& buffer);

// The status channel is scanned; the other children's standard output is
// read only so that they never block on a full pipe.
void drainStandardOutput(Child* child, const ReadBuffer& buffer);
