#pragma once

// launcher/log/: the log file and its writer process, a file (or two) for
// each program. This header is the only one that the rest of the launcher
// includes; the others are the log's own:
// - log_file.{h,cpp}: the launcher's side, the API below;
// - log_session.{h,cpp}: one open log as the launcher holds it (the mapping,
//   the descriptors, the relay pipes' write ends), the start of its writer
//   and the waits for it;
// - log_writer.{h,cpp}: the writer process `zarvo-log` and its loop, over
//   log_lines.{h,cpp} (the queue's records made into stamped lines) and
//   log_rotation.{h,cpp} (the file on disk and its rotation), which share
//   log_writer_state.h;
// - log_queue.{h,cpp}: the queue that both processes share, the leaf, and
//   log_sources.h, the number of relayed sources.
// Each calls only those listed after it (log_session takes this header's
// options record); the writer and the queue never include this header, and
// the launcher's side reaches the writer only through the queue.
// The log may call base and settings (the command line's defaults for the
// file's size and the number kept); nothing above.

#include <cstddef>
#include <cstdint>

#include "backlog.h"
#include "log_sources.h"

// A log file that keeps everything the console is given, whatever the
// console does, for a reader after the fact (a crash at night, a console that
// stalled and dropped output).
//
// Every line starts with the local time, with milliseconds, at which its
// first byte was handed over, in ISO 8601 and followed by one space:
// "2026-12-19T08:01:02.345+01:00 ". A line not yet ended stays open for the
// next call; a stamp never stands in the middle of a line.
//
// The caller (the supervision loop) never waits on the file: a call copies
// the bytes into a bounded queue, reads the clock once and returns. A writer
// of its own stamps the lines and writes them, so that a full, slow or stuck
// disk (a network or FUSE filesystem) costs log lines, never the game.
// Bytes that find the queue full are counted as lost, like bytes whose write
// failed (once a call found no room, later ones are lost too until the
// writer takes the queue, so that a loss always lies between lines of the
// log). Counts are of the bytes handed over; stamps are not counted.
//
// The writer is a process of its own, not a thread: a write that a network
// or FUSE disk never answers cannot be interrupted, and the kernel would
// hold the launcher's exec (a restart) and its exit until the disk answered
// for as long as a thread of the launcher waited in it. The launcher itself
// never holds a descriptor of the file either (closing one, as an exit does,
// waits for the file's writes on such a disk). The writer is made by a double fork
// (it is not the launcher's child; the middle process is collected at
// once), keeps none of the launcher's descriptors (its standard streams go
// to /dev/null), blocks every signal, and runs 10 nice steps below the
// launcher: where the loop and the writer share a processor, the relay keeps
// its pace and the log loses what it cannot keep up with. The two share one
// mapping (the queue and its state, under a process-shared robust mutex:
// either one killed while holding it never blocks the other) and nothing
// else but the descriptors made for the purpose: an eventfd that wakes the
// writer, one by which it answers a flush, the warning descriptor, the relay
// pipes, and two pipes by which each sees the other's end. A writer that
// died costs lines, never the game: until the launcher has seen its end and
// started another (at most once a minute), the queue and the relay pipes
// fill up and what finds no room is counted (the launcher keeps the pipes'
// read ends too, unread, so that a tee never meets a pipe without reader,
// which would raise SIGPIPE). The writer sleeps
// while nothing waits (no wake-ups at rest: no timer, only those
// descriptors). Once the launcher's image has ended (its end of the
// liveness pipe is close-on-exec, so an exec ends it as an exit or a kill
// does), the writer writes what the queue still holds and ends.
//
// A run of failures (a failed write, a full disk, a full queue) gives one
// warning for the console; once the file takes lines again, one line in the
// log, stamped like the others, says how much was lost:
//   "[WARNING] N bytes were lost here: the log file could not be written"
// The warnings (FILE as given to openLogFile, joined to the root):
//   "[WARNING] Could not write the log file FILE: STRERROR; lines are lost
//    until it works again"
//   "[WARNING] Could not write the log file FILE: the disk does not keep up;
//    lines are lost until it does"
// and the refusals of openLogFile:
//   "[ERROR] Refusing the log file FILE: it is a symbolic link, not written
//    through"
//   "[ERROR] Refusing the log file FILE: it is not a regular file"
//   "[ERROR] Could not open the log file FILE: STRERROR"
//
// openLogFile waits for the writer's first open (so that a refusal is known
// at once), for a bound: a disk that does not answer in time is taken as
// open, and a refusal found later ends the writer, which the end descriptor
// tells (logFileReplaceEndedWriter then gives the refusal's line). Every
// later write, rotation and reopening happens in the writer.
//
// The file is rotated by size before a line that would take it past the
// maximum: FILE becomes FILE.1, FILE.1 becomes FILE.2 and so on, and what
// would become FILE.(keep+1) is removed. A line always lies whole in one file:
// a file grows past the maximum only by a single line longer than the
// maximum, or by the rest of a line that had not ended when its start was
// written.
//
// FILE never goes missing, so that a follower by name (tail -F) never falls
// back to an older file: the new file is made under a temporary name
// (.FILE.new), the older ones move up, FILE gets its second name FILE.1 (a
// hard link; a rename where the filesystem has none), and the new file is
// renamed over FILE. A name that cannot be moved stops the rotation before
// FILE is touched, and nothing moves over a file that is still there: FILE.1
// is always the file that FILE was. A rotation that fails (a directory that
// the writer's user cannot write to, something that is not a file at an older
// name) keeps the size all the same: the file is not written until a rotation
// works, tried again when a line comes after options.rotationRetryMs. What
// it cost is lost like a failed write, with one warning:
//   "[WARNING] Could not rotate the log file FILE: [NAME: ]STRERROR; lines are
//    lost until it can be rotated"
// (NAME: the older or temporary file the rotation stopped at), and once one
// works, the new file starts with
//   "[WARNING] N bytes were lost here: the log file could not be rotated"
// Not written rather than cut back: the file keeps what led up to the
// failure, which a truncation would destroy without a count of what it took.
//
// How the supervision loop uses it:
// - once, before the children start: openLogFile; a failure is shown with the
//   text it returns (the launcher decides whether to go on without the log);
// - every piece of colour-free text the console is given (the launcher's own
//   messages, children's relayed output with their headers; not the title):
//   logFileWrite;
// - once at the end of each pass of the loop, before it sleeps: logFileWake,
//   which lets the writer take what the pass handed over (a call does not
//   wake the writer itself unless the queue fills up: a wake-up costs more
//   than the copy). Once woken, the writer lets what later passes hand over
//   gather for up to 10 ms before it takes the queue, unless much waits
//   already, so that a busy loop costs one wake-up and one write per batch
//   rather than per pass; the stamps still tell when each line was handed
//   over;
// - logFileWarningDescriptor is polled for POLLIN beside the loop's other
//   descriptors; when it is readable, logFileTakeWarning gives the one line
//   to show on the console. It becomes readable once at the start of each run
//   of failures and never at rest;
// - logFileEndDescriptor is polled beside it; once it reports the writer's
//   end, logFileReplaceEndedWriter starts another and gives the line to show;
// - before the image ends or is replaced by a new one: flushLogFile with a
//   bound (one second), which gives up on a stuck disk. The new image opens
//   the file again, appends, and has a writer of its own. A writer that was
//   stuck on the disk past the bound writes what it held whenever the disk
//   answers, then ends: those lines of the old image may then stand after
//   lines of the new one (each line keeps its own stamp, and stays whole),
//   and the size the two count towards the rotation is each one's own. Only
//   a writer stuck past the flush bound changes the order.
//
// No function of this unit may be called between fork and exec. The writer
// lives in a fork of the launcher without an exec: no other thread of the
// launcher takes a lock that the writer takes (the console's thread only
// waits and writes), and the writer allocates its memory with mmap.

