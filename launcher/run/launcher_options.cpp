// The one record of the run's options that every unit reads.

#include "platform.h"

namespace {

// Plain file-scope records: a guarded function static would map the C++
// runtime into the launcher.
LauncherOptions withoutArguments = defaultOptions();
const LauncherOptions* handedOver = nullptr;

} // namespace

void useLauncherOptions(const LauncherOptions* options) {
    handedOver = options;
}

const LauncherOptions* launcherOptions() {
    return handedOver != nullptr ? handedOver : &withoutArguments;
}
