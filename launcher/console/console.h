#pragma once

// launcher/console/: everything the launcher shows: the formatting of its
// messages (this header), the colours (colours.h), the console writer's
// policy (console_writer.h) over its bounded queue (console_queue.h), how a
// descriptor is written (console_sink.h) and the writer thread for a terminal
// that cannot be opened anew (console_handoff.h); every byte goes to the log
// too. May call log (log_file.h), base, settings and the front's interface
// (platform.h, whose console functions it provides); nothing above.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "colours.h"
#include "platform.h"

inline void writeConsoleText(const char* text) {
    writeConsole(text, std::strlen(text));
}

// Formats the message and hands it to the console whole, with its colour
// (nullptr: none). Formats on the stack; only a text longer than any message
// takes the heap.
inline void vprintMessage(const char* colour, const char* format, va_list arguments) {
    char text[512];
    va_list again;
    va_copy(again, arguments);
    int length = std::vsnprintf(text, sizeof text, format, arguments);
    if (length >= 0 && static_cast<size_t>(length) < sizeof text) {
        writeConsoleMessage(colour, text, static_cast<size_t>(length));
    } else if (length >= 0) {
        char* longer = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
        if (longer != nullptr) {
            std::vsnprintf(longer, static_cast<size_t>(length) + 1, format, again);
            writeConsoleMessage(colour, longer, static_cast<size_t>(length));
            std::free(longer);
        }
    }
    va_end(again);
}

inline void vprintConsole(const char* format, va_list arguments) {
    vprintMessage(nullptr, format, arguments);
}

__attribute__((format(printf, 1, 2))) inline void printConsole(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vprintConsole(format, arguments);
    va_end(arguments);
}

inline void vprintColoured(const char* colour, const char* format, va_list arguments) {
    vprintMessage(colour, format, arguments);
}

__attribute__((format(printf, 2, 3))) inline void printColoured(const char* colour, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vprintColoured(colour, format, arguments);
    va_end(arguments);
}
