#pragma once

#include <cstddef>

// How a child's end reads, from its wait status: the one table of signal
// names and the one describer, for the console's crash line, the status and a
// waiting stop client. Pure: formatting into the caller's buffer.

// Room for any text below.
inline constexpr size_t childEndTextSize = 48;

// "SIGKILL" for 9; "SIG" and the number for a signal without a name here.
void signalName(int signal, char* out, size_t size);

enum class EndWording {
    // "exit status 1", "signal SIGSEGV", "signal SIG40": the status and the
    // lines for a waiting stop client.
    plain,
    // "exit status 1", "killed by SIGSEGV", "killed by signal 40": the
    // console's line for a crash.
    crash,
};

void describeEnd(int waitStatus, char* out, size_t size, EndWording wording = EndWording::plain);
