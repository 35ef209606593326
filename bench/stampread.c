/* The console end of the latency measure: reads its standard input (the
 * launcher's standard output, or cat's) in large pieces, as fast as it comes,
 * and for every line "ZSTAMP <ns> <i>" found in it notes how long after the
 * stamp (CLOCK_MONOTONIC, taken by the child just before its write) the read
 * that completed the line returned. At end of input it writes one line
 * "<stamp ns> <delay ns>" per stamp to the file named by its argument. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { CHUNK = 1 << 20, CARRY = 128, MAX_STAMPS = 1 << 20 };

static long long nowNs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long stampAt[MAX_STAMPS], delayOf[MAX_STAMPS];
static size_t stampCount;

/* Notes the complete stamp lines in data; returns how many bytes at the end
 * must be kept for the next read (a stamp line, or a prefix of the marker,
 * that is not complete yet). */
static size_t scan(const char *data, size_t length, long long readAt) {
    static const char marker[] = "ZSTAMP ";
    const size_t markerLength = sizeof marker - 1;
    size_t pos = 0;
    for (;;) {
        const char *hit = memmem(data + pos, length - pos, marker, markerLength);
        if (hit == NULL)
            break;
        size_t at = (size_t)(hit - data);
        const char *newline = memchr(hit, '\n', length - at);
        if (newline == NULL)
            return length - at < CARRY ? length - at : 0;
        if (stampCount < MAX_STAMPS) {
            long long stamp = strtoll(hit + markerLength, NULL, 10);
            stampAt[stampCount] = stamp;
            delayOf[stampCount] = readAt - stamp;
            ++stampCount;
        }
        pos = (size_t)(newline - data) + 1;
    }
    size_t keep = length - pos < markerLength - 1 ? length - pos : markerLength - 1;
    return keep;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: stampread OUTPUT\n");
        return 2;
    }
    static char buffer[CARRY + CHUNK];
    size_t kept = 0;
    for (;;) {
        ssize_t n = read(0, buffer + kept, CHUNK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        long long readAt = nowNs();
        size_t length = kept + (size_t)n;
        size_t keep = scan(buffer, length, readAt);
        memmove(buffer, buffer + length - keep, keep);
        kept = keep;
    }
    FILE *out = fopen(argv[1], "w");
    if (out == NULL) {
        perror(argv[1]);
        return 1;
    }
    for (size_t i = 0; i < stampCount; ++i)
        fprintf(out, "%lld %lld\n", stampAt[i], delayOf[i]);
    return fclose(out) == 0 ? 0 : 1;
}
