#pragma once

#include <cstddef>

// Children's error output can quote outside input (request data in a web
// server's warnings), so the bytes a terminal would act on are shown in a
// visible form instead of raw: C0 controls other than tab, newline and
// carriage return as "^X", DEL as "^?", and the C1 controls as "M-^X",
// whether written in UTF-8 (0xC2 0x80..0x9F) or as a raw byte 0x80..0x9F
// that no well-formed UTF-8 sequence expects there (a terminal in an 8-bit
// mode takes 0x9B as CSI). Well-formed UTF-8 and every other byte pass
// unchanged.
struct RelayEscaper {
    // The start of a UTF-8 sequence that the previous chunk ended in; the
    // next bytes decide whether it is well-formed.
    unsigned char held[3];
    unsigned char heldCount;
};

// Receives the visible form, piece by piece, in order.
using RelaySink = void (*)(void* context, const unsigned char* bytes, size_t length);

// Hands the visible form of the bytes to the sink.
void relayVisible(RelayEscaper* escaper, const unsigned char* bytes, size_t length, RelaySink sink, void* context);

// Hands over the bytes held back at the end of the last chunk, once no byte
// follows: a sequence left incomplete, each of its bytes 0x80..0x9F shown.
void flushRelayEscaper(RelayEscaper* escaper, RelaySink sink, void* context);
