#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config.h"
#include "console.h"
#include "control_client.h"
#include "layout.h"
#include "options.h"
#include "platform.h"

int findPort(const char* label, int port);

namespace {

constexpr int lowestPort = 1;
constexpr int highestPort = 65535;
constexpr int suggestionBase = 1000;
constexpr int inputFailurePause = 1000;
// Nine digits at most, so every answer fits in an int.
constexpr int answerLimit = 9;

// Said after the first failed probe when the file's port was no number: the
// port 0 it reads as would otherwise look like the operator's choice.
char portValueNote[PATH_MAX + 128];

void notePortValue(const char* path, const ConfigProblem& problem) {
    portValueNote[0] = '\0';
    if (problem.portNotNumber) {
        std::snprintf(portValueNote, sizeof portValueNote,
                      "%s line %d: the value of \"webPort\" is not a number; accepted: %s\n", path, problem.portLine,
                      configAccepted);
    }
}

void sayPortValueNote() {
    if (portValueNote[0] != '\0') {
        printColoured(errorColour, "%s", portValueNote);
        portValueNote[0] = '\0';
    }
}

// Outside 1..65535 a bind would act on the low 16 bits (port 0 always binds,
// the system picking one), so such a candidate is never handed to the probe.
int probePort(int port) {
    if (port < lowestPort || port > highestPort) {
        return 0;
    }
    return bindPort(webServerAddress, static_cast<unsigned short>(port));
}

int drawSuggestion() {
    int suggestion = 0;
    do {
        suggestion = std::rand() % 65535 + suggestionBase;
    } while (suggestion > highestPort);
    return suggestion;
}

// What one read of standard input gave: a byte, the end of the input (or a
// failure), or a stop that came while the prompt waited.
enum class Input { byte, ended, stopped };

// One byte at a time, without the stream's buffer: the rest of a line stays
// in the input, and a wait for it is a wait that a stop ends. A terminal's end
// of input (Ctrl-D) ends only the read that met it; the next prompt reads the
// terminal again. The end of a pipe or a file stays.
Input readByte(char* byte) {
    for (;;) {
        if (!waitAtPrompt(true, -1)) {
            return Input::stopped;
        }
        ssize_t got = read(STDIN_FILENO, byte, 1);
        if (got == 1) {
            return Input::byte;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        return Input::ended;
    }
}

Input skipRestOfLine() {
    char byte = 0;
    Input input = Input::byte;
    do {
        input = readByte(&byte);
    } while (input == Input::byte && byte != '\n');
    return input == Input::stopped ? input : Input::byte;
}

// Reads one answer line: its first answerLimit characters (the newline
// included when it comes that early) into `answer`, terminated. The rest of a
// longer line is read and dropped, so that it never answers the next prompt.
// ended when the input ended, or failed, before the first character.
Input readAnswer(char (&answer)[answerLimit + 1]) {
    int count = 0;
    char byte = 0;
    Input input = Input::byte;
    while (count < answerLimit) {
        input = readByte(&byte);
        if (input != Input::byte) {
            break;
        }
        answer[count] = byte;
        count++;
        if (byte == '\n') {
            break;
        }
    }
    answer[count] = '\0';
    if (input == Input::stopped) {
        return input;
    }
    if (count == 0) {
        return Input::ended;
    }
    if (count == answerLimit && byte != '\n') {
        return skipRestOfLine();
    }
    return Input::byte;
}

// The candidate that follows a failed probe, in *candidate; false when a stop
// came while the prompt waited. An answer that is no positive number selects
// the suggestion; when no answer comes the same candidate stays, after a
// pause, so that neither a busy port at the end of a pipe nor a terminal
// whose reads keep failing makes the prompt spin.
bool askForPort(const char* label, int* candidate) {
    int suggestion = drawSuggestion();
    printColoured(errorColour, "%s: Could not bind port %d\n", label, *candidate);
    sayPortValueNote();
    printConsole("Which port do you want to use? Enter Port or Press enter to use [%d]:\n", suggestion);
    // Whoever answers must see the question even when the output is a pipe.
    flushConsoleBeforeInput();
    char answer[answerLimit + 1];
    Input input = readAnswer(answer);
    if (input == Input::stopped) {
        return false;
    }
    if (input == Input::ended) {
        printColoured(errorColour, "Input failure\n");
        flushConsole();
        return waitAtPrompt(false, inputFailurePause);
    }
    long typed = std::strtol(answer, nullptr, 10);
    *candidate = typed <= 0 ? suggestion : static_cast<int>(typed);
    return true;
}

// Nobody answers under a service manager: the start ends at once, and the
// manager's restart policy tries again later.
[[noreturn]] void refuseUnprompted(const char* label, int port, int error) {
    const char* why = port < lowestPort || port > highestPort ? "it is no port (1 to 65535)" : std::strerror(error);
    printColoured(errorColour, "%s: Could not bind port %d: %s; not asking for another (--no-prompt)\n", label,
                  port, why);
    sayPortValueNote();
    flushConsole();
    std::exit(exitPortUnavailable);
}

const char* fileTypeName(unsigned type) {
    switch (type) {
    case S_IFDIR:
        return "a directory";
    case S_IFIFO:
        return "a fifo";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFSOCK:
        return "a socket";
    default:
        return "something";
    }
}

// The line after the reader's code: the file, the line and the key as read,
// and what the file accepts. It begins with the newline that the code's
// line has never had.
void explainConfigProblem(const char* path, int code, const ConfigProblem& problem) {
    if (code == -1) {
        if (problem.systemError != 0) {
            printColoured(errorColour, "\n%s cannot be read: %s\n", path, std::strerror(problem.systemError));
        } else {
            printColoured(errorColour, "\n%s cannot be read: it is %s, not a regular file\n", path,
                          fileTypeName(problem.fileType));
        }
        return;
    }
    const char* why = "is unknown";
    if (code == 2) {
        why = problem.atValue ? "has a value longer than 99 characters" : "is longer than 99 characters";
    } else if (code == 3) {
        why = problem.atValue ? "is followed by a second '='" : "is empty: the line begins with '='";
    } else if (std::strpbrk(problem.key, " \t") != nullptr) {
        why = "is unknown (blanks around '=' are part of the key)";
    }
    printColoured(errorColour, "\n%s line %d: key \"%s\" %s; accepted: %s\n", path, problem.line, problem.key, why,
                  configAccepted);
}

// 0 when the record holds the file's settings or the defaults; the reader's
// code (reported) when the file exists but cannot be read.
int loadConfig(const char* path, LauncherConfig* config) {
    struct stat status;
    if (stat(path, &status) != 0) {
        configDefaults(config);
        return 0;
    }
    ConfigProblem problem;
    int code = readConfig(path, config, &problem);
    if (code != 0) {
        printColoured(errorColour, "Reading the configuration file failed with error [%d]", code);
        explainConfigProblem(path, code, problem);
        flushConsole();
    } else {
        notePortValue(path, problem);
    }
    return code;
}

} // namespace

// Only a busy port asks for another: a probe that failed in itself (-1,
// reported with the system's reason) says nothing about the port, which is
// then used as it is. -1 when a stop came while the prompt waited.
int findPort(const char* label, int port) {
    int candidate = port;
    while (probePort(candidate) == 0) {
        if (launcherOptions()->noPrompt) {
            refuseUnprompted(label, candidate, errno);
        }
        if (!askForPort(label, &candidate)) {
            return -1;
        }
    }
    printColoured(statusColour, "%s: Using port %d\n", label, candidate);
    return candidate;
}

namespace {

void writeStandard(int descriptor, const char* text) {
    size_t length = std::strlen(text);
    while (length > 0) {
        ssize_t written = write(descriptor, text, length);
        if (written <= 0) {
            return;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
}

ControlCommand controlCommandOf(const LauncherOptions& options) {
    if (options.command == Command::stop) {
        return options.force ? ControlCommand::forcedStop : ControlCommand::stop;
    }
    return options.command == Command::restart ? ControlCommand::restart : ControlCommand::status;
}

} // namespace

int main(int argc, char** argv) {
    // Before any output: a usage error must leave nothing started and nothing
    // said but its own line.
    static LauncherOptions options;
    UsageError usage;
    if (!parseOptions(argc, argv, &options, &usage)) {
        writeStandard(STDERR_FILENO, usage.text);
        writeStandard(STDERR_FILENO, "\n");
        return exitUsage;
    }
    if (options.command == Command::help || options.command == Command::version) {
        writeStandard(STDOUT_FILENO, options.command == Command::help ? helpText() : versionText());
        return exitNormal;
    }
    if (options.command != Command::run) {
        return runControlCommand(installationRoot(argv[0]), controlCommandOf(options), options.json);
    }
    useLauncherOptions(&options);
    // A stop is taken from the first moment: at the port prompt too.
    if (!installRunHooks()) {
        return exitNormal;
    }
    std::srand(static_cast<uint32_t>(std::time(nullptr)));
    if (isAdmin() == 0) {
        printColoured(errorColour, "[NOTICE] Zarvo not running with root privileges!\n");
    }
    // One record for the whole run: the platform layer keeps using it until
    // the process ends or replaces itself.
    static LauncherConfig config;
    const char* root = installationRoot(argv[0]);
    if (int refused = claimInstallation(root)) {
        return refused;
    }
    hookRunEndToExit();
    startServiceLinks(root);
    openControlLink(root, argc > 1);
    // The installation's own file, wherever the launcher was started from: a
    // launch from another directory must not create or read a file there.
    // The root is a resolved path, so it fits.
    RootPath path = underRoot(root, layout::configFile);
    const char* configPath = path.text;
    int code = loadConfig(configPath, &config);
    if (code != 0) {
        return code;
    }
    config.webPort = findPort("Webserver", config.webPort);
    // A stop that came before the start ends the run, nothing started: at the
    // prompt nothing is saved either, during the save the file is finished.
    if (stopAskedBeforeStart()) {
        return exitNormal;
    }
    int saved = saveConfig(configPath, &config);
    if (saved != 0) {
        int reason = errno;
        printColoured(errorColour, "[WARNING] Could not save configuration! Errorcode: [%d]\n", saved);
        printColoured(errorColour, "%s could not be replaced: %s (port %d holds for this run only)\n", configPath,
                      std::strerror(reason), static_cast<int>(config.webPort));
    }
    if (stopAskedBeforeStart()) {
        return exitNormal;
    }
    startup(&config, argc, argv);
    return 0;
}
