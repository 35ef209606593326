#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "relay.h"

namespace {

void appendTo(void* context, const unsigned char* bytes, size_t length) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), length);
}

// Relays each chunk with one escaper, as one child's successive reads.
std::string relay(const std::vector<std::string>& chunks, bool childEnded = false) {
    std::string shown;
    RelayEscaper escaper{};
    for (const std::string& chunk : chunks) {
        relayVisible(&escaper, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size(), appendTo, &shown);
    }
    if (childEnded) {
        flushRelayEscaper(&escaper, appendTo, &shown);
    }
    return shown;
}

struct RelayCase {
    const char* name;
    std::vector<std::string> chunks;
    std::string shown;
};

class RelayCases : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RelayCases, ShowsControlsVisibly) {
    EXPECT_EQ(relay(GetParam().chunks), GetParam().shown);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Chunks, RelayCases,
    ::testing::Values(
        RelayCase{"PlainTextUnchanged", {"PHP Warning: x\tline\r\n"}, "PHP Warning: x\tline\r\n"},
        RelayCase{"ZeroByteNoLongerTruncates", {"ab\0cd"s}, "ab^@cd"},
        RelayCase{"EscapeSequenceIsDefused", {"\x1b[31mred"}, "^[[31mred"},
        RelayCase{"AllCaretControls", {"\x01\x07\x08\x0b\x0c\x1f\x7f"}, "^A^G^H^K^L^_^?"},
        RelayCase{"Utf8TextUnchanged", {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac"}, "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac"},
        RelayCase{"C1ControlsInUtf8", {"\xc2\x9b" "31m \xc2\x80\xc2\x9f"}, "M-^[31m M-^@M-^_"},
        RelayCase{"C1SplitBetweenReads", {"a\xc2", "\x9b" "b"}, "aM-^[b"},
        RelayCase{"LeadThenOrdinaryByteAcrossReads", {"\xc2", "\xa9"}, "\xc2\xa9"},
        RelayCase{"LeadThenControlAcrossReads", {"\xc2", "\x1b"}, "\xc2^["},
        RelayCase{"LoneBytesAbove0x7FUnchanged", {"\x80\x9b\xff"}, "\x80\x9b\xff"},
        RelayCase{"EmptyChunkKeepsPendingLead", {"\xc2", "", "\x85"}, "M-^E"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Relay, LeadHeldAtTheEndIsWrittenWhenTheChildEnds) {
    EXPECT_EQ(relay({"x\xc2"}, true), "x\xc2");
    EXPECT_EQ(relay({"x\xc2"}, false), "x");
}

// Byte by byte, the visible form as an operator would write it down.
std::string visibleModel(const std::string& all) {
    std::string shown;
    for (size_t i = 0; i < all.size(); ++i) {
        auto byte = static_cast<unsigned char>(all[i]);
        if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F) {
            shown += '^';
            shown += byte == 0x7F ? '?' : static_cast<char>(byte ^ 0x40);
        } else if (byte == 0xC2 && i + 1 < all.size() && static_cast<unsigned char>(all[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(all[i + 1]) <= 0x9F) {
            shown += "M-^";
            shown += static_cast<char>(static_cast<unsigned char>(all[++i]) - 0x40);
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

TEST(Relay, RandomBytesInRandomChunksMatchTheByteModel) {
    std::mt19937 random(20261218);
    const std::string alphabet = std::string("abc \n\t\r\x1b\x7f\xc2\x9b\x80\xa0\xff", 14) + std::string(1, '\0');
    for (int round = 0; round < 200; ++round) {
        std::string all;
        size_t length = random() % 300;
        for (size_t i = 0; i < length; ++i) {
            // Mostly plain text, so that whole words pass the fast path.
            all += random() % 4 ? static_cast<char>('a' + random() % 26) : alphabet[random() % alphabet.size()];
        }
        std::vector<std::string> chunks;
        for (size_t at = 0; at < all.size();) {
            size_t take = std::min<size_t>(all.size() - at, random() % 40);
            chunks.push_back(all.substr(at, take));
            at += take;
        }
        ASSERT_EQ(relay(chunks, true), visibleModel(all)) << "round " << round;
    }
}

} // namespace
