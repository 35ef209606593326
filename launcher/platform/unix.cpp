// The POSIX platform layer: the process table, spawning, the start-up
// sequence, the supervision loop, termination and self-restart.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <libgen.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "console.h"
#include "platform.h"
#include "relay.h"
#include "status_channel.h"

struct ProcInfo {
    int32_t pid;
    int32_t id;
    uint8_t exited;
    int32_t errPipe[2];
    int32_t outPipe[2];
    uint8_t statusChannel;
};

constexpr int tableSize = 3;

ProcInfo** procList = nullptr;
const char* procNames[tableSize];
int32_t processes = 0;

bool hasExited = false;
int restart = 0;

namespace {

// What the launcher keeps per child beyond its table entry, for relaying.
struct ChildStreams {
    RelayEscaper escaper;
    bool errClosed; // end of file seen on the error pipe: no longer polled
    bool outClosed;
};

constexpr int passIntervalMs = 250;
constexpr int readinessTestMs = 250;
constexpr int databaseSettleMs = 2500;
constexpr int eventSystemSettleMs = 500;
// A child whose next write follows within this time writes "without pause":
// its drain goes on under the same header instead of ending the moment a
// fast reader has caught up with it.
constexpr int writesOnWithinMs = 1;

ChildStreams streams[tableSize];
StatusScanner statusScanner;
unsigned char readBuffer[128 * 1024];

// Set by the signal hooks; the main flow acts on them at its next check.
volatile sig_atomic_t terminationRequested = 0;
volatile sig_atomic_t childStateChanged = 0;
int wakePipe[2] = {-1, -1};

char* launcherPath = nullptr; // the resolved executable, for the re-execution
char* rootDirectory = nullptr;
const char* mysqlPidFile = "./lib/zarvo_db.pid";
char* databasePidPath = nullptr; // the same file; termination may run from any directory

// When the database's pid file was first seen, or 0. The server ignores a
// SIGTERM that reaches it while it is still starting and then never ends, so
// until it is ready its SIGTERM is held back.
int64_t databaseReadyAt = 0;
constexpr int databaseReadyMarginMs = 50;
constexpr int databaseHoldLimitMs = 5000;
constexpr int databaseHoldStepMs = 5;

// ---------------------------------------------------------------- time

int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int remainingMs(int64_t deadline) {
    int64_t left = deadline - monotonicMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

// ---------------------------------------------------------------- signals

void wakeMainFlow(char reason) {
    int savedErrno = errno;
    ssize_t ignored = write(wakePipe[1], &reason, 1);
    (void)ignored;
    errno = savedErrno;
}

void drainWakePipe() {
    char bytes[64];
    while (read(wakePipe[0], bytes, sizeof bytes) > 0) {
    }
}

void childStateHandler(int) {
    childStateChanged = 1;
    wakeMainFlow('c');
}

bool installHandler(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(signalNumber, &action, nullptr) == 0;
}

bool holdsChild(const ProcInfo* entry) {
    return entry->pid > 0 && !entry->exited;
}

bool databaseIsStarting() {
    return processes > 0 && holdsChild(procList[0]) &&
           (databaseReadyAt == 0 || monotonicMs() - databaseReadyAt < databaseReadyMarginMs);
}

void sleepMs(int milliseconds) {
    timespec request{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

// Waits, bounded, until the starting database is ready for its SIGTERM or has
// ended; it is never killed harder than with SIGTERM.
void sendDatabaseItsTermination() {
    ProcInfo* entry = procList[0];
    int64_t limit = monotonicMs() + databaseHoldLimitMs;
    struct stat status {};
    while (databaseIsStarting() && monotonicMs() < limit) {
        if (databaseReadyAt == 0 && databasePidPath != nullptr && stat(databasePidPath, &status) == 0) {
            databaseReadyAt = monotonicMs();
        }
        int waitStatus = 0;
        if (waitpid(entry->pid, &waitStatus, WNOHANG) == entry->pid) {
            entry->exited = 1;
            return;
        }
        sleepMs(databaseHoldStepMs);
    }
    kill(entry->pid, SIGTERM);
}

} // namespace

bool terminateProcesses() {
    if (hasExited) {
        return false;
    }
    hasExited = true;
    printColoured(errorColour, "Gracefully terminating processes: SIGTERM..\n");
    bool holdDatabase = databaseIsStarting();
    for (int i = holdDatabase ? 1 : 0; i < processes; ++i) {
        ProcInfo* entry = procList[i];
        if (holdsChild(entry)) {
            kill(entry->pid, SIGTERM);
        }
    }
    if (holdDatabase) {
        std::fflush(stdout);
        sendDatabaseItsTermination();
    }
    return true;
}

// Only records the request: printing, signalling and ending the process are
// not safe at signal time, so the main flow does them at its next check.
void sig_handler(int) {
    terminationRequested = 1;
    wakeMainFlow('t');
}

void onExit() {
    terminateProcesses();
}

namespace {

// The check that every wait of the main flow makes after it wakes.
void handleTerminationRequest() {
    if (!terminationRequested) {
        return;
    }
    terminationRequested = 0;
    if (terminateProcesses() && restart == 0) {
        std::exit(0);
    }
}

// A pause that a termination request cuts short.
void interruptiblePause(int milliseconds) {
    std::fflush(stdout);
    int64_t deadline = monotonicMs() + milliseconds;
    while (!terminationRequested) {
        int timeout = remainingMs(deadline);
        if (timeout == 0) {
            break;
        }
        pollfd wake{wakePipe[0], POLLIN, 0};
        if (poll(&wake, 1, timeout) > 0) {
            drainWakePipe();
        }
    }
    handleTerminationRequest();
}

// ---------------------------------------------------------------- descriptors

bool isOpen(int descriptor) {
    return fcntl(descriptor, F_GETFD) != -1;
}

// Standard streams that the launcher was started without are opened on
// /dev/null, so that no pipe can take their numbers.
void ensureStandardDescriptors() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (!isOpen(descriptor)) {
            int opened = open("/dev/null", O_RDWR);
            if (opened > 2) {
                close(opened);
            }
        }
    }
}

// Descriptors inherited beyond the standard three must not reach the children.
void markInheritedDescriptorsCloseOnExec() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return;
    }
    int own = dirfd(directory);
    while (dirent* entry = readdir(directory)) {
        char* end = nullptr;
        long descriptor = std::strtol(entry->d_name, &end, 10);
        if (*end == '\0' && descriptor > 2 && descriptor != own) {
            int flags = fcntl(static_cast<int>(descriptor), F_GETFD);
            if (flags != -1) {
                fcntl(static_cast<int>(descriptor), F_SETFD, flags | FD_CLOEXEC);
            }
        }
    }
    closedir(directory);
}

