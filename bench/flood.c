/* A stand-in for the installation's programs, for the benchmarks.
 *
 * Installed as ROOT/bin/mysqld and ROOT/bin/php; it finds ROOT from argv[0]
 * (the launcher gives it no environment). Roles, by the arguments:
 *   --pid-file=PATH   the database: writes PATH, then rests;
 *   -b                the event system: rests;
 *   -S                the web server: writes ROOT/lib/flood.size bytes of text
 *                     lines (0 or a missing file: none) to its standard error,
 *                     ending with the line "FLOOD-END", records the start and
 *                     end times (CLOCK_MONOTONIC, ns), its CPU time (µs) and
 *                     its voluntary and involuntary context switches in
 *                     ROOT/tmp/flood.times
 *                     and exits 0; with nothing to write it rests.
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

static long long readSize(void) {
    char path[4200];
    snprintf(path, sizeof path, "%s/lib/flood.size", root);
    FILE *f = fopen(path, "r");
    long long size = 0;
    if (f != NULL) {
        if (fscanf(f, "%lld", &size) != 1)
            size = 0;
        fclose(f);
    }
    return size;
}

/* A 64 KiB block of whole lines that look like a web server's access log. */
static size_t fillBlock(char *block, size_t capacity) {
    size_t used = 0;
    for (unsigned line = 0;; ++line) {
        char text[160];
        int n = snprintf(text, sizeof text,
                         "[Wed Dec 18 11:20:%02u 2024] 127.0.0.1:%05u [200]: GET /index.php?page=%06u - ok\n",
                         line % 60, 40000 + line % 20000, line);
        if (used + (size_t)n > capacity)
            break;
        memcpy(block + used, text, (size_t)n);
        used += (size_t)n;
    }
    return used;
}

static void flood(long long size) {
    static char block[65536];
    size_t blockLength = fillBlock(block, sizeof block);
    const char endLine[] = "FLOOD-END\n";
    long long body = size - (long long)(sizeof endLine - 1);
    long long start = nowNs();
    while (body > 0) {
        size_t piece = body < (long long)blockLength ? (size_t)body : blockLength;
        writeAll(2, block, piece);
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
    int webServer = 0;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--pid-file=", 11) == 0)
            writePidFile(argv[i] + 11);
        else if (strcmp(argv[i], "-S") == 0)
            webServer = 1;
    }
    if (webServer) {
        long long size = readSize();
        if (size > 0) {
            flood(size);
            return 0;
        }
    }
    rest();
    return 0;
}
