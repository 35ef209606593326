#pragma once

#include <cstddef>

// Children's error output can quote outside input (request data in a web
// server's warnings), so the bytes a terminal would act on are shown in a
// visible form instead of raw: C0 controls other than tab, newline and
// carriage return as "^X", DEL as "^?", and the C1 controls in their UTF-8
// form (0xC2 0x80..0x9F) as "M-^X". Every other byte passes unchanged.
struct RelayEscaper {
    bool pendingLead; // a 0xC2 ended the previous chunk; the next byte decides
};

// Receives the visible form, piece by piece, in order.
using RelaySink = void (*)(void* context, const unsigned char* bytes, size_t length);

// Hands the visible form of the bytes to the sink.
void relayVisible(RelayEscaper* escaper, const unsigned char* bytes, size_t length, RelaySink sink, void* context);

// Hands over a 0xC2 held back at the end of the last chunk, once no byte follows.
void flushRelayEscaper(RelayEscaper* escaper, RelaySink sink, void* context);
