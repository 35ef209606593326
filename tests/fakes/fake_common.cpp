#include "fake_common.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Stays -1 until recordStart opens the record; onSignal writes here too, so handlers must not be
// installed earlier.
int recordFd = -1;
volatile sig_atomic_t ignoreTerm = 0;
// Never goes back to zero, so wait-term returns at once when an ignored SIGTERM came before it.
volatile sig_atomic_t termCount = 0;
volatile sig_atomic_t termExitStatus = 0;

// Nothing a test waits for takes this long; it only keeps a forgotten fake
// from living on.
constexpr int waitBoundMs = 120000;

// Loops because write may take only part of the data. Errors other than EINTR drop the rest
// silently: a reader that has gone gives EPIPE, since SIGPIPE is caught, and the script plays on.
void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

// Async-signal-safe: a fixed buffer and write only.
void recordNumberLine(const char* key, long value) {
    // Large enough with a 64-bit long: at most 40 key characters, a space, a sign, 19 digits and
    // the newline make 62.
    char line[64];
    size_t length = 0;
    for (const char* k = key; *k != '\0' && length < 40; ++k) {
        line[length++] = *k;
    }
    line[length++] = ' ';
    char digits[24];
    size_t count = 0;
    bool negative = value < 0;
    // Negating in unsigned arithmetic also works for the lowest long, whose magnitude has no
    // signed counterpart.
    unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) {
        line[length++] = '-';
    }
    while (count > 0) {
        line[length++] = digits[--count];
    }
    line[length++] = '\n';
    writeAll(recordFd, line, length);
}

// Uses _exit because onSignal calls this too: exit would run atexit handlers and flush stdio,
// which is not async-signal-safe.
[[noreturn]] void exitWith(int status) {
    recordNumberLine("exit", status);
    _exit(status);
}

void onSignal(int signalNumber) {
    // The interrupted code may be about to test errno, as writeAll and sleepMs do, so the
    // handler's own writes must not change it.
    int savedErrno = errno;
    recordNumberLine("signal", signalNumber);
    if (signalNumber == SIGTERM) {
        termCount = termCount + 1;
        if (ignoreTerm == 0) {
            exitWith(termExitStatus);
        }
    }
    errno = savedErrno;
}

void recordLine(const std::string& line) {
    std::string withEnd = line + "\n";
    writeAll(recordFd, withEnd.data(), withEnd.size());
}

// Keeps arbitrary bytes on one record line: "A\n" becomes 410a. Empty input gives "-", so the
// value is never blank.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

// Pairs digits and skips every other character: in "4 1" the pending 4 waits for the 1 and gives 4
// * 16 + 1 = 65, 'A'. An unpaired last digit is dropped, so callers check the count first.
std::string fromHex(const std::string& text) {
    std::string out;
    int pending = -1;
    for (char c : text) {
        int value;
        if (c >= '0' && c <= '9') {
            value = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            value = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            value = c - 'A' + 10;
        } else {
            continue;
        }
        if (pending < 0) {
            pending = value;
        } else {
            out += static_cast<char>(pending * 16 + value);
            pending = -1;
        }
    }
    return out;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The escapes of a text argument; false on any other backslash sequence.
bool unescape(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *out += text[i];
            continue;
        }
        if (i + 1 == text.size()) {
            return false;
        }
        char next = text[++i];
        switch (next) {
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case '0': *out += '\0'; break;
        case '\\': *out += '\\'; break;
        case 'x':
            // Here i is at the x, so both digits must exist at i + 1 and i + 2; "\x4" is refused.
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
                return false;
            }
            *out += fromHex(text.substr(i + 1, 2));
            i += 2;
            break;
        default: return false;
        }
    }
    return true;
}

