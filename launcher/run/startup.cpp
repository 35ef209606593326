// The start-up: the installation root, the children's command lines, the
// start steps in order, and the run from start to its end.

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "children.h"
#include "console.h"
#include "control_link.h"
#include "crash_policy.h"
#include "database.h"
#include "layout.h"
#include "platform.h"
#include "process_table.h"
#include "run.h"
#include "run_end.h"
#include "run_phase.h"
#include "service_link.h"
#include "signals.h"
#include "tick_watch.h"

namespace {

constexpr int readinessTestMs = 250;
constexpr int databaseSettleMs = 2500;
constexpr int eventSystemSettleMs = 500;

// What a start step leaves: the next step may follow, the start was stopped
// by a request, or it failed (reported) and the run ends with its status.
enum class StepEnd { carryOn, stopped, failed };

struct StepResult {
    StepEnd end;
    int exitStatus; // the README's status for a failed step; 0 otherwise
};

constexpr StepResult carryOn{StepEnd::carryOn, 0};
constexpr StepResult stoppedByRequest{StepEnd::stopped, 0};

// The statuses the README gives for each child that could not start.
constexpr StepResult databaseFailed{StepEnd::failed, exitDatabaseFailed};
constexpr StepResult eventSystemFailed{StepEnd::failed, exitEventSystemFailed};
constexpr StepResult webServerFailed{StepEnd::failed, exitWebServerFailed};

StepResult unlessStopped() {
    return stopUnderWay() ? stoppedByRequest : carryOn;
}

struct Installation {
    char* root;            // the installation root: every path below is absolute
    char* databasePidFile; // written by the server once it is ready
    char* documentDir;     // where the PHP children start, seen from the root
};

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
    argv[n++] = formatArgument("%s", underRoot(root, layout::databaseProgram).text);
    argv[n++] = formatArgument("--defaults-file=%s", underRoot(root, layout::databaseSettings).text);
    argv[n++] = formatArgument("--basedir=%s", root);
    argv[n++] = formatArgument("--datadir=%s", underRoot(root, layout::databaseDataDir).text);
    argv[n++] = formatArgument("--socket=%s", underRoot(root, layout::databaseSocket).text);
    argv[n++] = formatArgument("--pid-file=%s", underRoot(root, layout::databasePidFile).text);
    argv[n++] = formatArgument("--tmpdir=%s", underRoot(root, layout::temporaryDir).text);
    argv[n++] = formatArgument("--log-error=%s", underRoot(root, layout::databaseLog).text);
    if (isAdmin()) {
        argv[n++] = formatArgument("--user=root");
    }
    argv[n] = nullptr;
    return argv;
}

// Both PHP children begin alike: the interpreter, its settings and its
// extension directory; returns the number of arguments written.
int phpCommandLinePrefix(char** argv, const char* root) {
    argv[0] = formatArgument("%s", underRoot(root, layout::phpProgram).text);
    argv[1] = formatArgument("-c");
    argv[2] = formatArgument("%s", underRoot(root, layout::phpSettings).text);
    argv[3] = formatArgument("-d");
    argv[4] = formatArgument("extension_dir=%s", underRoot(root, layout::phpExtensionDir).text);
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
    argv[n++] = formatArgument("%s:%d", webServerAddress, webPort);
    argv[n++] = formatArgument("index.php");
    argv[n] = nullptr;
    return argv;
}

Installation locateInstallation(const char* argv0) {
    Installation paths{};
    paths.root = const_cast<char*>(installationRoot(argv0));
    paths.databasePidFile = formatArgument("%s", underRoot(paths.root, layout::databasePidFile).text);
    // A child starts in the root and changes from there into this directory.
    paths.documentDir = formatArgument("%s", underRoot(".", layout::documentDir).text);
    return paths;
}

// Only a regular file counts: anything else at that name was not written by
// the server. (This run's server's readiness is database.cpp's.)
bool pidFileExists(const Installation& paths) {
    struct stat status {};
    return stat(paths.databasePidFile, &status) == 0 && S_ISREG(status.st_mode);
}

// The pid in the pid file, or 0 when there is none to read.
pid_t pidInFile(const char* path) {
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return 0;
    }
    long pid = 0;
    if (std::fscanf(file, "%ld", &pid) != 1 || pid <= 0) {
        pid = 0;
    }
    std::fclose(file);
    return static_cast<pid_t>(pid);
}