void setNonBlocking(int descriptor) {
    int flags = fcntl(descriptor, F_GETFL);
    if (flags != -1) {
        fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
    }
}

// A bigger pipe lets a chatty child write on between passes; where the system
// refuses, the default size stays.
void enlargePipe(int descriptor) {
#ifdef F_SETPIPE_SZ
    static int maximum = -1;
    if (maximum < 0) {
        maximum = 0;
        if (FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
            if (std::fscanf(limit, "%d", &maximum) != 1) {
                maximum = 0;
            }
            std::fclose(limit);
        }
    }
    if (maximum > 0) {
        fcntl(descriptor, F_SETPIPE_SZ, maximum);
    }
#else
    (void)descriptor;
#endif
}

bool createChildPipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    enlargePipe(ends[0]);
    setNonBlocking(ends[0]);
    return true;
}

void closePipe(const int ends[2]) {
    close(ends[0]);
    close(ends[1]);
}

// ---------------------------------------------------------------- process table

void setUpProcessTable() {
    procList = static_cast<ProcInfo**>(std::calloc(tableSize, sizeof(ProcInfo*)));
    if (procList == nullptr) {
        std::abort();
    }
    hasExited = false;
    processes = 0;
}

ProcInfo* registerEntry(const char* name, uint8_t statusChannel) {
    ProcInfo* entry = static_cast<ProcInfo*>(std::calloc(1, sizeof(ProcInfo)));
    if (entry == nullptr) {
        std::abort();
    }
    entry->exited = 0;
    entry->statusChannel = statusChannel;
    entry->id = processes;
    streams[processes] = ChildStreams{RelayEscaper{}, false, false};
    procList[processes] = entry;
    procNames[processes] = name;
    // Counted only once the slot is filled.
    ++processes;
    return entry;
}