// Works on the text alone. fakeMain applies it twice: /srv/app/bin/mysqld gives /srv/app/bin, then
// /srv/app; a bare name gives "." both times.
std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// nanosleep writes the time left back into pause, so a caught signal does not shorten the sleep;
// 1500 ms starts as 1 s and 500000000 ns.
void sleepMs(long ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Sends blocks of 64 KiB and a shorter last one: 100000 bytes go as 65536 and 34464. On a full
// blocking pipe it waits until the reader makes room.
void floodFd(int fd, long size, char fill) {
    std::string block(65536, fill);
    while (size > 0) {
        size_t piece = size < static_cast<long>(block.size()) ? static_cast<size_t>(size) : block.size();
        writeAll(fd, block.data(), piece);
        size -= static_cast<long>(piece);
    }
}

// Read first thing: the parent and its death signal before a slow start could
// see the parent go, the signal state before this program blocks anything.
struct Inherited {
    std::string status;
    pid_t parent = 0;
    // 0 when none is set, -1 when prctl failed.
    int parentDeathSignal = 0;
};

// What the launcher handed over, as found before this program changed anything.
void recordStart(const std::string& role, int argc, char** argv, const std::string& root, const Inherited& inherited) {
    // Listed before the record is opened, so the record's own descriptor does not show up among
    // the inherited ones.
    std::vector<std::string> fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) {
                continue;
            }
            char target[4096];
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            // readlink adds no terminating zero and returns -1 on failure, so the length is passed
            // on; a failure is recorded as "-".
            ssize_t length = readlink(link.c_str(), target, sizeof target);
            fds.push_back(std::string(entry->d_name) + " " + hex(std::string(target, length > 0 ? static_cast<size_t>(length) : 0)));
        }
        closedir(dir);
    }
    int pipe1 = fcntl(1, F_GETPIPE_SZ);
    int pipe2 = fcntl(2, F_GETPIPE_SZ);
    char cwd[4096];
    std::string workingDir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";

    std::string path = root + "/record/" + role + "." + std::to_string(getpid());
    recordFd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (recordFd < 0) {
        _exit(90);
    }
    recordLine("pid " + std::to_string(getpid()));
    recordLine("ppid " + std::to_string(inherited.parent));
    recordLine("pdeathsig " + std::to_string(inherited.parentDeathSignal));
    for (int i = 0; i < argc; ++i) {
        recordLine("argv " + hex(argv[i]));
    }
    for (char** variable = environ; *variable != nullptr; ++variable) {
        recordLine("env " + hex(*variable));
    }
    recordLine("cwd " + hex(workingDir));
    for (const std::string& fd : fds) {
        recordLine("fd " + fd);
    }
    recordLine("pipesz1 " + std::to_string(pipe1));
    recordLine("pipesz2 " + std::to_string(pipe2));
    std::istringstream lines(inherited.status);
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 tests for a prefix. The text was taken before installHandlers ran,
        // so SigCgt does not show this program's handlers.
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0 || line.rfind("SigCgt:", 0) == 0) {
            recordLine(line);
        }
    }
}

// Serves both the blocking in fakeMain and installHandlers; a signal blocked there without a
// handler would take its default action once the mask is restored.
const int handledSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM};

void installHandlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    // sa_flags stays 0, without SA_RESTART, so a caught signal makes blocking calls return EINTR;
    // the loops in writeAll and sleepMs allow for that.
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : handledSignals) {
        sigaction(signalNumber, &action, nullptr);
    }
}

// Counts the record files of this role, its own included, so the first start is instance 1; it
// must run after recordStart. Records left in the directory by earlier runs count too.
int countInstances(const std::string& root, const std::string& role) {
    int count = 0;
    std::string prefix = role + ".";
    if (DIR* dir = opendir((root + "/record").c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
                ++count;
            }
        }
        closedir(dir);
    }
    return count;
}

std::string pidFileArgument(int argc, char** argv) {
    const char* prefix = "--pid-file=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) {
            return argv[i] + std::strlen(prefix);
        }
    }
    return "";
}

