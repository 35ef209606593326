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

char* launcherPath = nullptr; // the resolved executable, for the re-execution
char* rootDirectory = nullptr;
const char* mysqlPidFile = "./lib/zarvo_db.pid";
char* databasePidPath = nullptr; // the same file; termination may run from any directory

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

} // namespace

void startup(LauncherConfig* config, int argc, char** argv) {
    (void)argc;
    ensureStandardDescriptors();
    markInheritedDescriptorsCloseOnExec();
    openWakePipe();
    launcherPath = resolveLauncherPath(argv[0]);
    rootDirectory = computeRootDir(launcherPath);
    databasePidPath = formatArgument("%s/lib/zarvo_db.pid", rootDirectory);
    if (!installHooks(databasePidPath)) {
        return;
    }
    setUpProcessTable();

    if (!startDatabase(rootDirectory) || !waitForDatabase() || !startEventSystem(rootDirectory) ||
        !startWebServer(rootDirectory, config->webPort)) {
        return;
    }
    handleTerminationRequest();
    printPossibleURLs(config);
    handleTerminationRequest();
    readInput(rootDirectory);
    endOfRun(launcherPath, argv);
}

