#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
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
        RelayCase{"EmptyChunkKeepsPendingLead", {"\xc2", "", "\x85"}, "M-^E"},
        // Raw 8-bit C1 controls, which a terminal in an 8-bit mode acts on.
        RelayCase{"RawC1Controls", {"\x9b" "31m \x80\x9f"}, "M-^[31m M-^@M-^_"},
        RelayCase{"LooseBytesA0AndUpUnchanged", {"\xa0\xbf\xc0\xc1\xf5\xff"}, "\xa0\xbf\xc0\xc1\xf5\xff"},
        // Visible forms are gathered before they reach the output; their
        // order with long runs between them stays.
        RelayCase{"ControlsAroundALongRun", {"\x1b" + std::string(300, 'a') + "\x1b" + std::string(5, 'b') + "\x7f"},
                  "^[" + std::string(300, 'a') + "^[" + std::string(5, 'b') + "^?"},
        RelayCase{"MoreVisibleFormsThanFitTogether", {std::string(700, '\x1b') + "x"},
                  [] {
                      std::string shown;
                      for (int i = 0; i < 700; ++i) {
                          shown += "^[";
                      }
                      return shown + "x";
                  }()},
        RelayCase{"RawC1AmidLongAsciiRuns", {std::string(70, 'a') + "\x9b" + std::string(70, 'b')},
                  std::string(70, 'a') + "M-^[" + std::string(70, 'b')},
        // Well-formed sequences whose continuation bytes are 0x80..0x9F.
        RelayCase{"TwoByteWithC1RangeContinuation", {"\xc3\x80 \xdf\x9f"}, "\xc3\x80 \xdf\x9f"},
        RelayCase{"ThreeByteWithC1RangeContinuations", {"\xe2\x80\x94 \xe0\xa0\x80 \xed\x9f\x9f"},
                  "\xe2\x80\x94 \xe0\xa0\x80 \xed\x9f\x9f"},
        RelayCase{"FourByteWithC1RangeContinuations", {"\xf0\x9f\x98\x80 \xf4\x8f\x80\x80 \xf1\x80\x80\x80"},
                  "\xf0\x9f\x98\x80 \xf4\x8f\x80\x80 \xf1\x80\x80\x80"},
        // Overlong forms, surrogates and code points past U+10FFFF are no
        // sequence: their continuation bytes are loose.
        RelayCase{"OverlongThreeByte", {"\xe0\x80\x9b"}, "\xe0M-^@M-^["},
        RelayCase{"OverlongFourByte", {"\xf0\x80\x80\x80"}, "\xf0M-^@M-^@M-^@"},
        RelayCase{"BeyondU10FFFF", {"\xf4\x90\x80\x80"}, "\xf4M-^PM-^@M-^@"},
        RelayCase{"Surrogate", {"\xed\xa0\x80"}, "\xed\xa0M-^@"},
        RelayCase{"OverlongTwoByteLead", {"\xc0\x80\xc1\x9b"}, "\xc0M-^@\xc1M-^["},
        RelayCase{"ContinuationPastTheSequenceEnd", {"\xc3\xa9\x80"}, "\xc3\xa9M-^@"},
        // Cut short by another byte: the bytes so far come out loose, the
        // new byte is judged afresh.
        RelayCase{"CutShortByAscii", {"\xe2\x80x"}, "\xe2M-^@x"},
        RelayCase{"CutShortByControl", {"\xf0\x9f\x98\x1b"}, "\xf0M-^_M-^X^["},
        RelayCase{"CutShortByNewLead", {"\xe2\x80\xc2\x9b"}, "\xe2M-^@M-^["},
        RelayCase{"CutShortByNewSequence", {"\xf0\x9f\xe2\x80\x94"}, "\xf0M-^_\xe2\x80\x94"},
        // Split between reads.
        RelayCase{"ThreeByteSplitAfterLead", {"a\xe2", "\x80\x94" "b"}, "a\xe2\x80\x94" "b"},
        RelayCase{"FourByteSplitIntoSingleBytes", {"\xf0", "\x9f", "\x98", "\x80"}, "\xf0\x9f\x98\x80"},
        RelayCase{"FourByteSplitWithEmptyReads", {"\xf0\x9f", "", "\x98", "", "\x80!"}, "\xf0\x9f\x98\x80!"},
        RelayCase{"SplitSequenceCutShortInNextRead", {"\xe2\x80", "x"}, "\xe2M-^@x"},
        RelayCase{"SplitSequenceCutShortLaterInNextRead", {"\xf0", "\x9f\x98x"}, "\xf0M-^_M-^Xx"},
        RelayCase{"FourByteSplitEndingInC1RangeByte", {"\xf0\x9f", "\x98\x9b"}, "\xf0\x9f\x98\x9b"},
        RelayCase{"SplitSequenceCutShortByRawC1", {"\xe0", "\x9b"}, "\xe0M-^["},
        RelayCase{"SplitSequenceCutShortByLead", {"\xe2\x80", "\xc2\x9b"}, "\xe2M-^@M-^["},
        RelayCase{"RawC1AtTheStartOfARead", {"x", "\x9b"}, "xM-^["}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Relay, SequenceHeldAtTheEndIsWrittenWhenTheChildEnds) {
    EXPECT_EQ(relay({"x\xc2"}, true), "x\xc2");
    EXPECT_EQ(relay({"x\xc2"}, false), "x");
    EXPECT_EQ(relay({"x\xe2\x80"}, true), "x\xe2M-^@");
    EXPECT_EQ(relay({"x\xf0\x9f", "\x98"}, true), "x\xf0M-^_M-^X");
    EXPECT_EQ(relay({"x\xf0\x9f", "\x98"}, false), "x");
}

