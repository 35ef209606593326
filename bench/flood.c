/* A stand-in for the installation's programs, for the benchmarks.
 *
 * Installed as ROOT/bin/mysqld and ROOT/bin/php; it finds ROOT from argv[0]
 * (the launcher gives it no environment). Roles, by the arguments:
 *   --pid-file=PATH   the database: writes PATH, then rests;
 *   -b                the event system: when ROOT/lib/burst.seconds holds a
 *                     positive number, writes text lines to its standard
 *                     error for that long and records the start and end times
 *                     in ROOT/tmp/burst.times; then rests;
 *   -S                the web server: writes ROOT/lib/flood.size bytes of text
 *                     lines (0 or a missing file: none) to its standard error,
 *                     in write() calls of ROOT/lib/flood.write bytes each
 *                     (default 65536; the stream of 100-byte lines is cut
 *                     wherever a write ends, as a C library's buffer cuts it),
 *                     ending with the line "FLOOD-END", records the start and
 *                     end times (CLOCK_MONOTONIC, ns), its CPU time (µs) and
 *                     its voluntary and involuntary context switches in
 *                     ROOT/tmp/flood.times
 *                     and exits 0; or, when ROOT/lib/stamp.lines holds N > 0,
 *                     writes N lines "ZSTAMP <CLOCK_MONOTONIC ns> <i>", one
 *                     every ROOT/lib/stamp.period ms (default 20), creates
 *                     ROOT/tmp/stamps.done, then rests;
 *                     with nothing to write it rests.
 * Before the flood or the burst, when ROOT/tmp/flood.gate is a FIFO, it waits
 * for the benchmark to open and close that FIFO: the supervisor's start-up is
 * over by then, so its CPU time can be taken apart from the relay's.
 * Resting is a blocking read of standard input (shared with the launcher):
 * no wake-up until end of input, then exit 0; SIGTERM ends it at once (the
 * default action). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static char root[4096];

static long long nowNs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void writeAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            _exit(3);
        }
        data += n;
        size -= (size_t)n;
    }
}

static void rest(void) {
    char byte;
    for (;;) {
        ssize_t n = read(0, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            _exit(0);
    }
}

static long long readNumber(const char *name) {
    char path[4200];
    snprintf(path, sizeof path, "%s/%s", root, name);
    FILE *f = fopen(path, "r");
    long long value = 0;
    if (f != NULL) {
        if (fscanf(f, "%lld", &value) != 1)
            value = 0;
        fclose(f);
    }
    return value;
}

/* Blocks until the benchmark has opened the gate FIFO and closed it again. */
static void passGate(void) {
    char path[4200];
    snprintf(path, sizeof path, "%s/tmp/flood.gate", root);
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISFIFO(info.st_mode))
        return;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char byte[16];
    while (read(fd, byte, sizeof byte) > 0 || errno == EINTR)
        errno = 0;
    close(fd);
}

/* Lines of text like a web server's access log, of lineLength bytes each. */
enum { lineLength = 100 };

static void formatLine(char *line, unsigned number) {
    char text[160];
    int n = snprintf(text, sizeof text, "[Wed Dec 18 11:20:%02u 2024] 127.0.0.1:%05u [200]: GET /index.php?page=%06u",
                     number % 60, 40000 + number % 20000, number);
    memset(line, ' ', lineLength);
    memcpy(line, text, n < lineLength - 6 ? (size_t)n : (size_t)(lineLength - 6));
    memcpy(line + lineLength - 6, " - ok\n", 6);
}

/* A 64 KiB block of whole lines. */
static size_t fillBlock(char *block, size_t capacity) {
    size_t used = 0;
    for (unsigned line = 0; used + lineLength <= capacity; ++line) {
        formatLine(block + used, line);
        used += lineLength;
    }
    return used;
}

/* The flood's text: patternLines lines, twice over, so that a write of up to
 * patternLines * lineLength bytes may start at any offset into the first copy. */
enum { patternLines = 2000, maxWrite = 65536 };
static char pattern[2 * patternLines * lineLength];

