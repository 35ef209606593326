#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "console_queue.h"

namespace {

constexpr int mysql = 0;
constexpr int webServer = 2;

class QueueTest : public ::testing::Test {
protected:
    void TearDown() override { queueRelease(&queue_); }

    bool append(int kind, const std::string& bytes) { return queueAppend(&queue_, kind, bytes.data(), bytes.size()); }

    std::string front() {
        size_t length = 0;
        const char* bytes = queueFront(queue_, &length);
        return length == 0 ? std::string() : std::string(bytes, length);
    }

    // Takes everything before the gap, as a console that takes it all.
    std::string takeFront() {
        std::string bytes = front();
        queueConsume(&queue_, bytes.size());
        return bytes;
    }

    ConsoleQueue queue_{};
};

TEST_F(QueueTest, BytesComeOutInOrderAcrossPartialTakes) {
    ASSERT_TRUE(append(ownKind, "own "));
    ASSERT_TRUE(append(headerKind, "H:\n"));
    ASSERT_TRUE(append(mysql, "relayed\n"));
    EXPECT_EQ(front(), "own H:\nrelayed\n");
    queueConsume(&queue_, 5);
    EXPECT_EQ(front(), ":\nrelayed\n");
    EXPECT_EQ(takeFront(), ":\nrelayed\n");
    EXPECT_TRUE(queueIdle(queue_));
    EXPECT_EQ(queuePending(queue_), 0u);
}

// Children's output fits up to its limit, the launcher's own text also in the
// reserve beyond it; what does not fit leaves the queue as it was.
struct LimitCase {
    const char* name;
    int kind;
    size_t before; // relayed bytes already waiting
    size_t length;
    bool fits;
};

class QueueLimits : public QueueTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(QueueLimits, FitOrLeaveTheQueueUnchanged) {
    const LimitCase& testCase = GetParam();
    ASSERT_TRUE(append(mysql, std::string(testCase.before, 'r')));
    std::string bytes(testCase.length, 'n');
    EXPECT_EQ(queueFits(queue_, testCase.kind, bytes.size()), testCase.fits);
    EXPECT_EQ(append(testCase.kind, bytes), testCase.fits);
    EXPECT_EQ(queuePending(queue_), testCase.before + (testCase.fits ? testCase.length : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, QueueLimits,
    ::testing::Values(LimitCase{"RelayedUpToTheLimit", webServer, relayedLimit - 10, 10, true},
                      LimitCase{"RelayedBeyondTheLimit", webServer, relayedLimit - 10, 11, false},
                      LimitCase{"HeaderBeyondTheLimit", headerKind, relayedLimit, 1, false},
                      LimitCase{"OwnInTheReserve", ownKind, relayedLimit, ownReserve, true},
                      LimitCase{"OwnBeyondTheReserve", ownKind, relayedLimit, ownReserve + 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A loss marks the gap at the end of what waits: the front stops there, the
// report is due once everything before it went out, and it counts every loss
// until it is taken, wherever they happened.
TEST_F(QueueTest, TheGapStandsWhereTheFirstBytesWereLost) {
    ASSERT_TRUE(append(mysql, "half a li"));
    queueDrop(&queue_, mysql, 100, true);
    EXPECT_TRUE(queueGapAtEnd(queue_));
    ASSERT_TRUE(append(ownKind, "after\n"));
    EXPECT_FALSE(queueGapAtEnd(queue_));
    queueDrop(&queue_, webServer, 7, false);
    queueDrop(&queue_, ownKind, 3, false);

    EXPECT_FALSE(queueAtGap(queue_));
    EXPECT_EQ(takeFront(), "half a li");
    EXPECT_TRUE(queueAtGap(queue_));
    EXPECT_EQ(takeFront(), "") << "nothing passes the gap before its report";
    QueueGap gap = queueTakeGap(&queue_);
    EXPECT_TRUE(gap.midLine);
    EXPECT_EQ(gap.dropped[mysql], 100u);
    EXPECT_EQ(gap.dropped[1], 0u);
    EXPECT_EQ(gap.dropped[webServer], 7u);
    EXPECT_EQ(gap.dropped[ownKind], 3u);
    EXPECT_FALSE(queueAtGap(queue_));
    EXPECT_EQ(takeFront(), "after\n");
    EXPECT_TRUE(queueIdle(queue_));

    // A later loss is a gap of its own, at the end of what waits then.
    ASSERT_TRUE(append(ownKind, "x\n"));
    queueDrop(&queue_, webServer, 5, false);
    EXPECT_EQ(takeFront(), "x\n");
    ASSERT_TRUE(queueAtGap(queue_));
    gap = queueTakeGap(&queue_);
    EXPECT_FALSE(gap.midLine);
    EXPECT_EQ(gap.dropped[webServer], 5u);
    EXPECT_TRUE(queueIdle(queue_));
}

// After a failed write everything that waits is lost, counted by where it
// came from (headers not), and the report follows what went out.
TEST_F(QueueTest, DiscardCountsWhatWaitedByKind) {
    ASSERT_TRUE(append(ownKind, "own text\n"));
    ASSERT_TRUE(append(headerKind, "H:\n"));
    ASSERT_TRUE(append(mysql, "0123456789"));
    ASSERT_TRUE(append(webServer, "abc"));
    ASSERT_TRUE(append(mysql, "xy"));
    queueConsume(&queue_, 4);
    queueDiscard(&queue_, true);
    EXPECT_EQ(queuePending(queue_), 0u);
    ASSERT_TRUE(queueAtGap(queue_));
    EXPECT_FALSE(queueIdle(queue_)) << "the report is still due";
    ASSERT_TRUE(append(ownKind, "later\n"));
    EXPECT_EQ(takeFront(), "");
    QueueGap gap = queueTakeGap(&queue_);
    EXPECT_TRUE(gap.midLine);
    EXPECT_EQ(gap.dropped[ownKind], 5u);
    EXPECT_EQ(gap.dropped[mysql], 12u);
    EXPECT_EQ(gap.dropped[webServer], 3u);
    EXPECT_EQ(takeFront(), "later\n");
}

// A discard while a gap waits further on moves the report to what went out.
TEST_F(QueueTest, DiscardBeforeTheGapBringsTheReportForward) {
    ASSERT_TRUE(append(mysql, "first\n"));
    ASSERT_TRUE(append(mysql, "second\n"));
    queueDrop(&queue_, mysql, 9, false);
    queueConsume(&queue_, 6);
    queueDiscard(&queue_, false);
    ASSERT_TRUE(queueAtGap(queue_));
    QueueGap gap = queueTakeGap(&queue_);
    EXPECT_EQ(gap.dropped[mysql], 9u + 7u);
}

// Many small pieces of alternating kinds: the counts stay exact.
TEST_F(QueueTest, RunsOfManyKindsAreCountedExactly) {
    uint64_t expected[countedKinds] = {};
    for (int index = 0; index < 5000; ++index) {
        int kind = index % countedKinds;
        std::string bytes(1 + static_cast<size_t>(index % 7), 'k');
        ASSERT_TRUE(append(kind, bytes));
        if (index < 2500) {
            queueConsume(&queue_, bytes.size());
        } else {
            expected[kind] += bytes.size();
        }
    }
    queueDiscard(&queue_, false);
    QueueGap gap = queueTakeGap(&queue_);
    for (int kind = 0; kind < countedKinds; ++kind) {
        EXPECT_EQ(gap.dropped[kind], expected[kind]) << "kind " << kind;
    }
}

// A large buffer is given back once it has drained; a small one is kept.
TEST_F(QueueTest, LargeBufferIsGivenBackOnceDrained) {
    ASSERT_TRUE(append(mysql, "small"));
    takeFront();
    EXPECT_NE(queue_.capacity, 0u);
    ASSERT_TRUE(append(mysql, std::string(relayedLimit, 'l')));
    EXPECT_GE(queue_.capacity, relayedLimit);
    while (queuePending(queue_) > 0) {
        queueConsume(&queue_, queuePending(queue_) < 65536 ? queuePending(queue_) : 65536);
    }
    EXPECT_EQ(queue_.capacity, 0u);
    EXPECT_EQ(queue_.buffer, nullptr);
}

} // namespace