struct LogFileOptions {
    uint64_t maxBytes;   // the size a file is rotated at
    int keep;            // rotated files kept: FILE.1 .. FILE.keep (0: none)
    size_t queueBytes;   // what may wait for the writer; beyond it bytes are lost
    int rotationRetryMs; // how long after a rotation that failed the next try comes
};

// The size and the number kept are the command line's defaults (options.h).
inline constexpr size_t defaultLogQueueBytes = floodBacklogBytes;
inline constexpr int defaultLogRotationRetryMs = 5000;
// Room for any line that openLogFile or logFileTakeWarning returns.
inline constexpr size_t logFileMessageSize = 4096 + 256;

void logFileDefaults(LogFileOptions* options);

// Opens FILE, which is relative to the installation root unless it is
// absolute, for appending (created with mode 0640 when it is missing, never
// through a symbolic link at its place, never anything but a regular file),
// in the writer process it starts. 0 when the
// log is open; otherwise -1, and message holds one line (newline-ended, no
// colour) that tells which file and why.
int openLogFile(const char* root, const char* file, const LogFileOptions* options, char* message, size_t messageSize);

// Whether a log is open.
bool logFileIsOpen();

// Appends colour-free text. Never waits for the disk; a no-op without a log.
void logFileWrite(const char* bytes, size_t length);