// The scan passes over plain text in blocks; whichever place of a block a
// byte stands in, it is found.
TEST(Relay, ByteNeedingAttentionIsFoundAtEveryPlace) {
    const std::vector<std::pair<std::string, std::string>> bytes = {
        {"\x1b", "^["}, {"\x7f", "^?"}, {"\x9b", "M-^["}, {"\xc2\x85", "M-^E"}, {"\xe2\x80\x94", "\xe2\x80\x94"}};
    for (const auto& [raw, shown] : bytes) {
        for (size_t place = 0; place < 150; ++place) {
            std::string before(place, 'a');
            std::string after(150 - place, 'b');
            ASSERT_EQ(relay({before + raw + after}), before + shown + after) << "place " << place;
        }
    }
}

void countPiece(void* context, const unsigned char*, size_t) {
    ++*static_cast<int*>(context);
}

// A chatty child's output is mostly text: a long stretch of it, UTF-8 text
// included, reaches the output in one piece.
TEST(Relay, LongTextGoesOutInOnePiece) {
    std::string text;
    while (text.size() < 100000) {
        text += "[200]: GET /index.php?page=Gr\xc3\xb6\xc3\x9f" "e \xe2\x80\x94 \xf0\x9f\x98\x80\t-\r\n";
    }
    int pieces = 0;
    RelayEscaper escaper{};
    relayVisible(&escaper, reinterpret_cast<const unsigned char*>(text.data()), text.size(), countPiece, &pieces);
    EXPECT_EQ(pieces, 1);
}

// The well-formed UTF-8 sequences of more than one byte, as ranges for each
// of their bytes.
struct SequenceForm {
    unsigned char low[4];
    unsigned char high[4];
    size_t length;
};