// ---------------------------------------------------------------- spawning

int spawnProcess(char* const argv[], const char* dir, ProcInfo* record) {
    int errPipe[2];
    int outPipe[2];
    if (!createChildPipe(errPipe)) {
        return -1;
    }
    if (!createChildPipe(outPipe)) {
        closePipe(errPipe);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, errPipe[1]);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, outPipe[1]);

    int result = 0;
    pid_t pid = 0;
    char* emptyEnvironment[] = {nullptr};
    if (dir != nullptr && chdir(dir) != 0) {
        printColoured(errorColour, "chdir to %s failed\n", dir);
        result = -3;
    } else {
        // posix_spawn reports its failure as its result, not through errno.
        int spawnError = posix_spawn(&pid, argv[0], &actions, nullptr, argv, emptyEnvironment);
        if (spawnError != 0) {
            printColoured(errorColour, "posix_spawnp failed with %s\n", std::strerror(spawnError));
            result = -2;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        closePipe(errPipe);
        closePipe(outPipe);
        return result;
    }
    close(errPipe[1]);
    close(outPipe[1]);
    record->pid = pid;
    record->errPipe[0] = errPipe[0];
    record->errPipe[1] = errPipe[1];
    record->outPipe[0] = outPipe[0];
    record->outPipe[1] = outPipe[1];
    return 0;
}

// ---------------------------------------------------------------- status channel

void writeTitle(void*, uint32_t average, uint32_t recent) {
    std::printf("%c]0;Zarvo - Eventsystem Tick Time (average/recent): %ums / %ums%c", 27, average, recent, 7);
}

} // namespace

void scanStatusChunk(const unsigned char* chunk, int length) {
    if (!scanStatusBytes(&statusScanner, chunk, length, writeTitle, nullptr)) {
        return;
    }
    printColoured(errorColour, "Eventsystem signaled restart. Restarting...\n");
    // Set before the termination, so that a signal in between finds the
    // restart pending and does not end the process.
    restart = 1;
    terminateProcesses();
}

