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
#include "options.h"
#include "platform.h"

int findPort(const char* label, int port);

namespace {

constexpr const char* configFile = "lib/launcher.ini";
constexpr const char* probeAddress = "0.0.0.0";
constexpr int lowestPort = 1;
constexpr int highestPort = 65535;
constexpr int suggestionBase = 1000;
constexpr int inputFailurePause = 1000;
// Nine digits at most, so every answer fits in an int.
constexpr int answerLimit = 9;

// Outside 1..65535 a bind would act on the low 16 bits (port 0 always binds,
// the system picking one), so such a candidate is never handed to the probe.
int probePort(int port) {
    if (port < lowestPort || port > highestPort) {
        return 0;
    }
    return bindPort(probeAddress, static_cast<unsigned short>(port));
}

int drawSuggestion() {
    int suggestion = 0;
    do {
        suggestion = std::rand() % 65535 + suggestionBase;
    } while (suggestion > highestPort);
    return suggestion;
}

// A terminal's end of input (Ctrl-D) ends only the read that met it: the
// next prompt reads the terminal again. The end of a pipe or a file stays.
void forgetTerminalEnd() {
    if (isatty(STDIN_FILENO) == 1) {
        std::clearerr(stdin);
    }
}

void skipRestOfLine() {
    int byte = 0;
    do {
        byte = std::getchar();
    } while (byte != '\n' && byte != EOF);
}

// Reads one answer line: its first answerLimit characters (the newline
// included when it comes that early) into `answer`, terminated. The rest of a
// longer line is read and dropped, so that it never answers the next prompt.
// False when the input ended, or failed, before the first character.
bool readAnswer(char (&answer)[answerLimit + 1]) {
    int count = 0;
    int byte = 0;
    while (count < answerLimit) {
        byte = std::getchar();
        if (byte == EOF) {
            break;
        }
        answer[count] = static_cast<char>(byte);
        count++;
        if (byte == '\n') {
            break;
        }
    }
    answer[count] = '\0';
    if (count == 0) {
        return false;
    }
    if (count == answerLimit && byte != '\n') {
        skipRestOfLine();
    }
    return true;
}

// The candidate that follows a failed probe. An answer that is no positive
// number selects the suggestion; when no answer comes the same candidate
// stays, after a pause, so that neither a busy port at the end of a pipe nor
// a terminal whose reads keep failing makes the prompt spin.
int askForPort(const char* label, int candidate) {
    int suggestion = drawSuggestion();
    printColoured(errorColour, "%s: Could not bind port %d\n", label, candidate);
    printConsole("Which port do you want to use? Enter Port or Press enter to use [%d]:\n", suggestion);
    // Whoever answers must see the question even when the output is a pipe.
    flushConsoleBeforeInput();
    forgetTerminalEnd();
    char answer[answerLimit + 1];
    if (!readAnswer(answer)) {
        printColoured(errorColour, "Input failure\n");
        flushConsole();
        pauseMilliseconds(inputFailurePause);
        return candidate;
    }
    long typed = std::strtol(answer, nullptr, 10);
    if (typed <= 0) {
        return suggestion;
    }
    return static_cast<int>(typed);
}

// Nobody answers under a service manager: the start ends at once, and the
// manager's restart policy tries again later.
[[noreturn]] void refuseUnprompted(const char* label, int port, int error) {
    const char* why = port < lowestPort || port > highestPort ? "it is no port (1 to 65535)" : std::strerror(error);
    printColoured(errorColour, "%s: Could not bind port %d: %s; not asking for another (--no-prompt)\n", label,
                  port, why);
    flushConsole();
    std::exit(exitPortUnavailable);
}

// The installation's own file, wherever the launcher was started from: a
// launch from another directory must not create or read a file there. The
// root is a resolved path, so it fits.
struct ConfigPath {
    char text[PATH_MAX + 32];
};

ConfigPath configPathUnder(const char* root) {
    ConfigPath path;
    std::snprintf(path.text, sizeof path.text, "%s/%s", root, configFile);
    return path;
}

// 0 when the record holds the file's settings or the defaults; the reader's
// code (reported) when the file exists but cannot be read.
int loadConfig(const char* path, LauncherConfig* config) {
    struct stat status;
    if (stat(path, &status) != 0) {
        configDefaults(config);
        return 0;
    }
    int code = readConfig(path, config);
    if (code != 0) {
        printColoured(errorColour, "Reading the configuration file failed with error [%d]", code);
        flushConsole();
    }
    return code;
}

} // namespace

// Only a busy port asks for another: a probe that failed in itself (-1,
// reported with the system's reason) says nothing about the port, which is
// then used as it is.
int findPort(const char* label, int port) {
    int candidate = port;
    while (probePort(candidate) == 0) {
        if (launcherOptions()->noPrompt) {
            refuseUnprompted(label, candidate, errno);
        }
        candidate = askForPort(label, candidate);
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
    unblockSignals();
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
    startServiceLinks(root);
    ConfigPath path = configPathUnder(root);
    const char* configPath = path.text;
    int code = loadConfig(configPath, &config);
    if (code != 0) {
        return code;
    }
    config.webPort = findPort("Webserver", config.webPort);
    int saved = saveConfig(configPath, &config);
    if (saved != 0) {
        printColoured(errorColour, "[WARNING] Could not save configuration! Errorcode: [%d]\n", saved);
    }
    startup(&config, argc, argv);
    return 0;
}
