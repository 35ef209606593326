#pragma once

// The writer's out buffer (launcher/log/): a batch of the queue's records
// made into the log's lines, each stamped with the local time at which its
// first byte was handed over, the relayed records read from their relay
// pipes and shown in the console's visible form, the losses counted and
// reported in a line of their own, the rotation asked for before a line
// that would take the file past its maximum. It owns the out buffer, the
// stamps and the accounting of what was lost; it calls the queue, the file
// (log_rotation) and relay.h, and is called by the writer's loop
// (log_writer) alone. Nothing here allocates.

#include <cstddef>
#include <cstdint>

#include "log_writer_state.h"

namespace logfile {

// Every record of a batch taken from the queue, into the out buffer.
void writeBatch(Writer* writer, const QueueBuffer* batch);

// Writes the out buffer. What the file does not take is counted as lost.
void flushOut(Writer* writer);

// Relayed bytes whose record found the queue full: they are lost, and the
// pipe must not keep them for the next record.
void discardOrphans(Writer* writer, int pipe, uint64_t orphaned);

// Bytes dropped at the queue lie between the batch just written and the
// next: the line open there lost its rest.
void takeOverflow(Writer* writer, uint64_t overflow);

// Called between batches, when the out buffer is empty. At rest the pages
// beyond the resting size go back to the system.
void resizeOut(Writer* writer, size_t capacity);

} // namespace logfile