namespace {

// ---------------------------------------------------------------- relaying

// Long runs go out in one call each, after what stdio holds; short ones are
// gathered by stdio.
constexpr size_t directRun = 4096;

void writeToStdout(void*, const unsigned char* bytes, size_t length) {
    int descriptor = fileno(stdout);
    if (length < directRun || descriptor < 0 || std::fflush(stdout) != 0) {
        std::fwrite(bytes, 1, length, stdout);
        return;
    }
    while (length > 0) {
        ssize_t written = write(descriptor, bytes, length);
        if (written > 0) {
            bytes += written;
            length -= static_cast<size_t>(written);
        } else if (written < 0 && errno == EAGAIN) {
            pollfd ready{descriptor, POLLOUT, 0};
            poll(&ready, 1, -1);
        } else if (written < 0 && errno != EINTR) {
            return;
        }
    }
}

void writeRelayed(int index, const unsigned char* bytes, size_t length, bool* headerWritten) {
    if (!*headerWritten) {
        printColoured(errorColour, "%s:\n", procNames[index]);
        *headerWritten = true;
    }
    relayVisible(&streams[index].escaper, bytes, length, writeToStdout, nullptr);
}

enum class ReadOutcome { data, empty, closed, failed };

ReadOutcome readSome(int descriptor, ssize_t* count) {
    for (;;) {
        *count = read(descriptor, readBuffer, sizeof readBuffer);
        if (*count > 0) {
            return ReadOutcome::data;
        }
        if (*count == 0) {
            return ReadOutcome::closed;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadOutcome::empty : ReadOutcome::failed;
    }
}

// Reads a pipe until it is empty at the moment of a read, handing each chunk
// to the consumer; returns the number of bytes read. A termination request
// cuts a flood short.
template <typename Consumer> size_t drainPipe(int descriptor, bool* closed, Consumer consume) {
    size_t total = 0;
    while (!*closed && !terminationRequested) {
        ssize_t count = 0;
        ReadOutcome outcome = readSome(descriptor, &count);
        if (outcome == ReadOutcome::data) {
            consume(static_cast<size_t>(count));
            total += static_cast<size_t>(count);
            continue;
        }
        if (outcome == ReadOutcome::closed) {
            *closed = true;
        } else if (outcome == ReadOutcome::failed) {
            printColoured(errorColour, "Bytes available error: %d\n", -1);
        }
        break;
    }
    return total;
}

size_t drainErrorPipe(int index, bool* headerWritten) {
    return drainPipe(procList[index]->errPipe[0], &streams[index].errClosed,
                     [&](size_t count) { writeRelayed(index, readBuffer, count, headerWritten); });
}

// Whether the child's next bytes follow at once while nothing else waits for
// the pass: no other child has error output, the status channel is quiet, no
// child changed state, no signal arrived.
bool writesOn(int index) {
    pollfd watched[1 + 2 * tableSize];
    int count = 0;
    watched[count++] = pollfd{procList[index]->errPipe[0], POLLIN, 0};
    watched[count++] = pollfd{wakePipe[0], POLLIN, 0};
    for (int i = 0; i < processes; ++i) {
        const ProcInfo* entry = procList[i];
        if (entry->exited) {
            continue;
        }
        if (i != index && !streams[i].errClosed) {
            watched[count++] = pollfd{entry->errPipe[0], POLLIN, 0};
        }
        if (entry->statusChannel && !streams[i].outClosed) {
            watched[count++] = pollfd{entry->outPipe[0], POLLIN, 0};
        }
    }
    if (poll(watched, static_cast<nfds_t>(count), writesOnWithinMs) <= 0) {
        return false;
    }
    for (int k = 1; k < count; ++k) {
        if (watched[k].revents != 0) {
            return false;
        }
    }
    return (watched[0].revents & POLLIN) != 0;
}

// A child that writes without pause holds the pass at its entry, as long as
// nothing else needs the pass.
void relayErrorOutput(int index, bool* headerWritten) {
    if (drainErrorPipe(index, headerWritten) == 0) {
        return;
    }
    while (!terminationRequested && !streams[index].errClosed && writesOn(index) &&
           drainErrorPipe(index, headerWritten) > 0) {
    }
}

// The status channel is scanned; the other children's standard output is
// read only so that they never block on a full pipe.
void drainStandardOutput(int index) {
    ProcInfo* entry = procList[index];
    if (entry->statusChannel) {
        drainPipe(entry->outPipe[0], &streams[index].outClosed,
                  [](size_t count) { scanStatusChunk(readBuffer, static_cast<int>(count)); });
    } else {
        drainPipe(entry->outPipe[0], &streams[index].outClosed, [](size_t) {});
    }
}

void reportEnd(int index, int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        printColoured(errorColour, "Error while starting process \"%s\": File not found!", procNames[index]);
    } else {
        printColoured(errorColour, "Process \"%s\" has died! %d\n", procNames[index], WEXITSTATUS(status));
    }
}

// 1 when the child is alive (running or stopped), 0 when its end was
// collected now, -1 when the wait failed.
int collectChild(int index, bool* headerWritten) {
    ProcInfo* entry = procList[index];
    int status = 0;
    pid_t result;
    do {
        result = waitpid(entry->pid, &status, WNOHANG | WUNTRACED);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        printColoured(errorColour, "WaitPid failed for %d with %d, errno=%d\n", entry->id, static_cast<int>(result),
                errno);
        return -1;
    }
    if (result == 0 || WIFSTOPPED(status)) {
        return 1;
    }
    entry->exited = 1;
    // What the child wrote just before it ended is still in its pipes.
    drainErrorPipe(index, headerWritten);
    if (*headerWritten) {
        flushRelayEscaper(&streams[index].escaper, writeToStdout, nullptr);
    }
    drainStandardOutput(index);
    reportEnd(index, status);
    return 0;
}

// One pass over the table; the number of children alive, or -1 on a failed wait.
int supervisionPass() {
    childStateChanged = 0;
    int alive = 0;
    for (int i = 0; i < processes; ++i) {
        if (procList[i]->exited) {
            continue;
        }
        bool headerWritten = false;
        relayErrorOutput(i, &headerWritten);
        drainStandardOutput(i);
        int state = collectChild(i, &headerWritten);
        if (state < 0) {
            return -1;
        }
        alive += state;
    }
    return alive;
}

// ---------------------------------------------------------------- waiting between passes

enum class Watch { error, output, status };

struct WatchList {
    pollfd descriptors[1 + 2 * tableSize];
    int child[1 + 2 * tableSize];
    Watch kind[1 + 2 * tableSize];
    int count;
};

void addWatch(WatchList* list, int descriptor, int child, Watch kind) {
    list->descriptors[list->count] = pollfd{descriptor, POLLIN, 0};
    list->child[list->count] = child;
    list->kind[list->count] = kind;
    ++list->count;
}

// Before the pass is due only a signal or output that nobody shows
// (the database's and the web server's standard output) is taken; once it is
// due, anything wakes the loop.
WatchList watchedDescriptors(bool passDue) {
    WatchList list{};
    addWatch(&list, wakePipe[0], -1, Watch::output);
    for (int i = 0; i < processes; ++i) {
        ProcInfo* entry = procList[i];
        if (entry->exited) {
            continue;
        }
        const ChildStreams& child = streams[i];
        if (!child.errClosed && passDue) {
            addWatch(&list, entry->errPipe[0], i, Watch::error);
        }
        if (!child.outClosed && (passDue || !entry->statusChannel)) {
            addWatch(&list, entry->outPipe[0], i, entry->statusChannel ? Watch::status : Watch::output);
        }
    }
    return list;
}

// Returns true when the events call for a pass.
bool handleWatchEvents(const WatchList& list) {
    bool passNeeded = false;
    for (int k = 0; k < list.count; ++k) {
        if (list.descriptors[k].revents == 0) {
            continue;
        }
        if (k == 0) {
            drainWakePipe();
            passNeeded = passNeeded || childStateChanged || terminationRequested;
        } else if (list.kind[k] == Watch::output) {
            drainPipe(list.descriptors[k].fd, &streams[list.child[k]].outClosed, [](size_t) {});
        } else {
            passNeeded = true;
        }
    }
    return passNeeded;
}

// Sleeps until the next pass is due (250 ms after the last one) and then,
// when nothing has happened, until something does: a pipe has data, a child
// changes state or a signal arrives. At rest the launcher does not wake.
void waitForNextPass() {
    int64_t due = monotonicMs() + passIntervalMs;
    for (;;) {
        std::fflush(stdout);
        if (terminationRequested) {
            return;
        }
        bool passDue = remainingMs(due) == 0;
        if (passDue && childStateChanged) {
            return;
        }
        WatchList list = watchedDescriptors(passDue);
        int ready = poll(list.descriptors, static_cast<nfds_t>(list.count), passDue ? -1 : remainingMs(due));
        if (ready > 0 && handleWatchEvents(list) && passDue) {
            return;
        }
    }
}

// ---------------------------------------------------------------- start-up

// The root is the parent of the directory that holds the executable. A name
// without a slash was found through PATH, and a path that does not resolve
// from here says nothing either: then the running executable itself counts.
char* resolveLauncherPath(const char* argv0) {
    char* resolved = nullptr;
    if (argv0 != nullptr && std::strchr(argv0, '/') != nullptr) {
        resolved = realpath(argv0, nullptr);
    }
    if (resolved == nullptr) {
        resolved = realpath("/proc/self/exe", nullptr);
    }
    return resolved;
}

char* computeRootDir(const char* executable) {
    if (executable == nullptr) {
        return strdup(".");
    }
    char* copy = strdup(executable);
    char* root = strdup(dirname(dirname(copy)));
    std::free(copy);
    return root;
}

__attribute__((format(printf, 1, 2))) char* formatArgument(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char* text = nullptr;
    if (vasprintf(&text, format, arguments) < 0) {
        std::abort();
    }
    va_end(arguments);
    return text;
}

char** databaseCommandLine(const char* root) {
    static char* argv[10];
    int n = 0;
    argv[n++] = formatArgument("%s/bin/mysqld", root);
    argv[n++] = formatArgument("--defaults-file=%s/lib/my.cnf", root);
    argv[n++] = formatArgument("--basedir=%s", root);
    argv[n++] = formatArgument("--datadir=%s/db", root);
    argv[n++] = formatArgument("--socket=%s/lib/zarvo_db.sock", root);
    argv[n++] = formatArgument("--pid-file=%s/lib/zarvo_db.pid", root);
    argv[n++] = formatArgument("--tmpdir=%s/tmp", root);
    argv[n++] = formatArgument("--log-error=%s/tmp/db.log", root);
    if (isAdmin()) {
        argv[n++] = formatArgument("--user=root");
    }
    argv[n] = nullptr;
    return argv;
}

// Both PHP children begin alike: the interpreter, its settings and its
// extension directory; returns the number of arguments written.
int phpCommandLinePrefix(char** argv, const char* root) {
    argv[0] = formatArgument("%s/bin/php", root);
    argv[1] = formatArgument("-c");
    argv[2] = formatArgument("%s/lib/php.ini", root);
    argv[3] = formatArgument("-d");
    argv[4] = formatArgument("extension_dir=%s/lib/php", root);
    return 5;
}

char** eventSystemCommandLine(const char* root) {
    static char* argv[8];
    int n = phpCommandLinePrefix(argv, root);
    argv[n++] = formatArgument("index.php");
    argv[n++] = formatArgument("-b");
    argv[n] = nullptr;
    return argv;
}

char** webServerCommandLine(const char* root, int32_t webPort) {
    static char* argv[9];
    int n = phpCommandLinePrefix(argv, root);
    argv[n++] = formatArgument("-S");
    argv[n++] = formatArgument("0.0.0.0:%d", webPort);
    argv[n++] = formatArgument("index.php");
    argv[n] = nullptr;
    return argv;
}

bool installHooks() {
    std::atexit(onExit);
    if (!installHandler(SIGTERM, sig_handler)) {
        printColoured(errorColour, "\ncan't catch SIGTERM\n");
        return false;
    }
    if (!installHandler(SIGINT, sig_handler)) {
        printColoured(errorColour, "\ncan't catch SIGINT\n");
        return false;
    }
    installHandler(SIGCHLD, childStateHandler);
    // A console that goes away must not end the launcher before the
    // children: a lost standard output ends the run like SIGTERM. A SIGPIPE
    // that the launcher was told to ignore stays ignored.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        installHandler(SIGPIPE, sig_handler);
    }
    return true;
}

