#include "config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t defaultWebPort = 80;
constexpr int partLimit = 99;
constexpr const char* portKey = "webPort";

enum class LinePart { key, value };

// The bytes of the current key or value part. It stays zero-filled behind the
// collected bytes, so the text is always terminated and a zero byte read from
// the file ends it for comparing and converting.
struct Collector {
    char text[partLimit + 1];
    int count;
};

void clearCollector(Collector* collector) {
    std::memset(collector->text, 0, sizeof collector->text);
    collector->count = 0;
}

// Converted as a saturating signed 64-bit number; only its low 32 bits are
// kept, so every value the launcher writes reads back unchanged.
int32_t convertPort(const char* text) {
    long long value = std::strtoll(text, nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

int scanConfig(std::FILE* file, LauncherConfig* config) {
    Collector collected;
    clearCollector(&collected);
    LinePart part = LinePart::key;
    for (;;) {
        int byte = std::getc(file);
        if (byte == EOF || byte == 0xFF) {
            return 0;
        }
        if (byte == '\n') {
            if (part == LinePart::value) {
                config->webPort = convertPort(collected.text);
            }
            clearCollector(&collected);
            part = LinePart::key;
            continue;
        }
        if (byte == '=') {
            if (collected.text[0] == '\0') {
                return 3;
            }
            if (part == LinePart::key) {
                if (std::strcmp(collected.text, portKey) != 0) {
                    return 4;
                }
                clearCollector(&collected);
                part = LinePart::value;
                continue;
            }
        }
        if (collected.count == partLimit) {
            return 2;
        }
        collected.text[collected.count] = static_cast<char>(byte);
        collected.count++;
    }
}

} // namespace

void configDefaults(LauncherConfig* config) {
    config->webPort = defaultWebPort;
}

int readConfig(const char* path, LauncherConfig* config) {
    configDefaults(config);
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return -1;
    }
    int result = scanConfig(file, config);
    std::fclose(file);
    return result;
}

int saveConfig(const char* path, const LauncherConfig* config) {
    std::FILE* file = std::fopen(path, "w+");
    if (file == nullptr) {
        return -1;
    }
    int written = std::fprintf(file, "webPort=%d\n", static_cast<int>(config->webPort));
    // The line usually sits in the stream's buffer until the close writes it
    // out, so a full disk only shows here.
    int closed = std::fclose(file);
    if (written < 0) {
        return written;
    }
    if (closed != 0) {
        return closed;
    }
    return 0;
}
