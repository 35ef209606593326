#pragma once

#include <cstddef>

#include "console_queue.h"

// The launcher's console: everything it shows goes through here, and nothing
// here ever waits for the console. A pipe that nobody reads (a stalled SSH
// session) or a terminal stopped with Ctrl-S would otherwise hold the launcher
// in a write while signals, restarts and the children's pipes wait.
//
// What the console does not take at once waits in one bounded buffer: up to
// 4 MiB of children's output, and a further reserve for the launcher's own
// text. While the console takes output the loop holds the children back long
// before that (consoleFlow); a console that has stalled fills the buffer.
// When the buffer is full, children's output is dropped in whole
// sections (a header and what follows it until the next header of that
// child). One warning line says how much was lost: it stands where the
// first bytes were lost, on a line of its own, and counts every loss until
// the console reaches that place. A header after a line that lost its rest
// starts a new line.
//
// How it writes depends on what the descriptor is (console_sink.h); what
// waits is kept in console_queue.h. A write that fails for another reason
// than a full pipe (a full disk, /dev/full) loses what waited, counted in the
// report, and the console is tried again a few times a second at most, only
// while something is to be written.
//
// The caller decides what a SIGPIPE does: a write to a pipe without reader
// raises it before the console counts as gone.
//
// Only whole messages come in: a message of the launcher's own as a colour
// and a text, children's bytes as a source and the bytes. The writer forms
// the colour sequences, the reset and the headers itself, so that a switch
// without colours, or a copy of everything into a log, is one change where
// each of the two is taken (acceptMessage, acceptRelayed), and the title
// comes in apart (consoleTitle), where a switch to leave it out belongs.
//
// With a log open (log_file.h) every message and every relayed byte, with
// its section's header, is handed to the log as well, before the console
// decides what it keeps: the log never loses what the console drops.

// Chooses how to write to the descriptor. Called at most once, before any
// output; the first output opens descriptor 1 when it was not called.
void openConsole(int descriptor);

// Forgets everything, as before the first call: closes the own description
// and frees the buffer (tests only).
void closeConsoleForTests();

// The launcher's own messages go in through writeConsoleMessage (a colour
// and a text) and writeConsole (text alone), both in platform.h: they are
// kept in preference to children's output.

// The name of a child, for the headers of its sections and for the warning
// line. The text is not copied.
void consoleNameSource(int source, const char* name);

// Starts a section of a child's output under a header with the child's name.
// The header goes out together with the section's first bytes, so that it
// never stands without them.
void consoleRelayHeader(int source);

// Bytes of the child's current section, for the console (the log takes
// relayed bytes through consoleLogRelayed).
void consoleRelay(int source, const unsigned char* bytes, size_t length);

// consoleRelay for a relay sink; the context is the source, cast to a pointer.
void consoleRelaySink(void* context, const unsigned char* bytes, size_t length);

// The log's copy of relayed bytes (with --log): the caller put inPipe bytes
// of the source's output in the log's pipe (log_file.h) and says how many
// more the log could not take, once the console has their visible form
// (consoleRelay). The section's header goes into the log before them;
// endsLine: the last of them is a newline. Without a log, nothing.
void consoleLogRelayed(int source, size_t inPipe, size_t lost, bool endsLine);

// The source's output has ended (after the console's last piece of it).
void consoleLogRelayEnded(int source);

// The window title: written at once when nothing else waits, otherwise kept
// (replacing any title not yet begun) until everything before it is out. A
// title once begun is always completed.
void consoleTitle(const char* bytes, size_t length);

// --no-title: titles are left out from now on (the service manager still
// gets the status). Without colours (NO_COLOR set and not empty, read when
// the console is opened) every text stays the same, its sequences left out.
void consoleLeaveOutTitles(bool leaveOut);

// flushConsole (platform.h) writes what the console takes now. It blocks
// only on a console that cannot stall (a regular file).

// The descriptor to poll for POLLOUT while output waits, or -1 when nothing
// waits. Any event on it (POLLOUT, POLLERR, POLLHUP) calls for flushConsole.
int consolePollDescriptor();

// After a write that failed (not one that found the console full) the
// console is not polled but tried again a little later, a few times a second
// at most, and only while something is to be written: the milliseconds until
// that try (0: now), or -1 when none is due. The loop's wait sleeps at most
// this long and then calls flushConsole.
int consoleRetryInMs();

// The console went away (its reader or terminal is gone); everything written
// from then on is discarded at once.
bool consoleGone();

// How the console takes children's output: as fast as it comes (flowing);
// not as fast, but it still takes some (holding: enough waits that the loop
// leaves the children's error pipes unread until the console has taken it,
// and a child that writes faster than the console reads waits in its write,
// as on a terminal of its own); or not at all for a while, or its writes
// fail (stalled: the pipes are read again, and what does not fit is dropped
// with the warning, until it takes output again).
enum class ConsoleFlow { flowing, holding, stalled };

ConsoleFlow consoleFlow();

// While holding: the milliseconds until the console counts as stalled, when
// the loop must look again; -1 otherwise.
int consoleHoldEndsInMs();

// What the console has not taken yet goes out before the image ends, as long
// as the console keeps taking it: a stalled one costs a short moment, a
// trickling one a bounded time.
void drainConsoleBeforeExit();