bool changeToRoot(const char* root, const char* name) {
    if (chdir(root) != 0) {
        printColoured(errorColour, "chdir back failed for proc %s", name);
        return false;
    }
    return true;
}

bool pidFileExists() {
    struct stat status {};
    return stat(mysqlPidFile, &status) == 0;
}

// A pid file left by a crashed run would let the wait pass before this run's
// server is ready.
void removeStalePidFile() {
    unlink(mysqlPidFile);
}

bool startDatabase(const char* root) {
    printColoured(statusColour, "Starting MySQL...\n");
    if (!changeToRoot(root, "MySQL")) {
        return false;
    }
    ProcInfo* entry = registerEntry("MySQL", 0);
    char** argv = databaseCommandLine(root);
    removeStalePidFile();
    int result = spawnProcess(argv, nullptr, entry);
    if (result != 0) {
        printColoured(errorColour, "Could not start the mysql process [%d]\n", result);
        std::exit(2);
    }
    return true;
}

// Waits until the database has written its pid file; false when it died or
// the wait failed.
bool waitForDatabase() {
    printColoured(statusColour, "Waiting for MySQL startup...\n");
    ProcInfo* entry = procList[0];
    while (!pidFileExists()) {
        int status = 0;
        pid_t result = waitpid(entry->pid, &status, WNOHANG | WUNTRACED);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result < 0) {
            printColoured(errorColour, "Waitpid failed: %d\n", static_cast<int>(result));
            return false;
        }
        if (result > 0 && !WIFSTOPPED(status)) {
            entry->exited = 1;
            printColoured(errorColour, "Mysql has died [%d]\n", WEXITSTATUS(status));
            return false;
        }
        interruptiblePause(readinessTestMs);
    }
    databaseReadyAt = monotonicMs();
    interruptiblePause(databaseSettleMs);
    return true;
}