constexpr SequenceForm sequenceForms[] = {
    {{0xC2, 0x80}, {0xDF, 0xBF}, 2},
    {{0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}, 3},
    {{0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}, 3},
    {{0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}, 3},
    {{0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, 3},
    {{0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}, 4},
    {{0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}, 4},
    {{0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 4},
};

// The length of the well-formed sequence that begins at index at, 0 if none.
size_t sequenceAt(const std::string& all, size_t at) {
    for (const SequenceForm& form : sequenceForms) {
        size_t i = 0;
        while (i < form.length && at + i < all.size() && static_cast<unsigned char>(all[at + i]) >= form.low[i] &&
               static_cast<unsigned char>(all[at + i]) <= form.high[i]) {
            ++i;
        }
        if (i == form.length) {
            return form.length;
        }
    }
    return 0;
}

void appendC1(std::string* shown, unsigned char byte) {
    *shown += "M-^";
    *shown += static_cast<char>(byte - 0x40);
}

// Byte by byte over the whole stream, the visible form as an operator would
// write it down.
std::string visibleModel(const std::string& all) {
    std::string shown;
    for (size_t i = 0; i < all.size();) {
        auto byte = static_cast<unsigned char>(all[i]);
        size_t sequence = sequenceAt(all, i);
        if (sequence == 2 && byte == 0xC2 && static_cast<unsigned char>(all[i + 1]) <= 0x9F) {
            appendC1(&shown, static_cast<unsigned char>(all[i + 1]));
        } else if (sequence > 0) {
            shown += all.substr(i, sequence);
        } else if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F) {
            shown += '^';
            shown += byte == 0x7F ? '?' : static_cast<char>(byte ^ 0x40);
        } else if (byte >= 0x80 && byte <= 0x9F) {
            appendC1(&shown, byte);
        } else {
            shown += static_cast<char>(byte);
        }
        i += sequence > 0 ? sequence : 1;
    }
    return shown;
}

// Text shorter than a step is scanned in blocks of 16 or 32 and a tail
// shorter than a block: every byte value, in every place of such a text,
// comes out as the byte model says, and so does the text after it.
TEST(Relay, EveryByteValueInEveryPlaceOfTheScanMatchesTheByteModel) {
    constexpr size_t span = 2 * 64 + 40;
    for (int value = 0; value < 256; ++value) {
        for (size_t place = 0; place < span; ++place) {
            std::string all = std::string(place, 'a') + static_cast<char>(value) + std::string(span - place, 'b');
            ASSERT_EQ(relay({all}, true), visibleModel(all)) << "byte " << value << " at " << place;
        }
    }
}

// The scan passes over long plain text 256 bytes a step, with a quicker
// test that passes printable bytes and newlines only: in lines of text over
// three steps and the tail after them, every byte value in every place comes
// out as the byte model says.
TEST(Relay, EveryByteValueInEveryPlaceOfLongTextMatchesTheByteModel) {
    constexpr size_t span = 3 * 256 + 40;
    std::string text;
    while (text.size() <= span) {
        text += "GET /index.php?page=1 HTTP/1.1 200\n";
    }
    text.resize(span + 1);
    for (int value = 0; value < 256; ++value) {
        for (size_t place = 0; place <= span; ++place) {
            std::string all = text;
            all[place] = static_cast<char>(value);
            ASSERT_EQ(relay({all}, true), visibleModel(all)) << "byte " << value << " at " << place;
        }
    }
}

// A tab or a carriage return fails the quick test of its step without
// needing attention itself; a byte that does, later in the same step or in
// one after it, is still found, and the text between passes unchanged.
TEST(Relay, LayoutBytesBeforeAByteNeedingAttentionHideNothing) {
    constexpr size_t span = 3 * 256 + 40;
    const size_t layoutPlaces[] = {0, 1, 31, 32, 200, 255, 256, 300, 511, 512};
    for (char layout : {'\t', '\r'}) {
        for (size_t first : layoutPlaces) {
            for (size_t place = first + 1; place < span; ++place) {
                std::string all(span, 'a');
                all[first] = layout;
                all[place] = '\x1b';
                ASSERT_EQ(relay({all}), visibleModel(all)) << int(layout) << " at " << first << ", ESC at " << place;
            }
        }
    }
}

TEST(Relay, RandomBytesInRandomChunksMatchTheByteModel) {
    std::mt19937 random(20261218);
    // Controls, leads of every kind and continuation bytes from every range,
    // so that well-formed, cut-short and overlong sequences all come up.
    const std::string alphabet =
        std::string("abc \n\t\r\x1b\x7f\xc2\xc3\xc0\xe0\xe2\xed\xf0\xf1\xf4\xf5\x80\x8f\x90\x9b\x9f\xa0\xbf\xff") +
        std::string(1, '\0');
    const std::vector<std::string> wellFormed = {"\xc2\x9b", "\xc2\xa0", "\xc3\x80", "\xe2\x80\x94",
                                                 "\xe0\xa0\x80", "\xed\x9f\xbf", "\xf0\x9f\x98\x80",
                                                 "\xf4\x8f\xbf\xbf"};
    for (int round = 0; round < 200; ++round) {
        std::string all;
        size_t length = random() % 300;
        while (all.size() < length) {
            // Mostly plain text, so that whole words pass the fast path.
            unsigned pick = random() % 8;
            if (pick < 5) {
                all += static_cast<char>('a' + random() % 26);
            } else if (pick < 7) {
                all += alphabet[random() % alphabet.size()];
            } else {
                all += wellFormed[random() % wellFormed.size()];
            }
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
