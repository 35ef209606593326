#include "relay.h"

#include <cstdint>
#include <cstring>

namespace {

// Short pieces (visible forms, the text between them) are gathered and
// handed to the sink together; a long run goes to it in one piece of its own.
struct Output {
    RelaySink sink;
    void* context;
    size_t used;
    unsigned char gathered[1024];
};

constexpr size_t longPiece = 256;

// Leaves the gathered bytes as they are: each is written before it is read.
void startOutput(Output* out, RelaySink sink, void* context) {
    out->sink = sink;
    out->context = context;
    out->used = 0;
}

void handOver(Output* out) {
    if (out->used > 0) {
        out->sink(out->context, out->gathered, out->used);
        out->used = 0;
    }
}

void emit(Output* out, const unsigned char* bytes, size_t length) {
    if (length >= longPiece) {
        handOver(out);
        out->sink(out->context, bytes, length);
        return;
    }
    if (out->used + length > sizeof out->gathered) {
        handOver(out);
    }
    std::memcpy(out->gathered + out->used, bytes, length);
    out->used += length;
}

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

void writeCaret(unsigned char byte, Output* out) {
    unsigned char shown[2] = {'^', static_cast<unsigned char>(byte == 0x7F ? '?' : byte ^ 0x40)};
    emit(out, shown, sizeof shown);
}

void writeC1(unsigned char continuation, Output* out) {
    unsigned char shown[4] = {'M', '-', '^', static_cast<unsigned char>(continuation - 0x40)};
    emit(out, shown, sizeof shown);
}

// Handles the byte after a 0xC2, in this chunk or the next; returns whether
// it was consumed.
bool resolvePendingLead(RelayEscaper* escaper, unsigned char next, Output* out) {
    escaper->pendingLead = false;
    if (isC1Continuation(next)) {
        writeC1(next, out);
        return true;
    }
    emit(out, &utf8C1Lead, 1);
    return false;
}

} // namespace

void relayVisible(RelayEscaper* escaper, const unsigned char* bytes, size_t length, RelaySink sink, void* context) {
    Output output;
    Output* out = &output;
    startOutput(out, sink, context);
    size_t position = 0;
    if (escaper->pendingLead && length > 0 && resolvePendingLead(escaper, bytes[0], out)) {
        position = 1;
    }
    while (position < length) {
        size_t runEnd = findAttention(bytes, position, length);
        if (runEnd > position) {
            emit(out, bytes + position, runEnd - position);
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
    handOver(out);
}

void flushRelayEscaper(RelayEscaper* escaper, RelaySink sink, void* context) {
    if (escaper->pendingLead) {
        escaper->pendingLead = false;
        sink(context, &utf8C1Lead, 1);
    }
}
