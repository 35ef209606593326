// The signal names and the describer of a child's end.

#include "child_end.h"

#include <sys/wait.h>

#include <csignal>
#include <cstdio>

namespace {

// Turns a signal number or a wait status into text in the caller's buffer, with no state beyond a
// constant table. Both describers share one linear lookup in it, and a null result sends them to a
// form that shows the number. A wait status is first split into death by signal, whose text
// depends on the wording asked for, and an exit, which reads the same in both wordings.
struct SignalEntry {
    int number;
    const char* name;
};

// The signals that end a process on Linux; a name says more than a number.
constexpr SignalEntry signalNames[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},     {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},   {SIGBUS, "SIGBUS"},     {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},   {SIGSEGV, "SIGSEGV"},   {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},   {SIGTERM, "SIGTERM"},   {SIGSTKFLT, "SIGSTKFLT"},
    {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"},   {SIGSTOP, "SIGSTOP"},   {SIGTSTP, "SIGTSTP"},
    {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},   {SIGURG, "SIGURG"},     {SIGXCPU, "SIGXCPU"},
    {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"},
    {SIGIO, "SIGIO"},     {SIGPWR, "SIGPWR"},     {SIGSYS, "SIGSYS"},
};

// The name in the table, or nullptr.
const char* knownSignalName(int signal) {
    for (const SignalEntry& entry : signalNames) {
        if (entry.number == signal) {
            return entry.name;
        }
    }
    // Real-time signals such as 40 end here, so a caller must test for null before it formats the
    // name with %s.
    return nullptr;
}

void describeSignal(int signal, char* out, size_t size, EndWording wording) {
    const char* name = knownSignalName(signal);
    if (wording == EndWording::crash) {
        if (name != nullptr) {
            std::snprintf(out, size, "killed by %s", name);
        } else {
            std::snprintf(out, size, "killed by signal %d", signal);
        }
    } else if (name != nullptr) {
        std::snprintf(out, size, "signal %s", name);
    } else {
        std::snprintf(out, size, "signal SIG%d", signal);
    }
}

} // namespace

void signalName(int signal, char* out, size_t size) {
    if (const char* name = knownSignalName(signal)) {
        std::snprintf(out, size, "%s", name);
    } else {
        std::snprintf(out, size, "SIG%d", signal);
    }
}

void describeEnd(int waitStatus, char* out, size_t size, EndWording wording) {
    // WTERMSIG means something only when WIFSIGNALED holds, so this test comes first: on Linux
    // status 9 gives SIGKILL, and status 256 gives "exit status 1".
    if (WIFSIGNALED(waitStatus)) {
        describeSignal(WTERMSIG(waitStatus), out, size, wording);
    } else {
        std::snprintf(out, size, "exit status %d", WEXITSTATUS(waitStatus));
    }
}
