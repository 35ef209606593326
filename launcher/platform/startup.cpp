// The start-up: the installation root, the children's command lines, the
// start steps in order, and the run from start to its end.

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
#include "clock.h"
#include "console.h"
#include "platform.h"
#include "process_table.h"
#include "termination.h"

namespace {

constexpr int readinessTestMs = 250;
constexpr int databaseSettleMs = 2500;
constexpr int eventSystemSettleMs = 500;

// What a start step returns when the next one may follow; any other value is
// the exit status the run ends with.
constexpr int carryOn = -1;

struct Installation {
    char* launcherPath;    // the resolved executable, for the re-execution
    char* root;            // the installation root: every path below is absolute
    char* databasePidFile; // written by the server once it is ready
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

Installation locateInstallation(const char* argv0) {
    Installation paths{};
    paths.launcherPath = resolveLauncherPath(argv0);
    paths.root = computeRootDir(paths.launcherPath);
    paths.databasePidFile = formatArgument("%s/lib/zarvo_db.pid", paths.root);
    return paths;
}

bool pidFileExists(const Installation& paths) {
    struct stat status {};
    return stat(paths.databasePidFile, &status) == 0;
}

// A pid file left by a crashed run would let the wait pass before this run's
// server is ready.
void removeStalePidFile(const Installation& paths) {
    unlink(paths.databasePidFile);
}

int startDatabase(const Installation& paths) {
    printColoured(statusColour, "Starting MySQL...\n");
    ProcInfo* entry = registerEntry("MySQL", Role::database);
    char** argv = databaseCommandLine(paths.root);
    removeStalePidFile(paths);
    int result = spawnProcess(argv, paths.root, nullptr, entry);
    if (result != 0) {
        printColoured(errorColour, "Could not start the mysql process [%d]\n", result);
        return 2;
    }
    return carryOn;
}

// Waits until the database has written its pid file; the run ends when it
// died or the wait failed.
int waitForDatabase(const Installation& paths) {
    printColoured(statusColour, "Waiting for MySQL startup...\n");
    ProcInfo* entry = childInRole(Role::database);
    while (!pidFileExists(paths)) {
        int status = 0;
        pid_t result = pollChild(entry->pid, &status);
        if (result < 0) {
            printColoured(errorColour, "Waitpid failed: %d\n", errno);
            return 0;
        }
        if (result > 0 && !WIFSTOPPED(status)) {
            entry->exited = true;
            printColoured(errorColour, "Mysql has died [%d]\n", WEXITSTATUS(status));
            return 0;
        }
        interruptiblePause(readinessTestMs);
    }
    databaseReadyAt = monotonicMs();
    interruptiblePause(databaseSettleMs);
    return carryOn;
}

int startEventSystem(const Installation& paths) {
    printColoured(statusColour, "Starting EventSystem...\n");
    ProcInfo* entry = registerEntry("EventSystem", Role::eventSystem);
    int result = spawnProcess(eventSystemCommandLine(paths.root), paths.root, "./htdocs", entry);
    if (result != 0) {
        printColoured(errorColour, "Could not start the eventsystem process [%d]\n", result);
        return 4;
    }
    printColoured(statusColour, "Started EventSystem...\n");
    interruptiblePause(eventSystemSettleMs);
    return carryOn;
}

int startWebServer(const Installation& paths, int32_t webPort) {
    printColoured(statusColour, "Starting WebServer...\n");
    ProcInfo* entry = registerEntry("WebServer", Role::webServer);
    int result = spawnProcess(webServerCommandLine(paths.root, webPort), paths.root, "./htdocs", entry);
    if (result != 0) {
        printColoured(errorColour, "Could not start the main webserver process [%d]\n", result);
        return 8;
    }
    printColoured(statusColour, "Started WebServer...\n");
    return carryOn;
}

// The three children in order; carryOn once all have started.
int startChildren(const Installation& paths, int32_t webPort) {
    int status = startDatabase(paths);
    if (status == carryOn) {
        status = waitForDatabase(paths);
    }
    if (status == carryOn) {
        status = startEventSystem(paths);
    }
    if (status == carryOn) {
        status = startWebServer(paths, webPort);
    }
    return status;
}

// Every run ends here: with its status, or, when a restart is pending, in a
// new image of the launcher.
[[noreturn]] void endRun(int status, const Installation& paths, char** argv) {
    if (status == carryOn) {
        executeAnewIfRequested(paths.root, paths.launcherPath, argv);
        status = 0;
    }
    std::exit(status);
}

} // namespace

void startup(LauncherConfig* config, int argc, char** argv) {
    (void)argc;
    ensureStandardDescriptors();
    markInheritedDescriptorsCloseOnExec();
    openWakePipe();
    Installation paths = locateInstallation(argv[0]);
    if (!installHooks(paths.databasePidFile)) {
        return;
    }
    int status = startChildren(paths, config->webPort);
    if (status == carryOn) {
        handleTerminationRequest();
        printPossibleURLs(config);
        handleTerminationRequest();
        readInput(paths.root);
    }
    endRun(status, paths, argv);
}
