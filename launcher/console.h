#pragma once

#include <cstdarg>
#include <cstdio>

// Every message is framed by a colour sequence and the reset, each written
// separately to the buffered standard output.
inline constexpr const char* statusColour = "\x1b[1;32m";
inline constexpr const char* errorColour = "\x1b[1;31m";
inline constexpr const char* colourReset = "\x1b[0m";

__attribute__((format(printf, 2, 3))) inline void printColoured(const char* colour, const char* format, ...) {
    std::fputs(colour, stdout);
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fputs(colourReset, stdout);
}
