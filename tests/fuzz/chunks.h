#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The fuzz input as a pipe's successive reads: a two-byte length L, then
// 1 + L % 1023 bytes, again and again; a short tail is cut to what is there.
struct FuzzChunk {
    size_t offset; // into the whole stream
    size_t length;
};

inline std::vector<FuzzChunk> splitIntoChunks(const uint8_t* data, size_t size, std::vector<uint8_t>* stream) {
    std::vector<FuzzChunk> chunks;
    size_t at = 0;
    while (at + 2 < size) {
        size_t length = 1 + (static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8) % 1023;
        at += 2;
        if (length > size - at) {
            length = size - at;
        }
        chunks.push_back({stream->size(), length});
        stream->insert(stream->end(), data + at, data + at + length);
        at += length;
    }
    return chunks;
}
