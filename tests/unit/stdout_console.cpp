// The console functions of a front that runs under a test instead of the
// platform: its output goes to standard output as written, where the test
// reads it back, and the installation root is the working directory, a
// temporary one that stands for it.
#include <cstdio>

#include "colours.h"
#include "platform.h"

void writeConsole(const char* bytes, size_t length) {
    std::fwrite(bytes, 1, length, stdout);
}

void writeConsoleMessage(const char* colour, const char* text, size_t length) {
    if (colour != nullptr) {
        std::fputs(colour, stdout);
    }
    std::fwrite(text, 1, length, stdout);
    if (colour != nullptr) {
        std::fputs(colourReset, stdout);
    }
}

void flushConsole() {
    std::fflush(stdout);
}

void flushConsoleBeforeInput() {
    std::fflush(stdout);
}

const char* installationRoot(const char*) {
    return ".";
}

// The test's own signal mask is the test's business.
void unblockSignals() {}
