#include "relay.h"

#include <algorithm>
#include <bit>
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

bool isShownAsCaret(unsigned char byte) {
    return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F;
}

bool isC1Byte(unsigned char byte) {
    return byte >= 0x80 && byte <= 0x9F;
}

// A byte that may need more than a plain copy: a control, or any byte of a
// UTF-8 sequence.
bool needsAttention(unsigned char byte) {
    return isShownAsCaret(byte) || byte >= 0x80;
}

// A stretch is passed over whole, 256 bytes a step in blocks of 16 or 32,
// unless one of its bytes may need attention: one test of the flags per step
// costs less than the comparisons, and children's output is mostly plain
// text, whose newlines need no attention.
constexpr size_t stepBytes = 256;

template <size_t size> struct Vectors {
    typedef unsigned char Block __attribute__((vector_size(size)));
    typedef signed char SignedBlock __attribute__((vector_size(size)));
};

// The block helpers are built into the scan that calls them, and blocks go
// by reference: a wide vector passed by value would be passed differently by
// the code built for each instruction set.

// The printable ASCII bytes 0x20..0x7E: one added to a byte, they lie above
// 0x20 as signed bytes, and DEL, 0x80..0xFF and the C0 controls at or below.
template <size_t size>
[[gnu::always_inline]] inline void markPrintable(const typename Vectors<size>::Block& v,
                                                 typename Vectors<size>::Block* marks) {
    using Block = typename Vectors<size>::Block;
    using SignedBlock = typename Vectors<size>::SignedBlock;
    SignedBlock next = reinterpret_cast<SignedBlock>(v + static_cast<unsigned char>(1));
    *marks = reinterpret_cast<Block>(next > static_cast<signed char>(0x20));
}

template <size_t size>
[[gnu::always_inline]] inline void flagAttention(const unsigned char* bytes, typename Vectors<size>::Block* flags) {
    using Block = typename Vectors<size>::Block;
    using SignedBlock = typename Vectors<size>::SignedBlock;
    Block v;
    std::memcpy(&v, bytes, sizeof v);
    // Tab and newline are 9 and 10: v - 9 is below 2, compared as signed
    // bytes moved down by 0x80.
    SignedBlock fromTab = reinterpret_cast<SignedBlock>(v + static_cast<unsigned char>(0x80 - '\t'));
    Block layout = reinterpret_cast<Block>(fromTab < static_cast<signed char>(-0x80 + 2)) |
                   reinterpret_cast<Block>(v == '\r');
    Block printable;
    markPrintable<size>(v, &printable);
    *flags = ~(printable | layout);
}

// The quick test of a step passes printable bytes and newlines, which plain
// text has in every step, with fewer operations than the exact test; a tab or
// a carriage return fails it, as does every byte that needs attention.
template <size_t size>
[[gnu::always_inline]] inline void markPrintableOrNewline(const unsigned char* bytes,
                                                          typename Vectors<size>::Block* marks) {
    using Block = typename Vectors<size>::Block;
    Block v;
    std::memcpy(&v, bytes, sizeof v);
    Block printable;
    markPrintable<size>(v, &printable);
    *marks = printable | reinterpret_cast<Block>(v == '\n');
}

template <typename Block> [[gnu::always_inline]] inline bool anyFlag(const Block& flags) {
    uint64_t words[sizeof(Block) / sizeof(uint64_t)];
    std::memcpy(words, &flags, sizeof words);
    uint64_t any = 0;
    for (uint64_t word : words) {
        any |= word;
    }
    return any != 0;
}

// The index of the first flagged byte of a block that has one.
template <typename Block> [[gnu::always_inline]] inline size_t firstFlag(const Block& flags) {
    uint64_t words[sizeof(Block) / sizeof(uint64_t)];
    std::memcpy(words, &flags, sizeof words);
    size_t word = 0;
    while (words[word] == 0) {
        ++word;
    }
    int bit = std::endian::native == std::endian::little ? std::countr_zero(words[word])
                                                           : std::countl_zero(words[word]);
    return word * sizeof(uint64_t) + static_cast<size_t>(bit) / 8;
}

