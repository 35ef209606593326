// Reading a process's record from /proc.

#include "proc_stat.h"

#include <cstdio>
#include <cstring>

// Reads the record into the caller's buffer and returns a pointer into it, valid only while text
// is kept unchanged.
const char* readProcessStat(pid_t pid, char* text, size_t size) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr || size == 0) {
        if (file != nullptr) {
            std::fclose(file);
        }
        return nullptr;
    }
    size_t length = std::fread(text, 1, size - 1, file);
    std::fclose(file);
    text[length] = '\0';
    // From "7 (a) b) S 1" this finds the parenthesis after b, and the result is " S 1", leading
    // blank included.
    const char* close = std::strrchr(text, ')');
    return close != nullptr ? close + 1 : nullptr;
}