bool startEventSystem(const char* root) {
    printColoured(statusColour, "Starting EventSystem...\n");
    if (!changeToRoot(root, "EventSystem")) {
        return false;
    }
    ProcInfo* entry = registerEntry("EventSystem", 1);
    int result = spawnProcess(eventSystemCommandLine(root), "./htdocs", entry);
    if (result != 0) {
        printColoured(errorColour, "Could not start the eventsystem process [%d]\n", result);
        std::exit(4);
    }
    printColoured(statusColour, "Started EventSystem...\n");
    interruptiblePause(eventSystemSettleMs);
    return true;
}

bool startWebServer(const char* root, int32_t webPort) {
    printColoured(statusColour, "Starting WebServer...\n");
    if (!changeToRoot(root, "WebServer")) {
        return false;
    }
    ProcInfo* entry = registerEntry("WebServer", 0);
    int result = spawnProcess(webServerCommandLine(root, webPort), "./htdocs", entry);
    if (result != 0) {
        printColoured(errorColour, "Could not start the main webserver process [%d]\n", result);
        std::exit(8);
    }
    printColoured(statusColour, "Started WebServer...\n");
    return true;
}

// Carries out a pending restart, or ends the run.
void endOfRun(char** argv) {
    if (restart == 0) {
        std::exit(0);
    }
    restart = 0;
    std::fflush(stdout);
    // The resolved path, not argv[0] as typed: a relative or PATH-found name
    // means nothing from the root, where the launcher now stands.
    execv(launcherPath != nullptr ? launcherPath : argv[0], argv);
    printColoured(errorColour, "Failed to restart launcher\n");
}

} // namespace

