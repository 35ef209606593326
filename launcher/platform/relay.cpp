#include "relay.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned char utf8C1Lead = 0xC2;

bool isShownAsCaret(unsigned char byte) {
    return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F;
}

bool isC1Continuation(unsigned char byte) {
    return byte >= 0x80 && byte <= 0x9F;
}

// A byte that may need more than a plain copy.
bool needsAttention(unsigned char byte) {
    return isShownAsCaret(byte) || byte == utf8C1Lead;
}

// Sixteen bytes at a time, exactly, and four such blocks per step: a stretch
// is passed over whole unless one of its bytes needs attention. Children's
// output is mostly plain text.
typedef unsigned char Block __attribute__((vector_size(16)));
constexpr size_t blockSize = sizeof(Block);
constexpr size_t stepBlocks = 4;

Block attentionFlags(const unsigned char* bytes) {
    Block v;
    std::memcpy(&v, bytes, sizeof v);
    Block caret = (v < 0x20) & (v != '\t') & (v != '\n') & (v != '\r');
    return caret | (v == 0x7F) | (v == utf8C1Lead);
}

bool anyFlag(Block flags) {
    uint64_t halves[2];
    std::memcpy(halves, &flags, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// The index of the first byte from position on that needs more than a copy,
// or length.
size_t findAttention(const unsigned char* bytes, size_t position, size_t length) {
    while (position + stepBlocks * blockSize <= length) {
        const unsigned char* at = bytes + position;
        Block flags = attentionFlags(at) | attentionFlags(at + blockSize) | attentionFlags(at + 2 * blockSize) |
                      attentionFlags(at + 3 * blockSize);
        if (anyFlag(flags)) {
            break;
        }
        position += stepBlocks * blockSize;
    }
    while (position + blockSize <= length && !anyFlag(attentionFlags(bytes + position))) {
        position += blockSize;
    }
    while (position < length && !needsAttention(bytes[position])) {
        ++position;
    }
    return position;
}

// Long runs go out in one call each, after what stdio holds; short ones are
// gathered by stdio.
constexpr size_t directRun = 4096;

void writeRun(const unsigned char* bytes, size_t length, FILE* out) {
    int descriptor = fileno(out);
    if (length < directRun || descriptor < 0 || std::fflush(out) != 0) {
        std::fwrite(bytes, 1, length, out);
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

void writeCaret(unsigned char byte, FILE* out) {
    std::fputc('^', out);
    std::fputc(byte == 0x7F ? '?' : byte ^ 0x40, out);
}

void writeC1(unsigned char continuation, FILE* out) {
    std::fputs("M-^", out);
    std::fputc(continuation - 0x40, out);
}

// Handles the byte after a 0xC2, in this chunk or the next; returns whether
// it was consumed.
bool resolvePendingLead(RelayEscaper* escaper, unsigned char next, FILE* out) {
    escaper->pendingLead = false;
    if (isC1Continuation(next)) {
        writeC1(next, out);
        return true;
    }
    std::fputc(utf8C1Lead, out);
    return false;
}

} // namespace

void relayVisible(RelayEscaper* escaper, const unsigned char* bytes, size_t length, FILE* out) {
    size_t position = 0;
    if (escaper->pendingLead && length > 0 && resolvePendingLead(escaper, bytes[0], out)) {
        position = 1;
    }
    while (position < length) {
        size_t runEnd = findAttention(bytes, position, length);
        if (runEnd > position) {
            writeRun(bytes + position, runEnd - position, out);
        }
        if (runEnd == length) {
            break;
        }
        unsigned char byte = bytes[runEnd];
        position = runEnd + 1;
        if (byte != utf8C1Lead) {
            writeCaret(byte, out);
        } else if (position == length) {
            escaper->pendingLead = true;
        } else if (resolvePendingLead(escaper, bytes[position], out)) {
            ++position;
        }
    }
}

void flushRelayEscaper(RelayEscaper* escaper, FILE* out) {
    if (escaper->pendingLead) {
        escaper->pendingLead = false;
        std::fputc(utf8C1Lead, out);
    }
}