// Whether the quick test passes the whole step at position.
template <size_t size> [[gnu::always_inline]] inline bool stepIsPlain(const unsigned char* bytes) {
    using Block = typename Vectors<size>::Block;
    Block passed = ~Block{};
#pragma GCC unroll 8
    for (size_t offset = 0; offset < stepBytes; offset += size) {
        Block marks;
        markPrintableOrNewline<size>(bytes + offset, &marks);
        passed &= marks;
    }
    Block failed = ~passed;
    return !anyFlag(failed);
}

// The index of the first flagged byte in the blocks from position up to end,
// or end.
template <size_t size>
[[gnu::always_inline]] inline size_t firstFlaggedBlockByte(const unsigned char* bytes, size_t position, size_t end) {
    using Block = typename Vectors<size>::Block;
    for (; position + size <= end; position += size) {
        Block flags;
        flagAttention<size>(bytes + position, &flags);
        if (anyFlag(flags)) {
            return position + firstFlag(flags);
        }
    }
    return end;
}

// The index of the first flagged byte from position on, or the start of the
// last part shorter than a block. A step that fails the quick test is looked
// at again with the exact one, and passed over when it only held tabs or
// carriage returns.
template <size_t size>
[[gnu::always_inline]] inline size_t scanBlocksOf(const unsigned char* bytes, size_t position, size_t length) {
    while (position + stepBytes <= length) {
        if (!stepIsPlain<size>(bytes + position)) {
            size_t found = firstFlaggedBlockByte<size>(bytes, position, position + stepBytes);
            if (found < position + stepBytes) {
                return found;
            }
        }
        position += stepBytes;
    }
    size_t blocksEnd = position + (length - position) / size * size;
    return firstFlaggedBlockByte<size>(bytes, position, blocksEnd);
}

#if defined(__x86_64__) && !defined(ZARVO_NARROW_SCAN)
#define ZARVO_WIDE_SCAN 1

__attribute__((target("avx2"))) size_t scanWideBlocks(const unsigned char* bytes, size_t position, size_t length) {
    return scanBlocksOf<32>(bytes, position, length);
}

// Asked at every scan: the answer is one load of what the C runtime found at
// start-up, and no function-level static is needed (HACKING.md, invariants).
bool hasWideVectors() {
    return __builtin_cpu_supports("avx2");
}
#endif

// Where the processor has them, wider vector instructions take twice the
// bytes each; the narrow scan runs everywhere else.
size_t scanBlocks(const unsigned char* bytes, size_t position, size_t length) {
#ifdef ZARVO_WIDE_SCAN
    if (hasWideVectors()) {
        return scanWideBlocks(bytes, position, length);
    }
#endif
    return scanBlocksOf<16>(bytes, position, length);
}

// Mixed text has short stretches between its sequences, too short for the
// vector scan to pay.
constexpr size_t shortStretch = 8;

// The index of the first byte from position on that needs more than a copy,
// or length.
size_t findAttention(const unsigned char* bytes, size_t position, size_t length) {
    for (size_t end = std::min(position + shortStretch, length); position < end; ++position) {
        if (needsAttention(bytes[position])) {
            return position;
        }
    }
    position = scanBlocks(bytes, position, length);
    while (position < length && !needsAttention(bytes[position])) {
        ++position;
    }
    return position;
}

// ------------------------------------------------------------ strict UTF-8

// The length of the well-formed sequence that lead begins, or 0 for a byte
// that begins none (ASCII, a continuation byte, an overlong or out-of-range
// lead).
size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

// Whether byte may stand at index (1 and up) of the sequence lead begins.
// The second byte's narrower ranges rule out overlong forms, surrogates and
// code points beyond U+10FFFF.
bool continuesSequence(unsigned char lead, size_t index, unsigned char byte) {
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (index == 1) {
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        } else if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    }
    return byte >= low && byte <= high;
}

// How many of the available bytes continue the sequence lead begins, from
// its byte at index on, up to its end.
size_t countContinuations(unsigned char lead, size_t index, const unsigned char* bytes, size_t available) {
    size_t wanted = std::min(sequenceLength(lead) - index, available);
    size_t count = 0;
    while (count < wanted && continuesSequence(lead, index + count, bytes[count])) {
        ++count;
    }
    return count;
}