// The address of the web server's "-S HOST:PORT", as the interpreter takes it.
bool listenAddress(int argc, char** argv, sockaddr_in* address) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-S") != 0) {
            continue;
        }
        std::string value = argv[i + 1];
        size_t colon = value.rfind(':');
        if (colon == std::string::npos) {
            return false;
        }
        *address = sockaddr_in{};
        address->sin_family = AF_INET;
        address->sin_port = htons(static_cast<uint16_t>(std::atoi(value.c_str() + colon + 1)));
        return inet_pton(AF_INET, value.substr(0, colon).c_str(), &address->sin_addr) == 1;
    }
    return false;
}

// Listens as the interpreter's web server does, for the rest of the fake's
// life; connections wait in the kernel's queue and are never taken.
void listenOnWebPort(int argc, char** argv) {
    sockaddr_in address{};
    if (!listenAddress(argc, argv, &address)) {
        recordLine("mark listen-failed no -S HOST:PORT");
        return;
    }
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (descriptor < 0 || setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(descriptor, 64) != 0) {
        recordLine(std::string("mark listen-failed ") + std::strerror(errno));
        return;
    }
    recordLine("mark listening");
}

// Tests before it sleeps, so a condition already true costs no delay. The bound counts 10 ms
// pauses, not a clock: after 12000 of them the process exits with 98.
void waitUntil(bool (*condition)(const std::string&), const std::string& argument) {
    for (int waited = 0; !condition(argument); waited += 10) {
        if (waited >= waitBoundMs) {
            exitWith(98);
        }
        sleepMs(10);
    }
}

bool termArrived(const std::string&) {
    return termCount > 0;
}

// What a script line may carry after its command.
enum class Argument { none, text, hex, count, status, signal, path, twoPaths, words };

struct CommandRule {
    const char* name;
    Argument argument;
};

const CommandRule commandRules[] = {
    {"stderr", Argument::text},        {"stdout", Argument::text},        {"stderr-hex", Argument::hex},
    {"stdout-hex", Argument::hex},     {"flood-stderr", Argument::count}, {"flood-stdout", Argument::count},
    {"sleep", Argument::count},        {"pidfile", Argument::none},       {"wait-file", Argument::path},
    {"wait-term", Argument::none},     {"ignore-term", Argument::none},   {"term-exit", Argument::status},
    {"touch", Argument::path},         {"unlink", Argument::path},        {"rename", Argument::twoPaths},
    {"mark", Argument::words},         {"close-pipes", Argument::none},   {"stop-self", Argument::none},
    {"kill-self", Argument::signal},   {"exit", Argument::status},        {"listen", Argument::none},
};

// One checked script line: the bytes to write, the number or the paths it names.
struct Step {
    std::string command;
    std::string argument;
    std::string bytes;
    long number = 0;
    std::string second;
};

const CommandRule* findRule(const std::string& command) {
    for (const CommandRule& rule : commandRules) {
        if (command == rule.name) {
            return &rule;
        }
    }
    return nullptr;
}

// Plain decimal digits only: a sign, blanks or a suffix are mistakes in a script.
bool parseNumber(const std::string& text, long lowest, long highest, long* value) {
    // Twelve digits reach at most 999999999999, so the sum below cannot overflow a 64-bit long;
    // leading zeros count towards the twelve.
    if (text.empty() || text.size() > 12) {
        return false;
    }
    long parsed = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        parsed = parsed * 10 + (c - '0');
    }
    if (parsed < lowest || parsed > highest) {
        return false;
    }
    *value = parsed;
    return true;
}

// Counts digits over the whole text, since blanks may stand anywhere, even inside a pair: "4 142"
// has four digits and gives "AB".
bool parseHex(const std::string& text, std::string* bytes) {
    size_t digits = 0;
    for (char c : text) {
        if (isHexDigit(c)) {
            ++digits;
        } else if (c != ' ' && c != '\t') {
            return false;
        }
    }
    if (digits == 0 || digits % 2 != 0) {
        return false;
    }
    *bytes = fromHex(text);
    return true;
}

