// Arbitrary error output of a child, cut into chunks as reads of its pipe
// return them (the encoding of fuzz_status: a two-byte length L, then
// 1 + L % 1023 bytes). What the relay writes for the chunks in turn, and the
// bytes held at the end, must equal the visible form of the whole stream
// made from the start: a well-formed UTF-8 sequence passes as it is, but
// U+0080..U+009F (0xC2 0x80..0x9F) as "M-^" and the second byte minus 0x40;
// outside a well-formed sequence C0 controls but tab, newline and carriage
// return as "^" and the byte xor 0x40, DEL as "^?", a byte 0x80..0x9F as
// "M-^" and the byte minus 0x40, every other byte as it is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chunks.h"
#include "relay.h"

namespace {

// The length of the well-formed UTF-8 sequence at the start of the bytes,
// 0 for none: decoded, it must be the shortest form of a code point that is
// no surrogate and at most U+10FFFF.
size_t wellFormedLength(const uint8_t* bytes, size_t available) {
    size_t length;
    uint32_t codePoint;
    if ((bytes[0] & 0xE0) == 0xC0) {
        length = 2;
        codePoint = bytes[0] & 0x1F;
    } else if ((bytes[0] & 0xF0) == 0xE0) {
        length = 3;
        codePoint = bytes[0] & 0x0F;
    } else if ((bytes[0] & 0xF8) == 0xF0) {
        length = 4;
        codePoint = bytes[0] & 0x07;
    } else {
        return 0;
    }
    if (length > available) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((bytes[i] & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = codePoint << 6 | (bytes[i] & 0x3F);
    }
    const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < shortest[length] || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
        return 0;
    }
    return length;
}

void appendMeta(std::string* shown, uint8_t byte) {
    *shown += "M-^";
    *shown += static_cast<char>(byte - 0x40);
}

std::string visibleForm(const std::vector<uint8_t>& stream) {
    std::string shown;
    size_t i = 0;
    while (i < stream.size()) {
        uint8_t byte = stream[i];
        size_t sequence = wellFormedLength(stream.data() + i, stream.size() - i);
        if (sequence == 2 && byte == 0xC2 && stream[i + 1] <= 0x9F) {
            appendMeta(&shown, stream[i + 1]);
        } else if (sequence > 0) {
            shown.append(stream.begin() + static_cast<long>(i), stream.begin() + static_cast<long>(i + sequence));
        } else if (byte == 0x7F) {
            shown += "^?";
        } else if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            shown += '^';
            shown += static_cast<char>(byte + 0x40);
        } else if (byte >= 0x80 && byte <= 0x9F) {
            appendMeta(&shown, byte);
        } else {
            shown += static_cast<char>(byte);
        }
        i += sequence > 0 ? sequence : 1;
    }
    return shown;
}

void appendTo(void* context, const unsigned char* bytes, size_t length) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> stream;
    std::vector<FuzzChunk> chunks = splitIntoChunks(data, size, &stream);

    std::string got;
    RelayEscaper escaper{};
    for (const FuzzChunk& chunk : chunks) {
        // Exactly as big as the read, so a look past its end is caught.
        std::vector<uint8_t> read(stream.begin() + static_cast<long>(chunk.offset),
                                  stream.begin() + static_cast<long>(chunk.offset + chunk.length));
        relayVisible(&escaper, read.data(), read.size(), appendTo, &got);
    }
    flushRelayEscaper(&escaper, appendTo, &got);

    std::string expected = visibleForm(stream);
    if (got != expected) {
        size_t i = 0;
        while (i < got.size() && i < expected.size() && got[i] == expected[i]) {
            ++i;
        }
        std::fprintf(stderr, "relayed %zu bytes, the model %zu; first difference at %zu\n", got.size(),
                     expected.size(), i);
        std::abort();
    }
    return 0;
}
