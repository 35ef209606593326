#include "scripted_platform.h"
#include "options.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "control_client.h"

namespace {

PlatformScript script;

// Must run before the current probe is recorded, because the length of probedPorts counts the
// earlier ones. With allBusyProbes at 2, probes one and two fail and the third is decided by the
// port's own entry.
bool portIsBusy(int port) {
    int probesSoFar = static_cast<int>(script.probedPorts.size());
    if (probesSoFar < script.allBusyProbes) {
        return true;
    }
    auto entry = script.busyProbes.find(port);
    if (entry == script.busyProbes.end() || entry->second <= 0) {
        return false;
    }
    // Uses up one failure, so an entry of 2 refuses twice and then binds. Probes refused by
    // allBusyProbes return earlier and leave this count alone.
    entry->second--;
    return true;
}

// The size counts only what has reached the descriptor; text still in a stdio buffer is missing
// from it. It is meaningful when standard output is a regular file.
long bytesOnStandardOutput() {
    struct stat status;
    if (fstat(1, &status) != 0) {
        return -1;
    }
    return static_cast<long>(status.st_size);
}

std::string readConfigFile() {
    std::ifstream file("lib/launcher.ini", std::ios::binary);
    if (!file) {
        return "<missing>";
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

} // namespace

PlatformScript& platformScript() {
    return script;
}

void resetPlatformScript() {
    // Assigning in place keeps references from platformScript() valid, and drops the options
    // pointer so launcherOptions() returns the defaults again.
    script = PlatformScript();
}

int isAdmin() {
    script.adminCalls++;
    return script.admin;
}

// The test's working directory stands for an installation that nobody holds.
int claimInstallation(const char*) {
    return 0;
}

int bindPort(const char* address, unsigned short port) {
    bool busy = portIsBusy(port);
    script.events.push_back("probe " + std::to_string(port));
    script.probedPorts.push_back(port);
    script.probedAddresses.push_back(address);
    return busy ? 0 : 1;
}

// The links to the service manager and the log are the platform's own.
void startServiceLinks(const char*) {}

void printPossibleURLs(const LauncherConfig*) {
    script.events.push_back("urls");
}

void readInput(const char*) {
    script.events.push_back("readInput");
}

void startup(LauncherConfig* config, int argc, char** argv) {
    script.events.push_back("startup");
    script.startupCalls++;
    script.startupPort = config->webPort;
    script.startupArgc = argc;
    script.startupArgv = argv;
    // Read during the call, so later changes to the file do not show.
    script.configAtStartup = readConfigFile();
}

void pauseMilliseconds(int milliseconds) {
    script.events.push_back("pause " + std::to_string(milliseconds));
    script.outputAtPause.push_back(bytesOnStandardOutput());
}

// No signal hooks, no endpoint: nothing here asks for a stop.
bool installRunHooks() {
    return true;
}

void hookRunEndToExit() {}

void openControlLink(const char*, bool) {}

// The input is a file the test wrote, so it is always there to be read; a
// timed wait is the prompt's pause after a failed read.
bool waitAtPrompt(bool forInput, int milliseconds) {
    if (!forInput) {
        pauseMilliseconds(milliseconds);
    }
    return true;
}

bool stopAskedBeforeStart() {
    return false;
}

void useLauncherOptions(const LauncherOptions* options) {
    // Only the pointer is kept, so the options must outlive their use here.
    script.options = options;
}

// A test that calls findPort alone runs it as a launcher without arguments.
const LauncherOptions* launcherOptions() {
    static const LauncherOptions withoutArguments = defaultOptions();
    return script.options != nullptr ? script.options : &withoutArguments;
}

int runControlCommand(const char*, ControlCommand command, bool json) {
    script.events.push_back(std::string("control ") + std::to_string(static_cast<int>(command)) +
                            (json ? " json" : ""));
    return 42;
}
