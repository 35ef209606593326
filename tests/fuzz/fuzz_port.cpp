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
// suggestion, candidates outside 1..65535 failing without a probe.
//
// The suggestions are not computed again here: the model takes each one from
// the prompt that findPort printed, and checks what they must be instead of
// how they are drawn. Each lies in 1000..65535; and at the start, over many
// draws through findPort itself, they cover the range: both ends and every
// sixteenth of it, with no port far more often than a fair draw gives it.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control_client.h"
#include "platform.h"

int findPort(const char* label, int port);

namespace {

struct EndlessPrompt {};

int failingProbes = 0;
int pauses = 0;
std::vector<int> probed;

int inputDescriptor = -1;
char inputPath[64];
int outputDescriptor = -1;
char outputPath[64];

constexpr int lowestSuggestion = 1000;
constexpr int highestSuggestion = 65535;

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
    bool promptMissing; // the model asked where findPort printed no prompt
    size_t prompts;     // how many prompts the model went through
};

// `suggestions` are the ones that the prompts showed, in order.
Expected model(int failures, int first, const std::vector<int>& suggestions, const std::string& input) {
    Expected expected{{}, false, 0, false, 0};
    size_t at = 0;
    size_t& prompts = expected.prompts;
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
        if (prompts == suggestions.size()) {
            expected.promptMissing = true;
            return expected;
        }
        int suggestion = suggestions[prompts++];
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

void replaceFileContent(int descriptor, const std::string& content) {
    if (ftruncate(descriptor, 0) != 0 ||
        (!content.empty() && pwrite(descriptor, content.data(), content.size(), 0) !=
                                 static_cast<ssize_t>(content.size()))) {
        std::abort();
    }
}

// Standard input holds `input`; standard output starts empty.
void prepareStreams(const std::string& input) {
    replaceFileContent(inputDescriptor, input);
    if (std::freopen(inputPath, "r", stdin) == nullptr) {
        std::abort();
    }
    std::fflush(stdout);
    replaceFileContent(outputDescriptor, "");
}

std::string printedOutput() {
    std::fflush(stdout);
    struct stat status {};
    if (fstat(outputDescriptor, &status) != 0) {
        std::abort();
    }
    std::string output(static_cast<size_t>(status.st_size), '\0');
    if (!output.empty() && pread(outputDescriptor, output.data(), output.size(), 0) !=
                               static_cast<ssize_t>(output.size())) {
        std::abort();
    }
    return output;
}

// The suggestion of every prompt in the output, in order.
std::vector<int> shownSuggestions(const std::string& output) {
    static const std::string prompt = "Which port do you want to use? Enter Port or Press enter to use [";
    std::vector<int> suggestions;
    for (size_t at = output.find(prompt); at != std::string::npos; at = output.find(prompt, at)) {
        at += prompt.size();
        size_t end = output.find("]:\n", at);
        if (end == std::string::npos) {
            std::fprintf(stderr, "a prompt without its end\n");
            std::abort();
        }
        suggestions.push_back(std::atoi(output.substr(at, end - at).c_str()));
    }
    return suggestions;
}

void requireSuggestionsInRange(const std::vector<int>& suggestions) {
    for (int suggestion : suggestions) {
        if (suggestion < lowestSuggestion || suggestion > highestSuggestion) {
            std::fprintf(stderr, "suggested %d, outside %d..%d\n", suggestion, lowestSuggestion,
                         highestSuggestion);
            std::abort();
        }
    }
}

// Many suggestions drawn through findPort: every probe fails and every answer
// is Enter, so each suggestion becomes the next candidate.
std::vector<int> drawManySuggestions(int draws) {
    prepareStreams(std::string(static_cast<size_t>(draws), '\n'));
    failingProbes = draws;
    pauses = 0;
    probed.clear();
    std::srand(1);
    try {
        findPort("Webserver", 80);
    } catch (const EndlessPrompt&) {
        // A suggestion outside the range is no candidate to probe; the range
        // check below tells.
    }
    std::vector<int> suggestions = shownSuggestions(printedOutput());
    probed.clear();
    requireSuggestionsInRange(suggestions);
    if (suggestions.size() != static_cast<size_t>(draws)) {
        std::fprintf(stderr, "%zu prompts for %d failed probes\n", suggestions.size(), draws);
        std::abort();
    }
    return suggestions;
}

// A formula that reaches only part of the range, piles up at one port or
// leaves the range shows here; any fair draw over 1000..65535 passes.
void requireSuggestionsSpread() {
    constexpr int draws = 1 << 16;
    constexpr int buckets = 16;
    constexpr int endWidth = 64;            // a fair draw puts about 64 there
    constexpr int mostForOnePort = 64;      // and about 1 on each port
    std::vector<int> suggestions = drawManySuggestions(draws);
    const int span = highestSuggestion - lowestSuggestion + 1;
    std::vector<int> perBucket(buckets, 0);
    std::vector<int> perPort(static_cast<size_t>(span), 0);
    int lowEnd = 0;
    int highEnd = 0;
    for (int suggestion : suggestions) {
        int offset = suggestion - lowestSuggestion;
        ++perBucket[static_cast<size_t>(static_cast<long>(offset) * buckets / span)];
        ++perPort[static_cast<size_t>(offset)];
        lowEnd += offset < endWidth ? 1 : 0;
        highEnd += offset >= span - endWidth ? 1 : 0;
    }
    bool spread = lowEnd > 0 && highEnd > 0;
    for (int count : perBucket) {
        spread = spread && count >= draws / buckets / 2;
    }
    int most = 0;
    for (int count : perPort) {
        most = count > most ? count : most;
    }
    spread = spread && most <= mostForOnePort;
    if (!spread) {
        std::fprintf(stderr, "%d suggestions: %d within %d of %d, %d within %d of %d, at most %d on one port; "
                     "per sixteenth:", draws, lowEnd, endWidth, lowestSuggestion, highEnd, endWidth,
                     highestSuggestion, most);
        for (int count : perBucket) {
            std::fprintf(stderr, " %d", count);
        }
        std::fprintf(stderr, "\n");
        std::abort();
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
int claimInstallation(const char*) {
    return 0;
}
void startServiceLinks(const char*) {}
int runControlCommand(const char*, ControlCommand, bool) {
    return 0;
}

// The prompt is fuzzed as a launcher started without arguments asks it.
namespace {
const LauncherOptions* handedOptions = nullptr;
LauncherOptions withoutArguments = defaultOptions();
} // namespace

void useLauncherOptions(const LauncherOptions* options) {
    handedOptions = options;
}

const LauncherOptions* launcherOptions() {
    return handedOptions != nullptr ? handedOptions : &withoutArguments;
}

// Called after each "Input failure". Without endless input there are at most
// as many as failing probes (plus one for the failure that precedes them).
void pauseMilliseconds(int) {
    if (++pauses > 16) {
        throw EndlessPrompt{};
    }
}

// No signal hooks and no endpoint: nothing asks for a stop, and the answers
// are a file, always there to be read. A timed wait is the prompt's pause
// after a failed read, counted as the pause is.
bool installRunHooks() {
    return true;
}

void openControlLink(const char*, bool) {}

// Nothing of a run is left to end when the front returns here.
void hookRunEndToExit() {}

bool waitAtPrompt(bool forInput, int milliseconds) {
    if (!forInput) {
        pauseMilliseconds(milliseconds);
    }
    return true;
}

bool stopAskedBeforeStart() {
    return false;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    inputDescriptor = memfd_create("zarvo-answers", 0);
    outputDescriptor = memfd_create("zarvo-prompts", 0);
    if (inputDescriptor < 0 || outputDescriptor < 0) {
        std::abort();
    }
    std::snprintf(inputPath, sizeof inputPath, "/proc/self/fd/%d", inputDescriptor);
    std::snprintf(outputPath, sizeof outputPath, "/proc/self/fd/%d", outputDescriptor);
    // Appending: every write goes to the end, which prepareStreams cuts to 0.
    if (std::freopen(outputPath, "a", stdout) == nullptr) {
        std::abort();
    }
    requireSuggestionsSpread();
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

    prepareStreams(input);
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
    std::vector<int> suggestions = shownSuggestions(printedOutput());
    requireSuggestionsInRange(suggestions);

    Expected expected = model(failures, first, suggestions, input);
    if (expected.promptMissing) {
        std::fprintf(stderr, "findPort showed %zu prompts, the model needs more\n", suggestions.size());
        std::abort();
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
    // An endless prompt goes on past the model's end; any other ends where the model does.
    if (!endless && suggestions.size() != expected.prompts) {
        std::fprintf(stderr, "findPort showed %zu prompts, the model %zu\n", suggestions.size(), expected.prompts);
        std::abort();
    }
    if (!endless && (port < 1 || port > 65535)) {
        std::fprintf(stderr, "findPort chose %d\n", port);
        std::abort();
    }
    return 0;
}
