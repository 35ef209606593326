// The port selection with arbitrary answers at the prompt. The input is: one
// byte B (the first B % 8 probes that reach the socket fail), four bytes of
// the first candidate (signed 32-bit little-endian, as the configuration file
// can give any value), one byte seeding the random generator, and then what
// standard input holds.
//
// A platform of this file's own stands in for the socket probe. The outcome
// (the ports probed, the port chosen, or a prompt that never ends) must agree
// with a model of the prompt's rules: one line per answer, of which the first
// nine characters count, strtol base 10, an answer of 0 or less taking the
// suggestion, candidates outside 1..65535 failing without a probe, the
// suggestion in 1000..65535.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform.h"

int findPort(const char* label, int port);

namespace {

struct EndlessPrompt {};

int failingProbes = 0;
int pauses = 0;
std::vector<int> probed;

int inputDescriptor = -1;
char inputPath[64];

bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

long modelStrtol(const std::string& line) {
    size_t i = 0;
    while (i < line.size() && isBlank(static_cast<unsigned char>(line[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) {
        negative = line[i] == '-';
        ++i;
    }
    long value = 0; // at most nine digits fit into the answer
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        value = value * 10 + (line[i] - '0');
    }
    return negative ? -value : value;
}

struct Expected {
    std::vector<int> probed;
    bool endless;
    int port;
};

Expected model(int failures, int first, unsigned seed, const std::string& input) {
    Expected expected{{}, false, 0};
    std::srand(seed);
    size_t at = 0;
    int candidate = first;
    for (;;) {
        bool inRange = candidate >= 1 && candidate <= 65535;
        if (inRange) {
            expected.probed.push_back(candidate);
            if (failures == 0) {
                expected.port = candidate;
                return expected;
            }
            --failures;
        }
        int suggestion;
        do {
            suggestion = std::rand() % 65535 + 1000;
        } while (suggestion > 65535);
        if (at >= input.size()) {
            // The end of input keeps the candidate: one out of range is
            // asked about for ever.
            if (!inRange) {
                expected.endless = true;
                return expected;
            }
            continue;
        }
        // Up to nine characters, the newline included; the rest of a longer
        // line is dropped.
        std::string line;
        while (at < input.size() && line.size() < 9) {
            char c = input[at++];
            line += c;
            if (c == '\n') {
                break;
            }
        }
        if (line.size() == 9 && line.back() != '\n') {
            size_t newline = input.find('\n', at);
            at = newline == std::string::npos ? input.size() : newline + 1;
        }
        long typed = modelStrtol(line.substr(0, line.find('\0')));
        candidate = typed <= 0 ? suggestion : static_cast<int>(typed);
    }
}

} // namespace

// The platform as the front sees it.
int isAdmin() {
    return 1;
}

int bindPort(const char*, unsigned short port) {
    probed.push_back(port);
    if (failingProbes > 0) {
        --failingProbes;
        return 0;
    }
    return 1;
}

void printPossibleURLs(const LauncherConfig*) {}
void readInput(const char*) {}
void startup(LauncherConfig*, int, char**) {}

// Called after each "Input failure". Without endless input there are at most
// as many as failing probes (plus one for the failure that precedes them).
void pauseMilliseconds(int) {
    if (++pauses > 16) {
        throw EndlessPrompt{};
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    inputDescriptor = memfd_create("zarvo-answers", 0);
    if (inputDescriptor < 0) {
        std::abort();
    }
    std::snprintf(inputPath, sizeof inputPath, "/proc/self/fd/%d", inputDescriptor);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) {
        return 0;
    }
    int failures = data[0] % 8;
    int first = static_cast<int>(static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                                 static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24);
    unsigned seed = data[5];
    std::string input(reinterpret_cast<const char*>(data + 6), size - 6);

    Expected expected = model(failures, first, seed, input);

    if (ftruncate(inputDescriptor, 0) != 0 ||
        (!input.empty() && pwrite(inputDescriptor, input.data(), input.size(), 0) !=
                               static_cast<ssize_t>(input.size()))) {
        std::abort();
    }
    if (std::freopen(inputPath, "r", stdin) == nullptr) {
        std::abort();
    }
    failingProbes = failures;
    pauses = 0;
    probed.clear();
    std::srand(seed);
    bool endless = false;
    int port = 0;
    try {
        port = findPort("Webserver", first);
    } catch (const EndlessPrompt&) {
        endless = true;
    }

    if (endless != expected.endless || (!endless && port != expected.port)) {
        std::fprintf(stderr, "findPort: %s %d; the model: %s %d\n", endless ? "endless" : "port", port,
                     expected.endless ? "endless" : "port", expected.port);
        std::abort();
    }
    // An endless prompt probes nothing once the input has ended, so both
    // sequences stop at the same place.
    if (probed != expected.probed) {
        std::fprintf(stderr, "probed %zu ports, the model %zu\n", probed.size(), expected.probed.size());
        std::abort();
    }
    if (!endless && (port < 1 || port > 65535)) {
        std::fprintf(stderr, "findPort chose %d\n", port);
        std::abort();
    }
    return 0;
}
