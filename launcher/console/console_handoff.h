#pragma once

#include <cstddef>

#include "console_sink.h"

// A writer thread for a console that the launcher can only write through the
// description it inherited, a blocking one it must not change: a terminal of
// another user (after su or runuser opening /proc/self/fd/1 fails with
// EACCES), or a pipe or FIFO of another user.
//
// Why a thread: such a write blocks as soon as it asks for more than the
// console has room for, and nothing tells how much room there is. On a
// terminal poll reports POLLOUT once any room is free, and the room freed by
// a reader that read one byte took 1792 bytes in one measurement and 3840 in
// another; a write of up to 4096 bytes then blocked in n_tty_write until the
// reader came back, with SIGTERM unanswered. Writes of at most what a
// terminal can always take have no such size. The thread takes the blocking
// write upon itself; the launcher hands it one piece at a time and never
// waits for it.
//
// The thread has every signal blocked, touches nothing but its record, and
// ends with the image (an exec or an exit ends it wherever it waits).

struct Handoff;

// Starts the thread for the descriptor; nullptr when it cannot be had.
Handoff* startHandoff(int descriptor);

// Hands bytes over: as many as the thread takes in one piece, none while it
// still writes the last one (wouldBlock). A failed or gone console shows in
// the outcome of the next call after the piece that met it.
WriteOutcome handoffWrite(Handoff* handoff, const char* bytes, size_t length, size_t* written);

// Whether the thread still writes a piece.
bool handoffBusy(const Handoff* handoff);

// The descriptor to poll for POLLOUT: ready once the thread is done with its
// piece.
int handoffPollDescriptor(const Handoff* handoff);

// The thread ends once it is done with its piece and frees its record then.
void stopHandoff(Handoff* handoff);