// Fills `step` from one line; returns what is wrong with it, empty when nothing.
std::string parseStep(const std::string& line, Step* step) {
    // Only the first space separates: "sleep  5" leaves " 5" as argument, which parseNumber
    // refuses. Without a space, substr takes the whole line as command.
    size_t space = line.find(' ');
    step->command = line.substr(0, space);
    bool hasArgument = space != std::string::npos;
    step->argument = hasArgument ? line.substr(space + 1) : "";
    const CommandRule* rule = findRule(step->command);
    if (rule == nullptr) {
        return "unknown command";
    }
    if (rule->argument == Argument::none) {
        return hasArgument ? "takes no argument" : "";
    }
    if (step->argument.empty()) {
        return "missing argument";
    }
    const std::string& argument = step->argument;
    switch (rule->argument) {
    case Argument::none:
        return "";
    case Argument::text:
        return unescape(argument, &step->bytes) ? "" : "bad escape (\\n \\r \\t \\\\ \\0 \\xHH)";
    case Argument::hex:
        return parseHex(argument, &step->bytes) ? "" : "bad hex bytes";
    case Argument::count:
        return parseNumber(argument, 0, 1L << 40, &step->number) ? "" : "not a count";
    case Argument::status:
        return parseNumber(argument, 0, 255, &step->number) ? "" : "not an exit status (0..255)";
    case Argument::signal:
        return parseNumber(argument, 1, 64, &step->number) ? "" : "not a signal number (1..64)";
    case Argument::path:
        return "";
    case Argument::twoPaths: {
        size_t split = argument.find(' ');
        // Exactly one space with text on both sides: "a b" passes, "a  b" does not, and a path
        // containing a space cannot be written.
        if (split == std::string::npos || split == 0 || split + 1 == argument.size() ||
            argument.find(' ', split + 1) != std::string::npos) {
            return "needs two paths";
        }
        // argument refers to step->argument, so the second path must be taken before the next line
        // shortens it.
        step->second = argument.substr(split + 1);
        step->argument = argument.substr(0, split);
        return "";
    }
    case Argument::words:
        return "";
    }
    return "";
}

// Shown on one line of the record and of standard error whatever the line holds.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    return out;
}

// A mistake in a script must not pass for behaviour under test: the fake says
// so where the test and the launcher's output show it, and ends with a status
// of its own before it plays anything.
[[noreturn]] void rejectScript(const std::string& role, const std::string& file, int lineNumber,
                               const std::string& line, const std::string& problem) {
    std::string message = "scenario " + file + " line " + std::to_string(lineNumber) + ": " + problem + ": \"" +
                          printable(line) + "\"";
    recordLine("scenario-error " + message);
    std::string shown = "fake " + role + ": " + message + "\n";
    writeAll(2, shown.data(), shown.size());
    exitWith(99);
}

// Blank lines are skipped but counted, so the reported number matches the file. The first bad line
// ends the process through rejectScript, which does not return.
std::vector<Step> parseScript(const std::string& script, const std::string& role, const std::string& file) {
    std::vector<Step> steps;
    std::istringstream lines(script);
    int lineNumber = 0;
    for (std::string line; std::getline(lines, line);) {
        ++lineNumber;
        if (line.empty()) {
            continue;
        }
        Step step;
        std::string problem = parseStep(line, &step);
        if (!problem.empty()) {
            rejectScript(role, file, lineNumber, line, problem);
        }
        steps.push_back(step);
    }
    return steps;
}

