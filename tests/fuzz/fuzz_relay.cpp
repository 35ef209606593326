// Arbitrary error output of a child, cut into chunks as reads of its pipe
// return them (the encoding of fuzz_status: a two-byte length L, then
// 1 + L % 1023 bytes). What the relay writes for the chunks in turn, and the
// held byte at the end, must equal the visible form of the whole stream made
// byte by byte: C0 controls but tab, newline and carriage return as "^" and
// the byte xor 0x40, DEL as "^?", 0xC2 followed by 0x80..0x9F as "M-^" and
// the second byte minus 0x40, every other byte as it is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chunks.h"
#include "relay.h"

namespace {

std::string visibleForm(const std::vector<uint8_t>& stream) {
    std::string shown;
    for (size_t i = 0; i < stream.size(); ++i) {
        uint8_t byte = stream[i];
        if (byte == 0xC2 && i + 1 < stream.size() && stream[i + 1] >= 0x80 && stream[i + 1] <= 0x9F) {
            shown += "M-^";
            shown += static_cast<char>(stream[i + 1] - 0x40);
            ++i;
        } else if (byte == 0x7F) {
            shown += "^?";
        } else if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            shown += '^';
            shown += static_cast<char>(byte + 0x40);
        } else {
            shown += static_cast<char>(byte);
        }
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