// Whether the process is a database server started for this pid file: its
// command line holds the same --pid-file argument.
bool servesPidFile(pid_t pid, const char* pidFile) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    char* wanted = formatArgument("--pid-file=%s", pidFile);
    bool found = false;
    char* argument = nullptr;
    size_t capacity = 0;
    while (!found && getdelim(&argument, &capacity, '\0', file) > 0) {
        found = std::strcmp(argument, wanted) == 0;
    }
    std::free(argument);
    std::free(wanted);
    std::fclose(file);
    return found;
}

// A pid file whose server still runs belongs to a live installation: a
// second server would fail on the locked data files, and removing the file
// would hide the first.
pid_t runningDatabase(const Installation& paths) {
    if (!pidFileExists(paths)) {
        return 0;
    }
    pid_t pid = pidInFile(paths.databasePidFile);
    return pid > 0 && servesPidFile(pid, paths.databasePidFile) ? pid : 0;
}

// A pid file left by a crashed run would let the wait pass before this run's
// server is ready.
void removeStalePidFile(const Installation& paths) {
    unlink(paths.databasePidFile);
}

StepResult startDatabase(const Installation& paths) {
    printColoured(statusColour, "Starting MySQL...\n");
    if (pid_t running = runningDatabase(paths)) {
        printColoured(errorColour, "The database of this installation is already running (pid %d)\n",
                      static_cast<int>(running));
        return databaseFailed;
    }
    Child* entry = registerEntry("MySQL", Role::database);
    char** argv = databaseCommandLine(paths.root);
    removeStalePidFile(paths);
    int result = spawnProcess(argv, paths.root, nullptr, entry);
    if (result != 0) {
        printColoured(errorColour, "Could not start the mysql process [%d]\n", result);
        return databaseFailed;
    }
    return carryOn;
}

// The database says why it ended in its own log; the launcher shows the last
// line that it marked as an error, from the log's end, with what a terminal
// could take for a control replaced.
constexpr size_t databaseLogTail = 64 * 1024;
constexpr size_t shownLogLineLimit = 400;
constexpr const char* errorMark = "[ERROR]";
char databaseLogText[databaseLogTail + 1];

// The last line of the text that holds the mark, terminated in place; null
// when none does.
char* lastMarkedLine(char* text, size_t length) {
    text[length] = '\0';
    char* found = nullptr;
    char* line = text;
    while (line < text + length) {
        char* end = static_cast<char*>(std::memchr(line, '\n', static_cast<size_t>(text + length - line)));
        if (end != nullptr) {
            *end = '\0';
        }
        if (std::strstr(line, errorMark) != nullptr) {
            found = line;
        }
        if (end == nullptr) {
            break;
        }
        line = end + 1;
    }
    return found;
}

void makeShowable(char* line) {
    if (std::strlen(line) > shownLogLineLimit) {
        line[shownLogLineLimit] = '\0';
    }
    for (char* c = line; *c != '\0'; ++c) {
        unsigned char byte = static_cast<unsigned char>(*c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
            *c = '?';
        }
    }
}

void reportDatabaseLog(const char* root) {
    RootPath log = underRoot(root, layout::databaseLog);
    int fd = open(log.text, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        printColoured(errorColour, "The database's log %s cannot be read: %s\n", log.text, std::strerror(error));
        return;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        printColoured(errorColour, "The database's log %s cannot be read: it is not a regular file\n", log.text);
        return;
    }
    off_t size = status.st_size;
    off_t start = size > static_cast<off_t>(databaseLogTail) ? size - static_cast<off_t>(databaseLogTail) : 0;
    ssize_t got = pread(fd, databaseLogText, databaseLogTail, start);
    close(fd);
    char* line = got > 0 ? lastMarkedLine(databaseLogText, static_cast<size_t>(got)) : nullptr;
    if (line == nullptr) {
        printColoured(errorColour, "The database's log %s has no %s line\n", log.text, errorMark);
        return;
    }
    makeShowable(line);
    printColoured(errorColour, "The database's log %s says: %s\n", log.text, line);
}

