#include "config.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t defaultWebPort = 80;
constexpr int partLimit = 99;
constexpr const char* portKey = "webPort";

constexpr mode_t newFileMode = 0644;
constexpr const char* temporarySuffix = ".XXXXXX";
// mkostemp replaces the six X by letters and digits.
constexpr size_t temporaryRandomLength = 6;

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
// kept, so every value the launcher writes reads back unchanged. *number is
// false when the text has no digits where the number should begin.
int32_t convertPort(const char* text, bool* number) {
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    *number = end != text;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

// The key part so far, for the problem record: what the operator wrote.
void noteKey(ConfigProblem* problem, const Collector& collected, LinePart part) {
    std::snprintf(problem->key, sizeof problem->key, "%s", part == LinePart::key ? collected.text : portKey);
    problem->atValue = part == LinePart::value;
}

void takeValue(const Collector& collected, int line, LauncherConfig* config, ConfigProblem* problem) {
    bool number = false;
    config->webPort = convertPort(collected.text, &number);
    problem->portNotNumber = !number;
    problem->portLine = line;
}

int scanConfig(std::FILE* file, LauncherConfig* config, ConfigProblem* problem) {
    Collector collected;
    clearCollector(&collected);
    LinePart part = LinePart::key;
    int line = 1;
    for (;;) {
        int byte = std::getc(file);
        if (byte == EOF || byte == 0xFF) {
            return 0;
        }
        problem->line = line;
        if (byte == '\n') {
            if (part == LinePart::value) {
                takeValue(collected, line, config, problem);
            }
            clearCollector(&collected);
            part = LinePart::key;
            line++;
            continue;
        }
        if (byte == '=') {
            if (collected.text[0] == '\0') {
                noteKey(problem, collected, part);
                return 3;
            }
            if (part == LinePart::key) {
                if (std::strcmp(collected.text, portKey) != 0) {
                    noteKey(problem, collected, part);
                    return 4;
                }
                clearCollector(&collected);
                part = LinePart::value;
                continue;
            }
        }
        if (collected.count == partLimit) {
            noteKey(problem, collected, part);
            return 2;
        }
        collected.text[collected.count] = static_cast<char>(byte);
        collected.count++;
    }
}

// Only a regular file is read: a fifo or a device could block the launcher
// or hand it endless data, and a directory has no content to read. The open
// itself never waits, whatever the path names.
std::FILE* openRegularFile(const char* path, ConfigProblem* problem) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        problem->systemError = errno;
        return nullptr;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        problem->fileType = static_cast<unsigned>(status.st_mode & S_IFMT);
        close(fd);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "r");
    if (file == nullptr) {
        close(fd);
    }
    return file;
}

// What the new file takes over from the one it replaces: a regular file's
// mode, owner and group. Anything else at the path (nothing, a link, a
// directory) gives the default mode and keeps the writer's identity.
struct Inherited {
    mode_t mode;
    bool ownerKnown;
    uid_t owner;
    gid_t group;
};

Inherited inheritedFrom(const char* path) {
    Inherited inherited{newFileMode, false, 0, 0};
    struct stat status;
    if (lstat(path, &status) == 0 && S_ISREG(status.st_mode)) {
        inherited.mode = status.st_mode & 07777;
        inherited.ownerKnown = true;
        inherited.owner = status.st_uid;
        inherited.group = status.st_gid;
    }
    return inherited;
}

// Only root can give a file away; a failure leaves the writer as owner,
// which is no reason to keep the old port.
void takeOverOwner(int fd, const Inherited& inherited) {
    if (inherited.ownerKnown && geteuid() == 0) {
        [[maybe_unused]] int ignored = fchown(fd, inherited.owner, inherited.group);
    }
}

