/*
 * Checks how scanStatusBytes finds tick records and restart bytes in a stream that arrives in
 * arbitrary pieces. Each case lists chunks as separate reads would deliver them; scanChunks feeds
 * them in order to one scanner and collects the ticks reported through the callback and the result
 * of each call. The tests then compare both lists with the expected ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status_channel.h"

namespace {

struct Scan {
    std::vector<std::pair<uint32_t, uint32_t>> ticks;
    std::vector<bool> restarts; // one per chunk
};

// The scanner passes context back untyped; it is the Scan whose address scanChunks handed over.
void recordTick(void* context, uint32_t average, uint32_t recent) {
    static_cast<Scan*>(context)->ticks.emplace_back(average, recent);
}

Scan scanChunks(const std::vector<std::vector<unsigned char>>& chunks) {
    Scan scan;
    // One zeroed scanner serves all chunks, since it has to remember a half-read record between
    // calls. A new one per chunk would break the split-record cases.
    StatusScanner scanner{};
    for (const auto& chunk : chunks) {
        scan.restarts.push_back(scanStatusBytes(&scanner, chunk.data(), static_cast<int>(chunk.size()), recordTick, &scan));
    }
    return scan;
}

// Builds a nine-byte record: the marker, then both values as four bytes each, lowest byte first.
// For example, 40 becomes 0x28, 0, 0, 0.
std::vector<unsigned char> tick(uint32_t average, uint32_t recent) {
    std::vector<unsigned char> record{tickMarker};
    for (uint32_t value : {average, recent}) {
        for (int shift = 0; shift < 32; shift += 8) {
            record.push_back(static_cast<unsigned char>(value >> shift));
        }
    }
    return record;
}

std::vector<unsigned char> join(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

using Ticks = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(StatusChannel, ExampleRecordGivesItsTwoValues) {
    // Spelled out byte by byte so that this case does not rely on tick(), which could otherwise
    // share a mistake in byte order with the scanner.
    Scan scan = scanChunks({{0x1F, 0x28, 0, 0, 0, 0x34, 0, 0, 0}});
    EXPECT_EQ(scan.ticks, (Ticks{{40, 52}}));
    EXPECT_FALSE(scan.restarts[0]);
}

// The restarts list needs one entry per chunk, even where no restart is expected, because the
// vectors are compared whole.
struct ChunkCase {
    const char* name;
    std::vector<std::vector<unsigned char>> chunks;
    Ticks ticks;
    std::vector<bool> restarts;
};

class StatusChannelCases : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(StatusChannelCases, ScansAsTheFormatSays) {
    const ChunkCase& c = GetParam();
    Scan scan = scanChunks(c.chunks);
    EXPECT_EQ(scan.ticks, c.ticks);
    EXPECT_EQ(scan.restarts, c.restarts);
}

// In SplitAfterMarkerOnly the first chunk ends on the marker, so the next eight bytes are payload
// giving 1 and 2, and the ninth counts as a restart: false, then true. In
// BytesAfterRestartAreNotCarried the marker follows a restart byte and is dropped, so the second
// chunk completes nothing.
INSTANTIATE_TEST_SUITE_P(
    Chunks, StatusChannelCases,
    ::testing::Values(
        ChunkCase{"MarkersInsidePayloadAreData", {join({tick(0x19, 0x1F)})}, {{0x19, 0x1F}}, {false}},
        ChunkCase{"TwoRecordsInOrder", {join({tick(1, 2), tick(3, 4)})}, {{1, 2}, {3, 4}}, {false}},
        ChunkCase{"NoiseAroundRecordsIsDiscarded", {join({{'a', 0, 0xFF}, tick(5, 6), {'\n'}})}, {{5, 6}}, {false}},
        ChunkCase{"RecordThenRestart", {join({tick(7, 8), {restartByte}})}, {{7, 8}}, {true}},
        ChunkCase{"RestartStopsTheScan", {join({{restartByte}, tick(7, 8)})}, {}, {true}},
        ChunkCase{"HighBitValuesStayUnsigned", {tick(0x80000000u, 0xFFFFFFFFu)}, {{0x80000000u, 0xFFFFFFFFu}}, {false}},
        // A record split between two reads is completed, and its payload
        // (here 25 ms, the restart byte's value) is never taken as a marker.
        ChunkCase{"SplitRecordIsCompleted", {{tickMarker, 0x19, 0}, {0, 0, 0x19, 0, 0, 0}}, {{25, 25}}, {false, false}},
        ChunkCase{"SplitAfterMarkerOnly", {{'x', tickMarker}, {1, 0, 0, 0, 2, 0, 0, 0, restartByte}}, {{1, 2}}, {false, true}},
        ChunkCase{"SplitOverThreeReads", {{tickMarker, 9}, {0, 0}, {0, 10, 0, 0, 0}}, {{9, 10}}, {false, false, false}},
        ChunkCase{"RestartInLaterChunkCountsAgain", {{restartByte}, {restartByte}}, {}, {true, true}},
        ChunkCase{"BytesAfterRestartAreNotCarried", {{restartByte, tickMarker, 1}, {1, 0, 0, 0, 2, 0, 0, 0}}, {}, {true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
