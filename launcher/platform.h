#pragma once

#include <cstddef>

#include "config.h"
#include "options.h"

// What every platform unit provides to the portable front.

// Unblocks the signals the launcher handles, whatever mask it was started
// with: a careless parent's, or its previous image's, which hands over a
// request that came too late to be handled there.
void unblockSignals();

// From the first moment of a run, before anything of the root is read: the
// standard descriptors and the inherited ones made safe, the wake pipe and
// the signal hooks (the signals unblocked then), so that a stop is taken
// wherever it lands, at the port prompt too. False when a termination signal
// cannot be caught (reported): the run then ends.
bool installRunHooks();

// From the moment the installation is claimed, before anything that the
// end closes is opened: every end of the image through exit (a return from
// main, an exit on a failure) takes the run's end (run_end.h).
void hookRunEndToExit();

// The control endpoint under the root, as soon as the installation is
// claimed, so that `status` and `stop` work from the launcher's first moment.
// Why it cannot be made is said unless reportFailure is false (a plain run
// keeps the console it always had); something at its path that is not a
// stale socket is said on every run.
void openControlLink(const char* root, bool reportFailure);

// Waits until standard input can be read (forInput) or, with milliseconds of
// 0 or more, until that time has passed, whichever comes first; the signal
// hooks, the console and the control endpoint are served meanwhile. False
// when a stop came first (taken): the run then ends without starting
// anything.
bool waitAtPrompt(bool forInput, int milliseconds);

// Takes the requests that came before the start; true when a stop was among
// them (what waits for the console is given to it first): the run then ends
// with status 0, nothing started.
bool stopAskedBeforeStart();

// The run's options, as parsed from the command line; every unit reads them
// here. Until they are handed over, the options of a run without arguments.
void useLauncherOptions(const LauncherOptions* options);
const LauncherOptions* launcherOptions();

// 1 when the process runs with the effective user id of root, otherwise 0.
int isAdmin();

// The installation root: the parent of the directory that holds the
// launcher's executable (found from argv[0], links resolved). Computed once.
const char* installationRoot(const char* argv0);

// Once per image, as soon as the installation is claimed: the console's
// title switch, the log file when --log names one (reopened, appending, by
// every image) and the service manager's socket when NOTIFY_SOCKET names one.
void startServiceLinks(const char* root);

// Takes the installation for this launcher before anything of the root is read
// or written. 0 when it holds it; otherwise the exit status, after a report.
int claimInstallation(const char* root);

// 1 when a TCP socket could be bound to the dotted-decimal IPv4 address and
// port, 0 when the port is busy, -1 when the probe itself failed (reported:
// the port is then used as it is). Leaves nothing open; after a 0, errno
// tells why.
int bindPort(const char* address, unsigned short port);

// Lists an http:// URL for every address of the machine's interfaces.
void printPossibleURLs(const LauncherConfig* config);

// Supervises the children until none is left.
void readInput(const char* rootDir);

// Starts and supervises the installation. Returns only after a failure that it
// has reported; every regular end of the run happens inside it.
void startup(LauncherConfig* config, int argc, char** argv);

// Sleeps for the given number of milliseconds, resuming after signals (the
// whole time passes); what was written before is flushed first.
void pauseMilliseconds(int milliseconds);

// The launcher's own output. It never waits for the console: what the console
// does not take at once is kept and written as soon as it does.
void writeConsole(const char* bytes, size_t length);

// A message of the launcher's own in a colour (colours.h): the console shows
// the colour, the text and the reset. Without a colour, as writeConsole.
void writeConsoleMessage(const char* colour, const char* text, size_t length);

// Writes what the console takes now.
void flushConsole();

// Before the front blocks in a read of its input: what waits goes out as long
// as the console takes it, up to a moment; a stalled console does not hold it.
void flushConsoleBeforeInput();
