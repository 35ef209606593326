// Links the options, run history and notification units alone, the way the
// launcher is linked, so that the build shows whether any of them would pull
// in the C++ runtime. It is never run by the tests.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "notify.h"
#include "options.h"
#include "run_history.h"

int main(int argc, char** argv) {
    LauncherOptions options{};
    UsageError error{};
    if (!parseOptions(argc, argv, &options, &error)) {
        std::puts(error.text);
        return exitUsage;
    }
    std::fputs(options.command == Command::help ? helpText() : versionText(), stdout);

    RunHistory history = restoreRunHistory(std::getenv(runStateVariable), 1, 0, static_cast<int32_t>(getpid()));
    CrashDecision decision = recordCrash(&history, 2);
    noteRestart(&history, RestartCause::crash);
    char text[runHistoryTextSize];
    formatRunHistory(&history, text);
    std::printf("%s %d %lld\n", text, decision.delayMs, static_cast<long long>(runUptimeMs(&history, 3)));

    if (notifyOpen()) {
        notifyReady(0);
        notifyReloading(0, "probe");
        notifyStatus("probe", 0);
        notifyService(notifyDueInMs(0));
        notifyStopping(0);
    }
    if (const char* line = notifyFailureLine()) {
        std::fputs(line, stdout);
    }
    notifyClose();
    return 0;
}