void playStep(const Step& step, const std::string& root, int argc, char** argv) {
    auto under = [&root](const std::string& path) { return path[0] == '/' ? path : root + "/" + path; };
    const std::string& command = step.command;
    if (command == "stderr" || command == "stderr-hex") {
        writeAll(2, step.bytes.data(), step.bytes.size());
    } else if (command == "stdout" || command == "stdout-hex") {
        writeAll(1, step.bytes.data(), step.bytes.size());
    } else if (command == "flood-stderr") {
        floodFd(2, step.number, 'x');
    } else if (command == "flood-stdout") {
        floodFd(1, step.number, 'Z');
    } else if (command == "sleep") {
        sleepMs(step.number);
    } else if (command == "pidfile") {
        std::string path = pidFileArgument(argc, argv);
        std::string content = std::to_string(getpid()) + "\n";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            writeAll(fd, content.data(), content.size());
            close(fd);
        }
        recordLine("mark pidfile");
    } else if (command == "wait-file") {
        waitUntil(exists, under(step.argument));
    } else if (command == "wait-term") {
        waitUntil(termArrived, "");
    } else if (command == "ignore-term") {
        ignoreTerm = 1;
    } else if (command == "term-exit") {
        termExitStatus = static_cast<int>(step.number);
    } else if (command == "touch") {
        int fd = open(under(step.argument).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
        }
    } else if (command == "unlink") {
        unlink(under(step.argument).c_str());
    } else if (command == "rename") {
        std::rename(under(step.argument).c_str(), under(step.second).c_str());
    } else if (command == "mark") {
        recordLine("mark " + step.argument);
    } else if (command == "close-pipes") {
        close(1);
        close(2);
    } else if (command == "stop-self") {
        raise(SIGSTOP);
        recordLine("mark continued");
    } else if (command == "kill-self") {
        raise(static_cast<int>(step.number));
    } else if (command == "exit") {
        exitWith(static_cast<int>(step.number));
    } else if (command == "listen") {
        listenOnWebPort(argc, argv);
    }
}

} // namespace

int fakeMain(const char* role, int argc, char** argv) {
    std::string root = parentOf(parentOf(argv[0]));
    // The state as inherited, before this program blocks anything; a signal
    // that comes while the record is being made waits until it is counted.
    Inherited inherited;
    inherited.status = readFile("/proc/self/status");
    inherited.parent = getppid();
    if (prctl(PR_GET_PDEATHSIG, &inherited.parentDeathSignal) != 0) {
        inherited.parentDeathSignal = -1;
    }
    sigset_t handled;
    sigset_t inheritedMask;
    sigemptyset(&handled);
    for (int signalNumber : handledSignals) {
        sigaddset(&handled, signalNumber);
    }
    // Saves the inherited mask; the restore below delivers what is pending, now into installed
    // handlers, and leaves blocked what the parent had blocked.
    sigprocmask(SIG_BLOCK, &handled, &inheritedMask);
    recordStart(role, argc, argv, root, inherited);
    installHandlers();
    sigprocmask(SIG_SETMASK, &inheritedMask, nullptr);
    int instance = countInstances(root, role);
    recordLine("instance " + std::to_string(instance));
    if (std::strcmp(role, "mysqld") == 0) {
        recordLine(std::string("pidfile-at-start ") + (exists(pidFileArgument(argc, argv)) ? "1" : "0"));
    }
    // The second start of php looks for php.2, then php. With neither, mysqld writes its pid file
    // and the other roles have an empty script and go straight to idle.
    std::string base = root + "/scenario/" + role;
    std::string file = std::string(role) + "." + std::to_string(instance);
    std::string script;
    if (exists(root + "/scenario/" + file)) {
        script = readFile(root + "/scenario/" + file);
    } else if (exists(base)) {
        file = role;
        script = readFile(base);
    } else if (std::strcmp(role, "mysqld") == 0) {
        file = "(default)";
        script = "pidfile\n";
    }
    std::vector<Step> steps = parseScript(script, role, file);
    recordLine("ready");
    for (const Step& step : steps) {
        playStep(step, root, argc, argv);
    }
    recordLine("mark idle");
    waitUntil(termArrived, "");
    // Only reached with ignore-term: SIGTERM was counted but did not end it.
    waitUntil([](const std::string&) { return false; }, "");
    return 0;
}