// ---------------------------------------------------------- visible forms

void emitCaret(Output* out, unsigned char byte) {
    unsigned char shown[2] = {'^', static_cast<unsigned char>(byte == 0x7F ? '?' : byte ^ 0x40)};
    emit(out, shown, sizeof shown);
}

void emitC1(Output* out, unsigned char byte) {
    unsigned char shown[4] = {'M', '-', '^', static_cast<unsigned char>(byte - 0x40)};
    emit(out, shown, sizeof shown);
}

// A byte outside any well-formed sequence.
void emitLoose(Output* out, unsigned char byte) {
    if (isC1Byte(byte)) {
        emitC1(out, byte);
    } else {
        emit(out, &byte, 1);
    }
}

void emitHeldLoose(RelayEscaper* escaper, Output* out) {
    for (size_t i = 0; i < escaper->heldCount; ++i) {
        emitLoose(out, escaper->held[i]);
    }
    escaper->heldCount = 0;
}

void hold(RelayEscaper* escaper, const unsigned char* bytes, size_t length) {
    std::memcpy(escaper->held + escaper->heldCount, bytes, length);
    escaper->heldCount = static_cast<unsigned char>(escaper->heldCount + length);
}

// Goes on with the sequence the previous chunk ended in; returns the index
// in bytes from which on they are judged afresh.
size_t resumeHeldSequence(RelayEscaper* escaper, const unsigned char* bytes, size_t length, Output* out) {
    unsigned char lead = escaper->held[0];
    size_t needed = sequenceLength(lead);
    size_t taken = countContinuations(lead, escaper->heldCount, bytes, length);
    if (escaper->heldCount + taken < needed) {
        if (taken == length) {
            hold(escaper, bytes, taken);
            return length;
        }
        // Cut short: the bytes taken from this chunk are continuation bytes
        // and come out the same when judged afresh.
        emitHeldLoose(escaper, out);
        return 0;
    }
    if (lead == 0xC2 && isC1Byte(bytes[0])) {
        emitC1(out, bytes[0]);
    } else {
        emit(out, escaper->held, escaper->heldCount);
        emit(out, bytes, taken);
    }
    escaper->heldCount = 0;
    return taken;
}

} // namespace

void relayVisible(RelayEscaper* escaper, const unsigned char* bytes, size_t length, RelaySink sink, void* context) {
    Output output;
    Output* out = &output;
    startOutput(out, sink, context);
    size_t position = escaper->heldCount > 0 ? resumeHeldSequence(escaper, bytes, length, out) : 0;
    // Bytes from runStart to position pass unchanged, in one piece.
    size_t runStart = position;
    while (position < length) {
        position = findAttention(bytes, position, length);
        if (position == length) {
            break;
        }
        unsigned char byte = bytes[position];
        size_t needed = sequenceLength(byte);
        if (needed == 0) {
            if (isShownAsCaret(byte) || isC1Byte(byte)) {
                emit(out, bytes + runStart, position - runStart);
                if (byte < 0x80) {
                    emitCaret(out, byte);
                } else {
                    emitC1(out, byte);
                }
                runStart = position + 1;
            }
            ++position;
            continue;
        }
        size_t formed = 1 + countContinuations(byte, 1, bytes + position + 1, length - position - 1);
        if (formed == needed) {
            if (byte == 0xC2 && isC1Byte(bytes[position + 1])) {
                emit(out, bytes + runStart, position - runStart);
                emitC1(out, bytes[position + 1]);
                runStart = position + 2;
            }
            position += needed;
        } else if (position + formed == length) {
            // The chunk ends inside the sequence; the next one completes it.
            emit(out, bytes + runStart, position - runStart);
            hold(escaper, bytes + position, formed);
            runStart = position = length;
        } else {
            // Cut short: the lead passes, what followed it is judged afresh.
            ++position;
        }
    }
    emit(out, bytes + runStart, length - runStart);
    handOver(out);
}

void flushRelayEscaper(RelayEscaper* escaper, RelaySink sink, void* context) {
    Output output;
    startOutput(&output, sink, context);
    emitHeldLoose(escaper, &output);
    handOver(&output);
}