// Children's relayed output reaches the log without a copy in the caller.
// Before it reads a child's pipe, the caller has the log duplicate what
// waits there into a pipe of the log's own (the kernel shares the pages:
// tee(2)) and reads as many bytes itself; once the console has their visible
// form, it queues their record. The writer reads them from its pipe and
// writes the same visible form the console shows (relay.h), with an escaper
// of its own for each source. Sources are 0..logSourceCount-1
// (log_sources.h).

// Up to length bytes of what waits in the pipe, duplicated into the log's
// pipe; how many (0: no log, its pipe is full, or nothing waits). The caller
// then reads exactly that many, when there are any. Never blocks. Fewer
// than waited when the log's pipe had no room for more: the caller's read
// then has not emptied the pipe. Once the log's pipes were found full,
// nothing is duplicated until the writer has nearly emptied them: a writer
// that cannot keep up leaves few, long gaps in the log rather than many.
size_t logFileTeeFrom(int pipe, size_t length);

// Whether bytes wait in the pipe (never in a closed one, -1). After a read
// that took all that logFileTeeFrom duplicated, the caller's pipe is empty
// only if none do.
bool logFilePipeHolds(int pipe);

// Bytes the caller read when logFileTeeFrom had taken none (they came in
// between): copied into the log's pipe as far as it has room; how many.
size_t logFileCopyRelayed(const unsigned char* bytes, size_t length);

// The record of count bytes of the source's output that one of the two
// above put in the log's pipe, then of lost bytes that neither took (the log
// could not keep up: counted like a full queue). In the stream's place:
// after what was handed over before.
void logFileRelayed(int source, size_t count, size_t lost);

// The source's output has ended: what its last bytes left open (an
// incomplete sequence) is written as the console shows it.
void logFileRelayEnded(int source);

// Wakes the writer when something waits for it. Cheap when nothing does.
void logFileWake();

// The descriptor (non-blocking, close-on-exec) that becomes readable when a
// warning waits; -1 without a log.
int logFileWarningDescriptor();

// The descriptor (close-on-exec) that reports POLLHUP once the writer has
// ended; -1 without a log. Quiet while the writer runs: it ends only with
// the launcher's image or closeLogFile, unless it is killed or fails.
int logFileEndDescriptor();

// After the end descriptor reported the writer's end: replaces the writer
// with a new one that appends to the same file (what the old one had not
// written is lost), or, when it ended within a minute of the last
// replacement, or because it could not open the file, closes the log until
// the next image. True when the writer had ended, with the one line for
// the console (newline-ended, no colour) in text:
//   "[WARNING] The writer of the log file FILE ended unexpectedly; a new one
//    appends to it, and what the old one had not written is lost"
//   "[WARNING] The writer of the log file FILE ended again within a minute;
//    the log file is not written until the next restart"
// or a refusal of openLogFile's, or "[ERROR] Could not start the writer of
// the log file FILE". Never waits for the disk.
bool logFileReplaceEndedWriter(char* text, size_t size);

// When a run of failures began since the last call: true, with the one
// warning line (newline-ended, no colour) in text. Never blocks.
bool logFileTakeWarning(char* text, size_t size);

// Waits at most timeoutMs until everything handed over is written. True when
// it was; false when the disk did not take it in time (what is left is lost).
bool flushLogFile(int timeoutMs);

// Bytes lost so far (failed writes and a full queue) that no line in the log
// has reported yet.
uint64_t logFileUnreportedLoss();

// The writer's process id; 0 without a log (tests only).
int logFileWriterProcess();

// Keeps the writer from taking what waits, as a stuck disk would (tests
// only). A writer whose launcher has ended takes what waits all the same.
void holdLogWriterForTests(bool held);

// Flushes as flushLogFile does, stops the writer and waits, within the same
// bound, for its end. A writer stuck on the disk is left behind with what it
// holds, and ends once it has written it (tests only; the launcher ends its
// image instead). True when the writer stopped.
bool closeLogFile(int timeoutMs);
