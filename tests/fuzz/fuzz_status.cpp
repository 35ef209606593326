// Arbitrary bytes of the event system's status channel, cut into chunks as
// reads of the pipe would return them. The input is a sequence of chunks, each
// a two-byte little-endian length L (the chunk holds 1 + L % 1023 bytes, fewer
// at the end of the input) followed by its bytes.
//
// The scanner, carrying incomplete records from chunk to chunk, must give the
// titles of a model that scans the whole stream at once, and report a restart
// for exactly the chunks whose first restart byte outside a payload the model
// finds; the bytes behind that restart byte are not read (poisoned for ASan).
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "chunks.h"
#include "status_channel.h"

namespace {

using Tick = std::pair<uint32_t, uint32_t>;

using Chunk = FuzzChunk;

void collectTick(void* context, uint32_t average, uint32_t recent) {
    static_cast<std::vector<Tick>*>(context)->emplace_back(average, recent);
}

uint32_t value32(const std::vector<uint8_t>& stream, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | stream[at + static_cast<size_t>(i)];
    }
    return value;
}

// The stream as one: a restart byte drops the rest of its chunk; a marker
// starts a record whose eight payload bytes may lie in any later chunks.
void model(const std::vector<uint8_t>& stream, const std::vector<Chunk>& chunks, std::vector<Tick>* ticks,
           std::vector<long>* restartAt) {
    size_t chunk = 0;
    size_t p = 0;
    while (p < stream.size()) {
        while (p >= chunks[chunk].offset + chunks[chunk].length) {
            ++chunk;
        }
        if (stream[p] == 0x19) {
            (*restartAt)[chunk] = static_cast<long>(p - chunks[chunk].offset);
            p = chunks[chunk].offset + chunks[chunk].length;
        } else if (stream[p] == 0x1F) {
            if (p + 8 >= stream.size()) {
                // A record still waiting for its payload: what follows the
                // marker so far is payload, not markers.
                break;
            }
            ticks->emplace_back(value32(stream, p + 1), value32(stream, p + 5));
            p += 9;
        } else {
            ++p;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> stream;
    std::vector<Chunk> chunks = splitIntoChunks(data, size, &stream);

    std::vector<Tick> expectedTicks;
    std::vector<long> restartAt(chunks.size(), -1);
    model(stream, chunks, &expectedTicks, &restartAt);

    StatusScanner scanner{};
    std::vector<Tick> ticks;
    for (size_t i = 0; i < chunks.size(); ++i) {
        // Each chunk in a buffer of its own, as big as the read that gave it.
        std::vector<uint8_t> buffer(stream.begin() + static_cast<long>(chunks[i].offset),
                                    stream.begin() + static_cast<long>(chunks[i].offset + chunks[i].length));
        size_t readable = restartAt[i] < 0 ? buffer.size() : static_cast<size_t>(restartAt[i]) + 1;
        ASAN_POISON_MEMORY_REGION(buffer.data() + readable, buffer.size() - readable);
        bool restarted =
            scanStatusBytes(&scanner, buffer.data(), static_cast<int>(buffer.size()), collectTick, &ticks);
        ASAN_UNPOISON_MEMORY_REGION(buffer.data(), buffer.size());
        if (restarted != (restartAt[i] >= 0)) {
            std::fprintf(stderr, "chunk %zu of %zu: restart %d, the model says %ld\n", i, chunks.size(),
                         restarted, restartAt[i]);
            std::abort();
        }
    }
    if (ticks != expectedTicks) {
        std::fprintf(stderr, "%zu titles, the model %zu\n", ticks.size(), expectedTicks.size());
        for (size_t i = 0; i < ticks.size() || i < expectedTicks.size(); ++i) {
            if (i >= ticks.size() || i >= expectedTicks.size() || ticks[i] != expectedTicks[i]) {
                std::fprintf(stderr, "first difference at title %zu\n", i);
                break;
            }
        }
        std::abort();
    }
    return 0;
}
