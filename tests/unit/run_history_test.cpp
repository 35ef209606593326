/*
 * Checks the crash policy of a run and the text that hands its history to the next process image.
 * The policy tests feed recordCrash a series of crash times on a pretended monotonic clock and
 * compare each decision: how long to wait, or to give up. The text tests send a history through
 * formatRunHistory and back through parseRunHistory or restoreRunHistory, then compare the fields
 * or record further crashes on the result. Time is passed in as an argument, so no test sleeps,
 * and each history lives in its own test. Random crash times and single changed bytes cover what
 * the hand-written cases do not.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "run_history.h"

namespace {

// Monotonic times and delays are in milliseconds, so a second is 1000 and ten minutes are 600000.
constexpr int64_t second = 1000;
constexpr int64_t minute = 60 * second;
// 300000 rather than zero, so that code which took the clock's zero for the beginning of the run
// would give wrong results here.
constexpr int64_t bootTime = 5 * minute; // the monotonic clock when the run began
// In seconds, unlike the monotonic times above: the tests add 30 or 60 to it directly, never a
// multiple of the constant second.
constexpr int64_t wallStart = 1766130000;
// The hand-written texts further down contain this number literally, so a change here must be made
// there too.
constexpr int32_t pid = 4711;

// One crash and the decision expected for it. The steps of a list share one history, so the
// expected delay depends on the steps before it.
struct CrashStep {
    int64_t atMs;     // since the run began
    bool giveUp;
    int delayMs;      // expected when not giving up
};

// Plays the steps in order against one fresh history. A decision to give up must carry a delay of
// 0, whatever the step says in delayMs. The trace names the crash by its number, since the checks
// are the same lines for each step.
void runSteps(const std::vector<CrashStep>& steps, const CrashLimits& limits = defaultCrashLimits) {
    RunHistory history = freshRunHistory(bootTime, wallStart, pid);
    int number = 0;
    for (const CrashStep& step : steps) {
        SCOPED_TRACE("crash " + std::to_string(++number) + " at " + std::to_string(step.atMs) + " ms");
        CrashDecision decision = recordCrash(&history, bootTime + step.atMs, limits);
        EXPECT_EQ(decision.giveUp, step.giveUp);
        EXPECT_EQ(decision.delayMs, step.giveUp ? 0 : step.delayMs);
    }
}

// The counters begin at zero and the cause at none. The uptime is the distance from the beginning
// of the run on the monotonic clock.
TEST(RunHistory, AFreshRunHasNoCrashesAndKnowsWhenItBegan) {
    RunHistory history = freshRunHistory(bootTime, wallStart, pid);
    EXPECT_EQ(history.crashesInWindow, 0);
    EXPECT_EQ(history.requestedRestarts, 0u);
    EXPECT_EQ(history.crashRestarts, 0u);
    EXPECT_EQ(history.lastRestart, RestartCause::none);
    EXPECT_EQ(history.runStartMs, bootTime);
    EXPECT_EQ(history.runStartWallSeconds, wallStart);
    EXPECT_EQ(runUptimeMs(&history, bootTime + 90 * second), 90 * second);
    // A clock reading before the beginning of the run gives 0, not a negative uptime.
    EXPECT_EQ(runUptimeMs(&history, bootTime - 1), 0);
}

// With the default limits the first four crashes wait 1, 2, 4 and 8 seconds. The gaps differ, 2 to
// 15 seconds, which shows that the delay follows the number of crashes and not the time between
// them.
TEST(RunHistory, TheDelayDoublesAndTheFifthCrashInARowGivesUp) {
    runSteps({{10 * second, false, 1000},
              {12 * second, false, 2000},
              {20 * second, false, 4000},
              {30 * second, false, 8000},
              {45 * second, true, 0}});
}

// Quiet time is measured from the last crash, not from the start of the window: each gap is 570000
// ms, under the 600000 needed, so the fifth crash gives up although 38 minutes have passed since
// the first.
TEST(RunHistory, CrashesWithLessThanTenQuietMinutesBetweenThemStayInOneWindow) {
    // Nine and a half minutes apart each: still a crash loop, however slow.
    runSteps({{0, false, 1000},
              {9 * minute + 30 * second, false, 2000},
              {19 * minute, false, 4000},
              {28 * minute + 30 * second, false, 8000},
              {38 * minute, true, 0}});
}

// The boundary is inclusive: a gap of exactly 600000 ms begins a new window, and the count towards
// giving up starts again with it, so four more crashes are needed after that one.
TEST(RunHistory, TenQuietMinutesBeginANewWindowWithTheFirstDelay) {
    runSteps({{0, false, 1000},
              {10 * second, false, 2000},
              {20 * second, false, 4000},
              {30 * second, false, 8000},
              // exactly ten minutes after the last crash
              {30 * second + 10 * minute, false, 1000},
              {31 * second + 10 * minute, false, 2000},
              {32 * second + 10 * minute, false, 4000},
              {33 * second + 10 * minute, false, 8000},
              {34 * second + 10 * minute, true, 0}});
    // One millisecond short of ten minutes is not quiet enough.
    runSteps({{0, false, 1000}, {10 * minute - 1, false, 2000}, {20 * minute - 1, false, 1000}});
}

// Doubling 32000 would give 64000, so the cap of 60000 takes over from the seventh crash on.
// Raising giveUpAt to 12 leaves room for eleven delays before the twelfth crash ends the run.
TEST(RunHistory, TheDelayStopsGrowingAtItsCap) {
    CrashLimits patient = defaultCrashLimits;
    patient.giveUpAt = 12;
    std::vector<CrashStep> steps;
    const int delays[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000, 60000};
    int64_t at = 0;
    for (int delay : delays) {
        steps.push_back({at, false, delay});
        // Each crash follows 5 seconds after the previous delay would have ended. The largest gap
        // is 65 seconds, far below the quiet time, so the steps stay in one window.
        at += delay + 5 * second;
    }
    steps.push_back({at, true, 0});
    runSteps(steps, patient);
}

// Doubling 700 gives 1400, 2800 and then 5600, which must be cut to 5000 instead of passing the
// cap or stopping at 2800.
TEST(RunHistory, ACapThatIsNoPowerOfTheFirstDelayIsHeld) {
    CrashLimits odd{700, 5000, 10 * minute, 10};
    runSteps({{0, false, 700},
              {1 * second, false, 1400},
              {2 * second, false, 2800},
              {3 * second, false, 5000},
              {4 * second, false, 5000}},
             odd);
}

// A restart raises only the counter of its own cause, while lastRestart follows the latest call.
TEST(RunHistory, RestartsAreCountedByCause) {
    RunHistory history = freshRunHistory(bootTime, wallStart, pid);
    noteRestart(&history, RestartCause::requested);
    noteRestart(&history, RestartCause::crash);
    noteRestart(&history, RestartCause::requested);
    EXPECT_EQ(history.requestedRestarts, 2u);
    EXPECT_EQ(history.crashRestarts, 1u);
    EXPECT_EQ(history.lastRestart, RestartCause::requested);
    noteRestart(&history, RestartCause::crash);
    EXPECT_EQ(history.lastRestart, RestartCause::crash);
    EXPECT_EQ(history.crashRestarts, 2u);
}

// Compares field by field, so a failure names the field that differs. A field added to RunHistory
// needs a line here, or the round-trip tests will not notice that it gets lost.
void expectSameHistory(const RunHistory& actual, const RunHistory& expected) {
    EXPECT_EQ(actual.launcherPid, expected.launcherPid);
    EXPECT_EQ(actual.crashesInWindow, expected.crashesInWindow);
    EXPECT_EQ(actual.windowStartMs, expected.windowStartMs);
    EXPECT_EQ(actual.lastCrashMs, expected.lastCrashMs);
    EXPECT_EQ(actual.nextDelayMs, expected.nextDelayMs);
    EXPECT_EQ(actual.requestedRestarts, expected.requestedRestarts);
    EXPECT_EQ(actual.crashRestarts, expected.crashRestarts);
    EXPECT_EQ(actual.lastRestart, expected.lastRestart);
    EXPECT_EQ(actual.runStartMs, expected.runStartMs);
    EXPECT_EQ(actual.runStartWallSeconds, expected.runStartWallSeconds);
}

// The returned length must equal strlen of the buffer, which excludes the terminating zero and
// would expose a text cut short. The return builds a std::string, so the result outlives the local
// array.
std::string format(const RunHistory& history) {
    char text[runHistoryTextSize];
    int length = formatRunHistory(&history, text);
    EXPECT_EQ(static_cast<size_t>(length), strlen(text));
    return text;
}

TEST(RunHistory, TheTextCarriesEverythingAcrossTheNewImage) {
    RunHistory history = freshRunHistory(bootTime, wallStart, pid);
    recordCrash(&history, bootTime + 10 * second);
    noteRestart(&history, RestartCause::crash);
    recordCrash(&history, bootTime + 20 * second);
    noteRestart(&history, RestartCause::crash);
    noteRestart(&history, RestartCause::requested);
    std::string text = format(history);
    // Plain ASCII that an environment variable carries as it is.
    EXPECT_EQ(text.find_first_not_of("0123456789,"), std::string::npos) << text;
    EXPECT_LT(text.size(), 100u) << text;
    // The clock readings passed here are 30 seconds later than those in the history. Had the text
    // been refused, the fresh history made from them would differ in both start times.
    RunHistory restored = restoreRunHistory(text.c_str(), bootTime + 30 * second, wallStart + 30, pid);
    expectSameHistory(restored, history);
    // The policy goes on where the previous image left it.
    CrashDecision third = recordCrash(&restored, bootTime + 40 * second);
    // Two crashes before the hand-over and one after make three in the window, hence 4000. A lost
    // count or delay would show as 1000.
    EXPECT_FALSE(third.giveUp);
    EXPECT_EQ(third.delayMs, 4000);
}

// The times still keep their order, run start, window start, last crash, now, because the parser
// refuses a text that breaks it. The count of 1000 and the delay of 3600000 are the largest it
// accepts.
TEST(RunHistory, TheLargestValuesFitTheText) {
    RunHistory history = freshRunHistory(INT64_MAX - 10, INT64_MAX, INT32_MAX);
    history.crashesInWindow = 1000;
    history.windowStartMs = INT64_MAX - 5;
    history.lastCrashMs = INT64_MAX - 1;
    history.nextDelayMs = 60 * 60 * 1000;
    history.requestedRestarts = UINT32_MAX;
    history.crashRestarts = UINT32_MAX;
    history.lastRestart = RestartCause::crash;
    std::string text = format(history);
    EXPECT_LT(text.size(), static_cast<size_t>(runHistoryTextSize));
    // Starts with values unlike those in the text, so a field the parser failed to write would
    // show in the comparison.
    RunHistory parsed = freshRunHistory(0, 0, pid);
    ASSERT_TRUE(parseRunHistory(text.c_str(), INT64_MAX, INT32_MAX, &parsed)) << text;
    expectSameHistory(parsed, history);
    // Counts stay at their largest instead of wrapping to zero.
    noteRestart(&history, RestartCause::crash);
    EXPECT_EQ(history.crashRestarts, UINT32_MAX);
}

// Both ways of reading are checked: parseRunHistory must return false and leave its target as it
// was, and restoreRunHistory must fall back to a fresh history.
TEST(RunHistory, GarbageOrValuesOutOfRangeGiveAFreshHistory) {
    RunHistory valid = freshRunHistory(bootTime, wallStart, pid);
    recordCrash(&valid, bootTime + 10 * second);
    const std::string good = format(valid);
    const int64_t now = bootTime + minute;
    ASSERT_TRUE(restoreRunHistory(good.c_str(), now, wallStart + 60, pid).crashesInWindow == 1) << good;
    // The cases below differ from this one in one thing each.
    RunHistory handWritten{};
    // The fields are layout number, process id, crashes in the window, window start, last crash,
    // next delay, two restart counters, last cause, run start and wall start.
    ASSERT_TRUE(parseRunHistory("1,4711,0,0,0,1000,0,0,0,1,1", now, pid, &handWritten));
    EXPECT_EQ(handWritten.runStartMs, 1);

    // Each entry breaks one rule: the shape of the text, a field's range or the order of the
    // times. In the last one the window starts at 1000 but the run at 5000. The entry with an
    // embedded zero byte has 28 characters, yet through c_str() the parser sees only the ten
    // fields before it.
    const std::vector<std::string> garbage{
        "",
        ",",
        "garbage",
        "1",
        good + ",",
        good + ",1",
        "," + good,
        good + " ",
        " " + good,
        "2" + good.substr(1), // another layout
        "0" + good.substr(1),
        "1,0,0,0,1000,0,0,0,1,1",                             // the layout without the process id
        "1,4712,0,0,0,1000,0,0,0,1,1",                        // another launcher's
        "1,2147483648,0,0,0,1000,0,0,0,1,1",                  // no process id
        "1,4711,1001,1,1,1000,0,0,0,1,1",                     // more crashes than any window holds
        "1,4711,0,1,0,1000,0,0,0,1,1",                        // a window without a crash
        "1,4711,1,0,0,3600001,0,0,0,0,1",                     // a delay beyond any limit
        "1,4711,0,0,0,1000,4294967296,0,0,0,1",               // a count beyond 32 bits
        "1,4711,0,0,0,1000,0,0,3,0,1",                        // an unknown cause
        "1,4711,0,0,0,1000,0,0,0,9223372036854775808,1",      // beyond 63 bits
        "1,4711,0,0,0,1000,0,0,0,99999999999999999999999,1",  // beyond 64 bits
        "1,4711,0,0,0,1000,0,0,0,-1,1",
        "1,4711,0,0,0,1000,0,0,0,+1,1",
        "1,4711,0,0,0,1000,0,0,0,0x10,1",
        "1,4711,0,0,0,1000,0,0,0,,1",
        "1,4711,0,0,0,1000,0,0,0,1,1,",
        "1,4711,0,0,0,1000,0,0,0,1,1,1",
        "1;4711;0;0;0;1000;0;0;0;1;1",
        std::string("1,4711,0,0,0,1000,0,0,0,1\0,1", 28),
        "1,4711,0,0,0,1000,0,0,0," + std::to_string(now + 1) + ",1",          // began after now
        "1,4711,1,200000,100000,1000,0,0,0,1,1",                             // window after the last crash
        "1,4711,1,100000," + std::to_string(now + 1) + ",1000,0,0,0,1,1",    // a crash after now
        "1,4711,1,1000,2000,1000,0,0,0,5000,1",                              // a crash before the run began
    };
    for (const std::string& text : garbage) {
        SCOPED_TRACE("'" + text + "'");
        // The copy holds one recorded crash, so a parser that cleared or partly filled its target
        // before refusing would be caught.
        RunHistory untouched = valid;
        EXPECT_FALSE(parseRunHistory(text.c_str(), now, pid, &untouched));
        expectSameHistory(untouched, valid);
        RunHistory restored = restoreRunHistory(text.c_str(), now, wallStart + 60, pid);
        expectSameHistory(restored, freshRunHistory(now, wallStart + 60, pid));
    }
    // A null text counts as no history at all and gives a fresh one.
    expectSameHistory(restoreRunHistory(nullptr, now, wallStart, pid), freshRunHistory(now, wallStart, pid));
}

// Crashes at random moments: the decisions keep to the limits, a crash after
// the quiet time always begins again, and only a full window gives up.
TEST(RunHistory, RandomCrashSequencesKeepToTheLimits) {
    // The fixed seed gives the same sequences on each run, so a failure can be repeated.
    std::mt19937_64 random(20261219);
    for (int run = 0; run < 2000; ++run) {
        RunHistory history = freshRunHistory(bootTime, wallStart, pid);
        int64_t now = bootTime;
        for (int crash = 0; crash < 8; ++crash) {
            // Gaps run from 0 to 899999 ms. About two thirds fall short of the quiet time, so both
            // long windows and new ones come up.
            int64_t gap = static_cast<int64_t>(random() % (15 * minute));
            now += gap;
            // The first crash opens a window whatever its gap, since no crash precedes it.
            bool quiet = crash == 0 || gap >= 10 * minute;
            int before = history.crashesInWindow;
            CrashDecision decision = recordCrash(&history, now);
            EXPECT_EQ(history.crashesInWindow, quiet ? 1 : before + 1);
            EXPECT_EQ(history.lastCrashMs, now);
            EXPECT_LE(history.windowStartMs, now);
            EXPECT_EQ(decision.giveUp, history.crashesInWindow == 5);
            if (decision.giveUp) {
                break;
            }
            // Counts 1 to 4 give 1000, 2000, 4000 and 8000. The shift needs no cap because the
            // fifth crash has already left the loop.
            EXPECT_EQ(decision.delayMs, 1000 << (history.crashesInWindow - 1));
            // Whatever happened, the next image reads it back the same.
            char text[runHistoryTextSize];
            formatRunHistory(&history, text);
            RunHistory restored{};
            // The clock still stands at the last crash, so this also shows that a crash at the
            // very moment of reading is accepted.
            ASSERT_TRUE(parseRunHistory(text, now, pid, &restored)) << text;
            expectSameHistory(restored, history);
        }
    }
}

// A good text with one byte changed is refused or read as a history that
// keeps the invariants; it never takes anything beyond them.
TEST(RunHistory, AChangedByteNeverGivesAnImpossibleHistory) {
    RunHistory history = freshRunHistory(bootTime, wallStart, pid);
    recordCrash(&history, bootTime + 10 * second);
    recordCrash(&history, bootTime + 20 * second);
    noteRestart(&history, RestartCause::crash);
    char good[runHistoryTextSize];
    int length = formatRunHistory(&history, good);
    const int64_t now = bootTime + minute;
    for (int position = 0; position < length; ++position) {
        // Zero is left out because it would end the text early instead of changing a byte. The
        // original value comes up once at each position, so the unchanged text is read as well.
        for (int byte = 1; byte < 256; ++byte) {
            std::string text = good;
            text[static_cast<size_t>(position)] = static_cast<char>(byte);
            RunHistory parsed{};
            if (!parseRunHistory(text.c_str(), now, pid, &parsed)) {
                continue;
            }
            EXPECT_EQ(parsed.launcherPid, pid) << text;
            EXPECT_LE(parsed.runStartMs, now) << text;
            EXPECT_GE(parsed.crashesInWindow, 0) << text;
            EXPECT_LE(parsed.crashesInWindow, 1000) << text;
            // The order of the times holds only when there is a crash. Without one the window
            // times can be 0, before the run began.
            if (parsed.crashesInWindow > 0) {
                EXPECT_LE(parsed.runStartMs, parsed.windowStartMs) << text;
                EXPECT_LE(parsed.windowStartMs, parsed.lastCrashMs) << text;
                EXPECT_LE(parsed.lastCrashMs, now) << text;
            }
            EXPECT_GE(parsed.nextDelayMs, 0) << text;
            EXPECT_LE(parsed.nextDelayMs, 3600000) << text;
            EXPECT_LE(static_cast<int>(parsed.lastRestart), 2) << text;
            // Whatever was taken still gives decisions within the limits.
            CrashDecision decision = recordCrash(&parsed, now);
            // The parser accepts delays from 0 to 3600000, wider than the default limits, so
            // recordCrash itself has to bring the decision back between 1000 and 60000. A count
            // raised past the limit may give up instead.
            EXPECT_TRUE(decision.giveUp || (decision.delayMs >= 1000 && decision.delayMs <= 60000)) << text;
        }
    }
}

} // namespace