static void flood(long long size, size_t writeSize) {
    if (writeSize == 0 || writeSize > maxWrite)
        writeSize = maxWrite;
    const size_t period = patternLines * lineLength;
    for (unsigned line = 0; line < 2 * patternLines; ++line)
        formatLine(pattern + (size_t)line * lineLength, line % patternLines);
    const char endLine[] = "FLOOD-END\n";
    long long body = size - (long long)(sizeof endLine - 1);
    size_t offset = 0;
    passGate();
    long long start = nowNs();
    while (body > 0) {
        size_t piece = body < (long long)writeSize ? (size_t)body : writeSize;
        writeAll(2, pattern + offset, piece);
        offset = (offset + piece) % period;
        body -= (long long)piece;
    }
    writeAll(2, endLine, sizeof endLine - 1);
    long long end = nowNs();
    char path[4200];
    snprintf(path, sizeof path, "%s/tmp/flood.times", root);
    FILE *f = fopen(path, "w");
    if (f != NULL) {
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        fprintf(f, "%lld %lld %ld %ld %ld\n", start, end,
                usage.ru_utime.tv_sec * 1000000L + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1000000L +
                    usage.ru_stime.tv_usec,
                usage.ru_nvcsw, usage.ru_nivcsw);
        fclose(f);
    }
}

/* Writes whole blocks of lines for the given time: the noisy neighbour of
 * the latency measure. */
static void burst(long long seconds) {
    static char block[65536];
    size_t blockLength = fillBlock(block, sizeof block);
    passGate();
    long long start = nowNs();
    long long end = start + seconds * 1000000000LL;
    long long last = start;
    while (last < end) {
        writeAll(2, block, blockLength);
        last = nowNs();
    }
    char path[4200];
    snprintf(path, sizeof path, "%s/tmp/burst.times", root);
    FILE *f = fopen(path, "w");
    if (f != NULL) {
        fprintf(f, "%lld %lld\n", start, last);
        fclose(f);
    }
}

/* A quiet child: one short line every period (ms), each stamped just
 * before its write, on an absolute schedule so that a slow write does not
 * shift the next ones. */
static void stamps(long long lines, long long periodMs) {
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long long i = 0; i < lines; ++i) {
        next.tv_nsec += periodMs * 1000000L;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec += 1;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
        }
        char text[64];
        int n = snprintf(text, sizeof text, "ZSTAMP %lld %lld\n", nowNs(), i);
        writeAll(2, text, (size_t)n);
    }
    char path[4200];
    snprintf(path, sizeof path, "%s/tmp/stamps.done", root);
    FILE *f = fopen(path, "w");
    if (f != NULL)
        fclose(f);
}

static void writePidFile(const char *path) {
    FILE *f = fopen(path, "w");
    if (f != NULL) {
        fprintf(f, "%d\n", (int)getpid());
        fclose(f);
    }
}

int main(int argc, char **argv) {
    snprintf(root, sizeof root, "%s", argv[0]);
    for (int up = 0; up < 2; ++up) {
        char *slash = strrchr(root, '/');
        if (slash == NULL) {
            snprintf(root, sizeof root, ".");
            break;
        }
        *slash = '\0';
    }
    int webServer = 0, eventSystem = 0;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--pid-file=", 11) == 0)
            writePidFile(argv[i] + 11);
        else if (strcmp(argv[i], "-S") == 0)
            webServer = 1;
        else if (strcmp(argv[i], "-b") == 0)
            eventSystem = 1;
    }
    if (webServer) {
        long long size = readNumber("lib/flood.size");
        if (size > 0) {
            flood(size, (size_t)readNumber("lib/flood.write"));
            return 0;
        }
        long long lines = readNumber("lib/stamp.lines");
        long long periodMs = readNumber("lib/stamp.period");
        if (lines > 0)
            stamps(lines, periodMs > 0 ? periodMs : 20);
    }
    if (eventSystem) {
        long long seconds = readNumber("lib/burst.seconds");
        if (seconds > 0)
            burst(seconds);
    }
    rest();
    return 0;
}
