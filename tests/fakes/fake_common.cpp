#include "fake_common.h"

#include <dirent.h>
#include <fcntl.h>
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

int recordFd = -1;
volatile sig_atomic_t ignoreTerm = 0;
volatile sig_atomic_t termCount = 0;
volatile sig_atomic_t termExitStatus = 0;

// Nothing a test waits for takes this long; it only keeps a forgotten fake
// from living on.
constexpr int waitBoundMs = 120000;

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
    char line[64];
    size_t length = 0;
    for (const char* k = key; *k != '\0' && length < 40; ++k) {
        line[length++] = *k;
    }
    line[length++] = ' ';
    char digits[24];
    size_t count = 0;
    bool negative = value < 0;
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

[[noreturn]] void exitWith(int status) {
    recordNumberLine("exit", status);
    _exit(status);
}

void onSignal(int signalNumber) {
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

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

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

std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char next = text[++i];
        switch (next) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case 'x':
            out += fromHex(text.substr(i + 1, 2));
            i += 2;
            break;
        default: out += next; break;
        }
    }
    return out;
}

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

void sleepMs(long ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void floodFd(int fd, long size, char fill) {
    std::string block(65536, fill);
    while (size > 0) {
        size_t piece = size < static_cast<long>(block.size()) ? static_cast<size_t>(size) : block.size();
        writeAll(fd, block.data(), piece);
        size -= static_cast<long>(piece);
    }
}

// What the launcher handed over, before this program changes anything.
void recordStart(const std::string& role, int argc, char** argv, const std::string& root, const std::string& status) {
    std::vector<std::string> fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) {
                continue;
            }
            char target[4096];
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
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
    recordLine("ppid " + std::to_string(getppid()));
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
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0 || line.rfind("SigCgt:", 0) == 0) {
            recordLine(line);
        }
    }
}

const int handledSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM};

void installHandlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : handledSignals) {
        sigaction(signalNumber, &action, nullptr);
    }
}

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

void play(const std::string& script, const std::string& root, int argc, char** argv) {
    auto under = [&root](const std::string& path) { return path.empty() || path[0] == '/' ? path : root + "/" + path; };
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
        size_t space = line.find(' ');
        std::string command = line.substr(0, space);
        std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "stderr") {
            std::string bytes = unescape(argument);
            writeAll(2, bytes.data(), bytes.size());
        } else if (command == "stdout") {
            std::string bytes = unescape(argument);
            writeAll(1, bytes.data(), bytes.size());
        } else if (command == "stderr-hex") {
            std::string bytes = fromHex(argument);
            writeAll(2, bytes.data(), bytes.size());
        } else if (command == "stdout-hex") {
            std::string bytes = fromHex(argument);
            writeAll(1, bytes.data(), bytes.size());
        } else if (command == "flood-stderr") {
            floodFd(2, std::atol(argument.c_str()), 'x');
        } else if (command == "flood-stdout") {
            floodFd(1, std::atol(argument.c_str()), 'Z');
        } else if (command == "sleep") {
            sleepMs(std::atol(argument.c_str()));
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
            waitUntil(exists, under(argument));
        } else if (command == "wait-term") {
            waitUntil(termArrived, "");
        } else if (command == "ignore-term") {
            ignoreTerm = 1;
        } else if (command == "term-exit") {
            termExitStatus = std::atoi(argument.c_str());
        } else if (command == "touch") {
            int fd = open(under(argument).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) {
                close(fd);
            }
        } else if (command == "unlink") {
            unlink(under(argument).c_str());
        } else if (command == "rename") {
            size_t split = argument.find(' ');
            std::rename(under(argument.substr(0, split)).c_str(), under(argument.substr(split + 1)).c_str());
        } else if (command == "mark") {
            recordLine("mark " + argument);
        } else if (command == "close-pipes") {
            close(1);
            close(2);
        } else if (command == "stop-self") {
            raise(SIGSTOP);
            recordLine("mark continued");
        } else if (command == "kill-self") {
            raise(std::atoi(argument.c_str()));
        } else if (command == "exit") {
            exitWith(std::atoi(argument.c_str()));
        } else if (!command.empty()) {
            recordLine("bad-command " + hex(command));
            exitWith(97);
        }
    }
}

} // namespace

int fakeMain(const char* role, int argc, char** argv) {
    std::string root = parentOf(parentOf(argv[0]));
    // The state as inherited, before this program blocks anything; a signal
    // that comes while the record is being made waits until it is counted.
    std::string status = readFile("/proc/self/status");
    sigset_t handled;
    sigset_t inherited;
    sigemptyset(&handled);
    for (int signalNumber : handledSignals) {
        sigaddset(&handled, signalNumber);
    }
    sigprocmask(SIG_BLOCK, &handled, &inherited);
    recordStart(role, argc, argv, root, status);
    installHandlers();
    sigprocmask(SIG_SETMASK, &inherited, nullptr);
    int instance = countInstances(root, role);
    recordLine("instance " + std::to_string(instance));
    if (std::strcmp(role, "mysqld") == 0) {
        recordLine(std::string("pidfile-at-start ") + (exists(pidFileArgument(argc, argv)) ? "1" : "0"));
    }
    std::string base = root + "/scenario/" + role;
    std::string script;
    if (exists(base + "." + std::to_string(instance))) {
        script = readFile(base + "." + std::to_string(instance));
    } else if (exists(base)) {
        script = readFile(base);
    } else if (std::strcmp(role, "mysqld") == 0) {
        script = "pidfile\n";
    }
    recordLine("ready");
    play(script, root, argc, argv);
    recordLine("mark idle");
    waitUntil(termArrived, "");
    // Only reached with ignore-term: SIGTERM was counted but did not end it.
    waitUntil([](const std::string&) { return false; }, "");
    return 0;
}
