#pragma once

// The log's writer process, `zarvo-log` (launcher/log/): made by a double
// fork of the launcher without an exec, it keeps none of the launcher's
// descriptors but its own, blocks every signal, runs below the launcher's
// priority, allocates with mmap, sleeps until woken, takes the queue in
// batches and writes them, and ends once the launcher's image has ended
// and the queue is written. It owns the process and its loop; it calls the
// queue (log_queue), the out buffer (log_lines) and the file (log_rotation),
// and is started by the launcher's side (log_session) alone. It never
// includes the launcher's side: what it needs comes in WriterStart.

#include <cstdint>

#include "log_queue.h"

namespace logfile {

// What a writer starts from; the fork gives it a copy.
struct WriterStart {
    Shared* shared;   // the mapping, made before the fork
    WriterLink link;  // the descriptors it keeps
    const char* path; // FILE, joined to the root
    uint64_t maxBytes;
    int keep;
    int rotationRetryMs;
};

// Starts the writer (a double fork: it is not the launcher's child). False
// when it could not be started; its answer to the first open comes through
// the shared state.
bool startWriterProcess(const WriterStart* start);

} // namespace logfile