// Waits until the database has written its pid file. A database that ends
// first could not be started; a termination request ends the start-up.
StepResult waitForDatabase(const Installation& paths) {
    printColoured(statusColour, "Waiting for MySQL startup...\n");
    Child* entry = childInRole(Role::database);
    while (!databasePidFileSeen()) {
        int status = 0;
        ChildChange change = collectChange(entry, &status);
        if (change == ChildChange::waitFailed) {
            int error = errno;
            printColoured(errorColour, "Waitpid failed: %s (%d)\n", std::strerror(error), error);
            return databaseFailed;
        }
        if (change == ChildChange::ended) {
            printColoured(errorColour, "Mysql has died [%d]\n", WEXITSTATUS(status));
            reportDatabaseLog(paths.root);
            return databaseFailed;
        }
        pauseUnlessRequested(readinessTestMs);
        if (stopUnderWay()) {
            return stoppedByRequest;
        }
    }
    pauseUnlessRequested(databaseSettleMs);
    return unlessStopped();
}

StepResult startEventSystem(const Installation& paths) {
    printColoured(statusColour, "Starting EventSystem...\n");
    Child* entry = registerEntry("EventSystem", Role::eventSystem);
    int result = spawnProcess(eventSystemCommandLine(paths.root), paths.root, paths.documentDir, entry);
    if (result != 0) {
        printColoured(errorColour, "Could not start the eventsystem process [%d]\n", result);
        return eventSystemFailed;
    }
    printColoured(statusColour, "Started EventSystem...\n");
    pauseUnlessRequested(eventSystemSettleMs);
    return unlessStopped();
}

StepResult startWebServer(const Installation& paths, int32_t webPort) {
    printColoured(statusColour, "Starting WebServer...\n");
    Child* entry = registerEntry("WebServer", Role::webServer);
    int result = spawnProcess(webServerCommandLine(paths.root, webPort), paths.root, paths.documentDir, entry);
    if (result != 0) {
        printColoured(errorColour, "Could not start the main webserver process [%d]\n", result);
        return webServerFailed;
    }
    printColoured(statusColour, "Started WebServer...\n");
    return carryOn;
}

// The three children in order; carryOn once all have started.
StepResult startChildren(const Installation& paths, int32_t webPort) {
    StepResult result = startDatabase(paths);
    if (result.end == StepEnd::carryOn) {
        result = waitForDatabase(paths);
    }
    if (result.end == StepEnd::carryOn) {
        result = startEventSystem(paths);
    }
    if (result.end == StepEnd::carryOn) {
        result = startWebServer(paths, webPort);
    }
    return result;
}

// The URLs, unless a termination request came first; the service manager
// hears of the start once the web port accepts connections.
void listUrls(const LauncherConfig* config) {
    takeRequests();
    if (!stopUnderWay()) {
        printPossibleURLs(config);
        serviceReady(config->webPort);
    }
    takeRequests();
}

} // namespace

// The resolved executable and the root, computed once per image, are the
// run's: both stay reachable for the whole image, the executable is the path
// of a re-execution.
const char* installationRoot(const char* argv0) {
    Run* run = currentRun();
    if (run->root == nullptr) {
        run->executable = resolveLauncherPath(argv0);
        run->root = computeRootDir(run->executable);
    }
    return run->root;
}

bool installRunHooks() {
    ensureStandardDescriptors();
    markInheritedDescriptorsCloseOnExec();
    openWakePipe();
    return installSignalHooks();
}

void startup(LauncherConfig* config, int argc, char** argv) {
    (void)argc;
    Installation paths = locateInstallation(argv[0]);
    beginRun(argv);
    useControlWebPort(config->webPort);
    watchDatabasePidFile(paths.databasePidFile);
    beginCrashPolicy(currentRun());
    StepResult result = startChildren(paths, config->webPort);
    if (result.end == StepEnd::carryOn) {
        takeRunEvent(RunEvent::started);
        beginTickWatch();
        listUrls(config);
    } else {
        // What did start goes down with the failed start-up, and the run
        // ends with the step's status (0 when a request stopped it).
        currentRun()->exitStatus = result.exitStatus;
        takeRunEvent(RunEvent::startFailed);
    }
    // A stop, a failed start and the end of the run all wait until the
    // children have ended, so that nothing outlives the launcher.
    if (result.end == StepEnd::carryOn || anyChildLeft()) {
        readInput(paths.root);
    }
    if (result.end == StepEnd::failed) {
        takeRunEvent(failedStartIsCrash(currentRun()));
    }
    finishRun();
}
