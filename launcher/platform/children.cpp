// Descriptor hygiene, the child pipes, the process table and spawning.

#include "children.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"

ProcInfo** procList = nullptr;
const char* procNames[tableSize];
int32_t processes = 0;
ChildStreams streams[tableSize];

namespace {

bool isOpen(int descriptor) {
    return fcntl(descriptor, F_GETFD) != -1;
}

void setNonBlocking(int descriptor) {
    int flags = fcntl(descriptor, F_GETFL);
    if (flags != -1) {
        fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
    }
}

// A bigger pipe lets a chatty child write on between passes; where the system
// refuses, the default size stays.
void enlargePipe(int descriptor) {
#ifdef F_SETPIPE_SZ
    static int maximum = -1;
    if (maximum < 0) {
        maximum = 0;
        if (FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
            if (std::fscanf(limit, "%d", &maximum) != 1) {
                maximum = 0;
            }
            std::fclose(limit);
        }
    }
    if (maximum > 0) {
        fcntl(descriptor, F_SETPIPE_SZ, maximum);
    }
#else
    (void)descriptor;
#endif
}

bool createChildPipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    enlargePipe(ends[0]);
    setNonBlocking(ends[0]);
    return true;
}

void closePipe(const int ends[2]) {
    close(ends[0]);
    close(ends[1]);
}

} // namespace

// Standard streams that the launcher was started without are opened on
// /dev/null, so that no pipe can take their numbers.
void ensureStandardDescriptors() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (!isOpen(descriptor)) {
            int opened = open("/dev/null", O_RDWR);
            if (opened > 2) {
                close(opened);
            }
        }
    }
}

// Descriptors inherited beyond the standard three must not reach the children.
void markInheritedDescriptorsCloseOnExec() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return;
    }
    int own = dirfd(directory);
    while (dirent* entry = readdir(directory)) {
        char* end = nullptr;
        long descriptor = std::strtol(entry->d_name, &end, 10);
        if (*end == '\0' && descriptor > 2 && descriptor != own) {
            int flags = fcntl(static_cast<int>(descriptor), F_GETFD);
            if (flags != -1) {
                fcntl(static_cast<int>(descriptor), F_SETFD, flags | FD_CLOEXEC);
            }
        }
    }
    closedir(directory);
}

void setUpProcessTable() {
    procList = static_cast<ProcInfo**>(std::calloc(tableSize, sizeof(ProcInfo*)));
    if (procList == nullptr) {
        std::abort();
    }
    processes = 0;
}

ProcInfo* registerEntry(const char* name, uint8_t statusChannel) {
    ProcInfo* entry = static_cast<ProcInfo*>(std::calloc(1, sizeof(ProcInfo)));
    if (entry == nullptr) {
        std::abort();
    }
    entry->exited = 0;
    entry->statusChannel = statusChannel;
    entry->id = processes;
    streams[processes] = ChildStreams{RelayEscaper{}, false, false};
    procList[processes] = entry;
    procNames[processes] = name;
    // Counted only once the slot is filled.
    ++processes;
    return entry;
}

int spawnProcess(char* const argv[], const char* dir, ProcInfo* record) {
    int errPipe[2];
    int outPipe[2];
    if (!createChildPipe(errPipe)) {
        return -1;
    }
    if (!createChildPipe(outPipe)) {
        closePipe(errPipe);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, errPipe[1]);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, outPipe[1]);

    int result = 0;
    pid_t pid = 0;
    char* emptyEnvironment[] = {nullptr};
    if (dir != nullptr && chdir(dir) != 0) {
        printColoured(errorColour, "chdir to %s failed\n", dir);
        result = -3;
    } else {
        // posix_spawn reports its failure as its result, not through errno.
        int spawnError = posix_spawn(&pid, argv[0], &actions, nullptr, argv, emptyEnvironment);
        if (spawnError != 0) {
            printColoured(errorColour, "posix_spawnp failed with %s\n", std::strerror(spawnError));
            result = -2;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        closePipe(errPipe);
        closePipe(outPipe);
        return result;
    }
    close(errPipe[1]);
    close(outPipe[1]);
    record->pid = pid;
    record->errPipe[0] = errPipe[0];
    record->errPipe[1] = errPipe[1];
    record->outPipe[0] = outPipe[0];
    record->outPipe[1] = outPipe[1];
    return 0;
}

