#include "relay.h"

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

constexpr uint64_t everyByte(unsigned char value) {
    return 0x0101010101010101ULL * value;
}

// Whether any of the eight bytes may need attention; false alarms are
// resolved byte by byte. Children's output is mostly plain text, so the
// common word is passed over whole.
bool wordMayNeedAttention(uint64_t word) {
    constexpr uint64_t highBits = everyByte(0x80);
    uint64_t belowSpace = (word - everyByte(0x20)) & ~word & highBits;
    uint64_t del = word ^ everyByte(0x7F);
    uint64_t lead = word ^ everyByte(utf8C1Lead);
    uint64_t isDel = (del - everyByte(1)) & ~del & highBits;
    uint64_t isLead = (lead - everyByte(1)) & ~lead & highBits;
    return (belowSpace | isDel | isLead) != 0;
}

// The index of the first byte from position on that needs more than a copy,
// or length.
size_t findAttention(const unsigned char* bytes, size_t position, size_t length) {
    while (position + 8 <= length) {
        uint64_t word;
        std::memcpy(&word, bytes + position, sizeof word);
        if (wordMayNeedAttention(word)) {
            for (size_t end = position + 8; position < end; ++position) {
                if (needsAttention(bytes[position])) {
                    return position;
                }
            }
        } else {
            position += 8;
        }
    }
    while (position < length && !needsAttention(bytes[position])) {
        ++position;
    }
    return position;
}

void writeCaret(unsigned char byte, FILE* out) {
    std::fputc('^', out);
    std::fputc(byte == 0x7F ? '?' : byte ^ 0x40, out);
}

void writeC1(unsigned char continuation, FILE* out) {
    std::fputs("M-^", out);
    std::fputc(continuation - 0x40, out);
}

// Handles the byte after a 0xC2; returns whether it was consumed.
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
            std::fwrite(bytes + position, 1, runEnd - position, out);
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
        } else if (isC1Continuation(bytes[position])) {
            writeC1(bytes[position], out);
            ++position;
        } else {
            std::fputc(utf8C1Lead, out);
        }
    }
}

void flushRelayEscaper(RelayEscaper* escaper, FILE* out) {
    if (escaper->pendingLead) {
        escaper->pendingLead = false;
        std::fputc(utf8C1Lead, out);
    }
}
