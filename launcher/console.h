#pragma once

#include <cstdarg>
#include <cstdio>

// Every message is framed by a colour sequence and the reset, each written
// separately to the buffered standard output.
inline constexpr const char* statusColour = "\x1b[1;32m";
inline constexpr const char* errorColour = "\x1b[1;31m";
inline constexpr const char* colourReset = "\x1b[0m";

inline void vprintColoured(const char* colour, const char* format, va_list arguments) {
    std::fputs(colour, stdout);
    std::vprintf(format, arguments);
    std::fputs(colourReset, stdout);
}

__attribute__((format(printf, 2, 3))) inline void printColoured(const char* colour, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vprintColoured(colour, format, arguments);
    va_end(arguments);
}
