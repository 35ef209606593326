// Supervision: the passes that relay the children's error output, read the
// status channel, collect the children's ends, and the waits between them.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "clock.h"
#include "console.h"
#include "platform.h"
#include "process_table.h"
#include "relay.h"
#include "status_channel.h"
#include "termination.h"

namespace {

constexpr int passIntervalMs = 250;
// A child whose next write follows within this time writes "without pause":
// its drain goes on under the same header instead of ending the moment a
// fast reader has caught up with it.
constexpr int writesOnWithinMs = 1;

StatusScanner statusScanner;
unsigned char readBuffer[128 * 1024];

void writeTitle(void*, uint32_t average, uint32_t recent) {
    std::printf("%c]0;Zarvo - Eventsystem Tick Time (average/recent): %ums / %ums%c", 27, average, recent, 7);
}

void scanStatusChunk(const unsigned char* chunk, int length) {
    if (!scanStatusBytes(&statusScanner, chunk, length, writeTitle, nullptr)) {
        return;
    }
    printColoured(errorColour, "Eventsystem signaled restart. Restarting...\n");
    // Set before the termination, so that a signal in between finds the
    // restart pending and does not end the process.
    restart = 1;
    terminateProcesses();
}

// Long runs go out in one call each, after what stdio holds; short ones are
// gathered by stdio.
constexpr size_t directRun = 4096;

void writeToStdout(void*, const unsigned char* bytes, size_t length) {
    int descriptor = fileno(stdout);
    if (length < directRun || descriptor < 0 || std::fflush(stdout) != 0) {
        std::fwrite(bytes, 1, length, stdout);
        return;
    }
    while (length > 0) {
        ssize_t written = write(descriptor, bytes, length);
        if (written > 0) {
            bytes += written;
            length -= static_cast<size_t>(written);
        } else if (written < 0 && errno == EAGAIN) {
            pollfd ready{descriptor, POLLOUT, 0};
            poll(&ready, 1, -1);
        } else if (written < 0 && errno != EINTR) {
            return;
        }
    }
}

void writeRelayed(int index, const unsigned char* bytes, size_t length, bool* headerWritten) {
    if (!*headerWritten) {
        printColoured(errorColour, "%s:\n", procNames[index]);
        *headerWritten = true;
    }
    relayVisible(&streams[index].escaper, bytes, length, writeToStdout, nullptr);
}

enum class ReadOutcome { data, empty, closed, failed };

ReadOutcome readSome(int descriptor, ssize_t* count) {
    for (;;) {
        *count = read(descriptor, readBuffer, sizeof readBuffer);
        if (*count > 0) {
            return ReadOutcome::data;
        }
        if (*count == 0) {
            return ReadOutcome::closed;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadOutcome::empty : ReadOutcome::failed;
    }
}

// Reads a pipe until it is empty at the moment of a read, handing each chunk
// to the consumer; returns the number of bytes read. A termination request
// cuts a flood short.
template <typename Consumer> size_t drainPipe(int descriptor, bool* closed, Consumer consume) {
    size_t total = 0;
    while (!*closed && !terminationRequested) {
        ssize_t count = 0;
        ReadOutcome outcome = readSome(descriptor, &count);
        if (outcome == ReadOutcome::data) {
            consume(static_cast<size_t>(count));
            total += static_cast<size_t>(count);
            continue;
        }
        if (outcome == ReadOutcome::closed) {
            *closed = true;
        } else if (outcome == ReadOutcome::failed) {
            printColoured(errorColour, "Bytes available error: %d\n", -1);
        }
        break;
    }
    return total;
}

size_t drainErrorPipe(int index, bool* headerWritten) {
    return drainPipe(procList[index]->errPipe[0], &streams[index].errClosed,
                     [&](size_t count) { writeRelayed(index, readBuffer, count, headerWritten); });
}

// Whether the child's next bytes follow at once while nothing else waits for
// the pass: no other child has error output, the status channel is quiet, no
// child changed state, no signal arrived.
bool writesOn(int index) {
    pollfd watched[1 + 2 * tableSize];
    int count = 0;
    watched[count++] = pollfd{procList[index]->errPipe[0], POLLIN, 0};
    watched[count++] = pollfd{wakePipe[0], POLLIN, 0};
    for (int i = 0; i < processes; ++i) {
        const ProcInfo* entry = procList[i];
        if (entry->exited) {
            continue;
        }
        if (i != index && !streams[i].errClosed) {
            watched[count++] = pollfd{entry->errPipe[0], POLLIN, 0};
        }
        if (entry->statusChannel && !streams[i].outClosed) {
            watched[count++] = pollfd{entry->outPipe[0], POLLIN, 0};
        }
    }
    if (poll(watched, static_cast<nfds_t>(count), writesOnWithinMs) <= 0) {
        return false;
    }
    for (int k = 1; k < count; ++k) {
        if (watched[k].revents != 0) {
            return false;
        }
    }
    return (watched[0].revents & POLLIN) != 0;
}

// A child that writes without pause holds the pass at its entry, as long as
// nothing else needs the pass.
void relayErrorOutput(int index, bool* headerWritten) {
    if (drainErrorPipe(index, headerWritten) == 0) {
        return;
    }
    while (!terminationRequested && !streams[index].errClosed && writesOn(index) &&
           drainErrorPipe(index, headerWritten) > 0) {
    }
}

// The status channel is scanned; the other children's standard output is
// read only so that they never block on a full pipe.
void drainStandardOutput(int index) {
    ProcInfo* entry = procList[index];
    if (entry->statusChannel) {
        drainPipe(entry->outPipe[0], &streams[index].outClosed,
                  [](size_t count) { scanStatusChunk(readBuffer, static_cast<int>(count)); });
    } else {
        drainPipe(entry->outPipe[0], &streams[index].outClosed, [](size_t) {});
    }
}

void reportEnd(int index, int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        printColoured(errorColour, "Error while starting process \"%s\": File not found!", procNames[index]);
    } else {
        printColoured(errorColour, "Process \"%s\" has died! %d\n", procNames[index], WEXITSTATUS(status));
    }
}

// 1 when the child is alive (running or stopped), 0 when its end was
// collected now, -1 when the wait failed.
int collectChild(int index, bool* headerWritten) {
    ProcInfo* entry = procList[index];
    int status = 0;
    pid_t result;
    do {
        result = waitpid(entry->pid, &status, WNOHANG | WUNTRACED);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        printColoured(errorColour, "WaitPid failed for %d with %d, errno=%d\n", entry->id, static_cast<int>(result),
                errno);
        return -1;
    }
    if (result == 0 || WIFSTOPPED(status)) {
        return 1;
    }
    entry->exited = 1;
    // What the child wrote just before it ended is still in its pipes.
    drainErrorPipe(index, headerWritten);
    if (*headerWritten) {
        flushRelayEscaper(&streams[index].escaper, writeToStdout, nullptr);
    }
    drainStandardOutput(index);
    reportEnd(index, status);
    return 0;
}

// One pass over the table; the number of children alive, or -1 on a failed wait.
int supervisionPass() {
    childStateChanged = 0;
    int alive = 0;
    for (int i = 0; i < processes; ++i) {
        if (procList[i]->exited) {
            continue;
        }
        bool headerWritten = false;
        relayErrorOutput(i, &headerWritten);
        drainStandardOutput(i);
        int state = collectChild(i, &headerWritten);
        if (state < 0) {
            return -1;
        }
        alive += state;
    }
    return alive;
}

enum class Watch { error, output, status };

struct WatchList {
    pollfd descriptors[1 + 2 * tableSize];
    int child[1 + 2 * tableSize];
    Watch kind[1 + 2 * tableSize];
    int count;
};

void addWatch(WatchList* list, int descriptor, int child, Watch kind) {
    list->descriptors[list->count] = pollfd{descriptor, POLLIN, 0};
    list->child[list->count] = child;
    list->kind[list->count] = kind;
    ++list->count;
}

// Before the pass is due only a signal or output that nobody shows
// (the database's and the web server's standard output) is taken; once it is
// due, anything wakes the loop.
WatchList watchedDescriptors(bool passDue) {
    WatchList list{};
    addWatch(&list, wakePipe[0], -1, Watch::output);
    for (int i = 0; i < processes; ++i) {
        ProcInfo* entry = procList[i];
        if (entry->exited) {
            continue;
        }
        const ChildStreams& child = streams[i];
        if (!child.errClosed && passDue) {
            addWatch(&list, entry->errPipe[0], i, Watch::error);
        }
        if (!child.outClosed && (passDue || !entry->statusChannel)) {
            addWatch(&list, entry->outPipe[0], i, entry->statusChannel ? Watch::status : Watch::output);
        }
    }
    return list;
}

// Returns true when the events call for a pass.
bool handleWatchEvents(const WatchList& list) {
    bool passNeeded = false;
    for (int k = 0; k < list.count; ++k) {
        if (list.descriptors[k].revents == 0) {
            continue;
        }
        if (k == 0) {
            drainWakePipe();
            passNeeded = passNeeded || childStateChanged || terminationRequested;
        } else if (list.kind[k] == Watch::output) {
            drainPipe(list.descriptors[k].fd, &streams[list.child[k]].outClosed, [](size_t) {});
        } else {
            passNeeded = true;
        }
    }
    return passNeeded;
}

// Sleeps until the next pass is due (250 ms after the last one) and then,
// when nothing has happened, until something does: a pipe has data, a child
// changes state or a signal arrives. At rest the launcher does not wake.
void waitForNextPass() {
    int64_t due = monotonicMs() + passIntervalMs;
    for (;;) {
        std::fflush(stdout);
        if (terminationRequested) {
            return;
        }
        bool passDue = remainingMs(due) == 0;
        if (passDue && childStateChanged) {
            return;
        }
        WatchList list = watchedDescriptors(passDue);
        int ready = poll(list.descriptors, static_cast<nfds_t>(list.count), passDue ? -1 : remainingMs(due));
        if (ready > 0 && handleWatchEvents(list) && passDue) {
            return;
        }
    }
}

} // namespace

void readInput(const char* rootDir) {
    if (rootDir != nullptr && chdir(rootDir) != 0) {
        printColoured(errorColour, "Can not switch working directory back\n");
        return;
    }
    while (processes > 0) {
        int alive = supervisionPass();
        if (alive < 0) {
            return;
        }
        handleTerminationRequest();
        if (alive == 0) {
            break;
        }
        waitForNextPass();
        handleTerminationRequest();
    }
    printColoured(errorColour, "All processes terminated.\n");
}

