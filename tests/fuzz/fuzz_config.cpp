// Arbitrary file contents for the configuration reader. Checks:
//  - the result is one of 0, 2, 3, 4 (the file is readable, so never -1);
//  - nothing behind the first 0xFF byte matters: the same result and port as
//    for the contents cut off at that byte;
//  - result and port agree with a line-by-line model of the format, written
//    independently of the reader's byte loop.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config.h"

namespace {

int fileDescriptor = -1;
char filePath[64];

int readBytes(const uint8_t* data, size_t size, int32_t* port) {
    // Emptying the file first keeps the tail of a longer earlier input out of this one.
    if (ftruncate(fileDescriptor, 0) != 0 ||
        (size > 0 && pwrite(fileDescriptor, data, size, 0) != static_cast<ssize_t>(size))) {
        std::abort();
    }
    // Differs from the model's default of 80, so a reader that leaves the port untouched shows up
    // as a mismatch.
    LauncherConfig config{12345};
    int result = readConfig(filePath, &config);
    *port = config.webPort;
    return result;
}

bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decimal text as a saturating signed 64-bit number, of which the low 32 bits
// are the port.
int32_t modelNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isBlank(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    __int128 value = 0;
    // 2^63 is the magnitude of INT64_MIN. Clamping after each digit keeps the next multiplication
    // far within 128 bits.
    const __int128 limit = static_cast<__int128>(INT64_MAX) + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > limit) {
            value = limit;
        }
    }
    if (negative) {
        value = -value;
    }
    // Only a positive value can still be too large here: 2^63 fits when negated but not as it is.
    if (value > INT64_MAX) {
        value = INT64_MAX;
    }
    // 4294967376 is 2^32 + 80 and gives port 80; saturation gives -1 at the upper end and 0 at the
    // lower.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(value))));
}

std::string_view upToZero(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

struct Outcome {
    int result;
    int32_t port;
};

// Judges one line at a time and stops at the first bad one, returning the port that earlier
// complete lines set.
Outcome model(const uint8_t* data, size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    content = content.substr(0, content.find('\xff'));
    const size_t limit = 99;
    int32_t port = 80;
    while (!content.empty()) {
        size_t end = content.find('\n');
        bool complete = end != std::string_view::npos;
        std::string_view line = content.substr(0, complete ? end : content.size());
        content.remove_prefix(complete ? end + 1 : content.size());

        size_t equals = line.find('=');
        std::string_view key = line.substr(0, equals);
        // The length is judged before the missing '=': 100 characters without one give 2, while 99
        // are skipped.
        if (key.size() > limit) {
            return {2, port};
        }
        if (equals == std::string_view::npos) {
            continue;
        }
        // Both "=5" and a key that starts with a zero byte end here.
        if (upToZero(key).empty()) {
            return {3, port};
        }
        if (upToZero(key) != "webPort") {
            return {4, port};
        }
        std::string_view value = line.substr(equals + 1);
        // The first offending byte decides: "webPort==5" gives 3 at j = 0, a 100th byte gives 2.
        // In "webPort=8=0" the second '=' is allowed and the number ends before it, giving 8.
        for (size_t j = 0; j < value.size(); ++j) {
            // An '=' while the collected value reads as empty text.
            if (value[j] == '=' && (j == 0 || value[0] == '\0')) {
                return {3, port};
            }
            if (j >= limit) {
                return {2, port};
            }
        }
        // A last line without a newline is checked but sets nothing: "webPort=90" leaves 80.
        if (complete) {
            port = modelNumber(upToZero(value));
        }
    }
    return {0, port};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fileDescriptor = memfd_create("zarvo-config", 0);
    if (fileDescriptor < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    // Opening this path reaches the memory file, which has no place in a file system that
    // readConfig could be given.
    std::snprintf(filePath, sizeof filePath, "/proc/self/fd/%d", fileDescriptor);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int32_t port = 0;
    int result = readBytes(data, size, &port);
    if (result != 0 && result != 2 && result != 3 && result != 4) {
        std::fprintf(stderr, "result %d is no reader code\n", result);
        std::abort();
    }

    const void* stop = std::memchr(data, 0xFF, size);
    if (stop != nullptr) {
        size_t cut = static_cast<size_t>(static_cast<const uint8_t*>(stop) - data);
        int32_t cutPort = 0;
        int cutResult = readBytes(data, cut, &cutPort);
        if (cutResult != result || cutPort != port) {
            std::fprintf(stderr, "bytes behind 0xFF changed the outcome: %d/%d vs %d/%d cut at %zu\n", result,
                         port, cutResult, cutPort, cut);
            std::abort();
        }
    }

    // Takes the whole input, since the model cuts at 0xFF by itself.
    Outcome expected = model(data, size);
    if (expected.result != result || expected.port != port) {
        std::fprintf(stderr, "reader gives %d, port %d; the model %d, port %d\n", result, port, expected.result,
                     expected.port);
        std::abort();
    }
    return 0;
}