// ---------------------------------------------------------------- platform interface

int isAdmin() {
    return geteuid() == 0 ? 1 : 0;
}

int bindPort(const char* address, unsigned short port) {
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A port left in TIME_WAIT by a web server that just stopped can be bound
    // again by the next one, which sets the same option; a listener still
    // makes the probe fail.
    int reuse = 1;
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    socketAddress.sin_addr.s_addr = inet_addr(address);
    int bound = bind(probe, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress);
    if (probe >= 0) {
        close(probe);
    }
    return bound == 0 ? 1 : 0;
}

void pauseMilliseconds(int milliseconds) {
    std::fflush(stdout);
    timespec request{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

namespace {

void printAddressesOf(const ifaddrs* list, int family, const char* format, int32_t webPort) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) {
            continue;
        }
        char text[46];
        const void* address = family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
        if (inet_ntop(family, address, text, sizeof text) != nullptr) {
            std::printf(format, text, webPort);
        }
    }
}

} // namespace

void printPossibleURLs(const LauncherConfig* config) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        list = nullptr;
    }
    printColoured(statusColour, "Possible IPv4 URLs:\n");
    printAddressesOf(list, AF_INET, "http://%s:%d/\n", config->webPort);
    printColoured(statusColour, "Possible IPv6 URLs:\n");
    printAddressesOf(list, AF_INET6, "http://[%s]:%d/\n", config->webPort);
    std::printf("\n");
    if (list != nullptr) {
        freeifaddrs(list);
    }
}

void readInput(const char* rootDir) {
    if (rootDir != nullptr && chdir(rootDir) != 0) {
        printColoured(errorColour, "Can not switch working directory back\n");
        return;
    }
    while (processes > 0) {
        int alive = supervisionPass();
        if (alive < 0) {
            return;
        }
        handleTerminationRequest();
        if (alive == 0) {
            break;
        }
        waitForNextPass();
        handleTerminationRequest();
    }
    printColoured(errorColour, "All processes terminated.\n");
}

void startup(LauncherConfig* config, int argc, char** argv) {
    (void)argc;
    ensureStandardDescriptors();
    markInheritedDescriptorsCloseOnExec();
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakePipe[0] = wakePipe[1] = -1;
    }
    if (!installHooks()) {
        return;
    }
    launcherPath = resolveLauncherPath(argv[0]);
    rootDirectory = computeRootDir(launcherPath);
    databasePidPath = formatArgument("%s/lib/zarvo_db.pid", rootDirectory);
    setUpProcessTable();

    if (!startDatabase(rootDirectory) || !waitForDatabase() || !startEventSystem(rootDirectory) ||
        !startWebServer(rootDirectory, config->webPort)) {
        return;
    }
    handleTerminationRequest();
    printPossibleURLs(config);
    handleTerminationRequest();
    readInput(rootDirectory);
    endOfRun(argv);
}
