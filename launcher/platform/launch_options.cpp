// The run's options, reachable from every unit of the platform.

#include "options.h"
#include "platform.h"

namespace {

// Dynamic initialisation at load time, not a guarded static: the launcher
// maps no C++ runtime.
const LauncherOptions defaults = defaultOptions();
const LauncherOptions* handedOver = nullptr;

} // namespace

const LauncherOptions& launchOptions() {
    return handedOver != nullptr ? *handedOver : defaults;
}

void setLaunchOptions(const LauncherOptions* options) {
    handedOver = options;
}
