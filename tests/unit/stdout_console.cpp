// The console functions of a front that runs under a test instead of the
// platform: its output goes to standard output as written, where the test
// reads it back, and the installation root is the working directory, a
// temporary one that stands for it.
#include <cstdio>

#include "platform.h"

void writeConsole(const char* bytes, size_t length) {
    std::fwrite(bytes, 1, length, stdout);
}

void flushConsole() {
    std::fflush(stdout);
}

const char* installationRoot(const char*) {
    return ".";
}

// The test's own signal mask is the test's business.
void unblockSignals() {}