bool writeAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, text, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Fills the new file and closes it; false when any step failed. The mode is
// set after the owner, because a change of owner clears set-id bits.
bool fillNewFile(int fd, const Inherited& inherited, const LauncherConfig* config) {
    char line[32];
    int length = std::snprintf(line, sizeof line, "webPort=%d\n", static_cast<int>(config->webPort));
    takeOverOwner(fd, inherited);
    bool filled = fchmod(fd, inherited.mode) == 0 && length > 0 &&
                  writeAll(fd, line, static_cast<size_t>(length)) && fsync(fd) == 0;
    int reason = errno;
    // Closed in every case; a failing close can be the first sign of a
    // write that did not reach the disk.
    bool closed = close(fd) == 0;
    if (!filled) {
        errno = reason;
    }
    return filled && closed;
}

// The signals that end the launcher by default before its handlers are in
// place, and that its handlers turn into a stop later.
sigset_t terminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGQUIT);
    return signals;
}

// The line goes to a new file beside the old one, which then takes the old
// one's name in a single rename: a reader sees the old file or the new one,
// never half a file, and a link planted at the path is replaced, not
// written through. Until the rename the old file is left as it was.
int replaceFile(const char* path, const LauncherConfig* config) {
    char temporary[PATH_MAX];
    int named = std::snprintf(temporary, sizeof temporary, "%s%s", path, temporarySuffix);
    if (named < 0 || static_cast<size_t>(named) >= sizeof temporary) {
        errno = ENAMETOOLONG;
        return -1;
    }
    Inherited inherited = inheritedFrom(path);
    // Created exclusively, so nothing that already exists under that name,
    // a link included, is ever opened.
    int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (!fillNewFile(fd, inherited, config) || rename(temporary, path) != 0) {
        int reason = errno;
        unlink(temporary);
        errno = reason;
        return -1;
    }
    return 0;
}

bool isTemporaryName(const char* name, const char* base) {
    size_t baseLength = std::strlen(base);
    if (std::strncmp(name, base, baseLength) != 0 || name[baseLength] != '.') {
        return false;
    }
    const char* random = name + baseLength + 1;
    if (std::strlen(random) != temporaryRandomLength) {
        return false;
    }
    for (const char* c = random; *c != '\0'; ++c) {
        bool letterOrDigit = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
        if (!letterOrDigit) {
            return false;
        }
    }
    return true;
}

} // namespace

void configDefaults(LauncherConfig* config) {
    config->webPort = defaultWebPort;
}

int readConfig(const char* path, LauncherConfig* config, ConfigProblem* problem) {
    configDefaults(config);
    ConfigProblem unused;
    if (problem == nullptr) {
        problem = &unused;
    }
    *problem = ConfigProblem{};
    std::FILE* file = openRegularFile(path, problem);
    if (file == nullptr) {
        return -1;
    }
    int result = scanConfig(file, config, problem);
    std::fclose(file);
    return result;
}

int saveConfig(const char* path, const LauncherConfig* config) {
    // A signal in the middle would leave the temporary file behind.
    sigset_t blocked = terminationSignals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    int result = replaceFile(path, config);
    int reason = errno;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    errno = reason;
    return result;
}

void removeSaveLeftovers(const char* path) {
    char directoryPart[PATH_MAX];
    char basePart[PATH_MAX];
    if (std::snprintf(directoryPart, sizeof directoryPart, "%s", path) >= static_cast<int>(sizeof directoryPart)) {
        return;
    }
    std::snprintf(basePart, sizeof basePart, "%s", path);
    const char* base = basename(basePart);
    DIR* directory = opendir(dirname(directoryPart));
    if (directory == nullptr) {
        return;
    }
    int at = dirfd(directory);
    while (dirent* entry = readdir(directory)) {
        struct stat status;
        // Looked at without following a link; unlinkat removes a name and
        // never what a link points to.
        if (isTemporaryName(entry->d_name, base) && fstatat(at, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode)) {
            unlinkat(at, entry->d_name, 0);
        }
    }
    closedir(directory);
}
