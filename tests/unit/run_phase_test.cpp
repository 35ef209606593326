// The run's phase table, path by path: which phase a sequence of events
// leaves the run in, and what that phase means for the stop and the
// children. No child is registered, so the actions signal nothing.

#include <gtest/gtest.h>
#include <vector>

#include "run_phase.h"

namespace {

// What the run record answers after a path. The two flags are compared together with the phase, so
// a path also fails when the phase is right but the stop or children answer doesn't fit it.
struct Outcome {
    Phase phase;
    bool stopUnderWay;
    // Differs from stopUnderWay in one expected outcome only: a restart ends the children without
    // stopping the run.
    bool childrenEnding;
};

// Stays in the namespace of Outcome, where EXPECT_EQ finds it by argument-dependent lookup. A
// field added to Outcome has to be compared here too, or a difference in it passes unnoticed.
bool operator==(const Outcome& a, const Outcome& b) {
    return a.phase == b.phase && a.stopUnderWay == b.stopUnderWay && a.childrenEnding == b.childrenEnding;
}

// GoogleTest calls this for both sides of a failed comparison; without it the message would show
// raw bytes. The phase appears as its enumerator's number, and a flag is named only when it is
// true.
void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << "phase " << static_cast<int>(outcome.phase) << (outcome.stopUnderWay ? ", stop under way" : "")
         << (outcome.childrenEnding ? ", children ending" : "");
}

// The phase is the run record's: each path begins with a fresh run.
Outcome outcomeOf(const std::vector<RunEvent>& events) {
    // The events take no run as an argument, they act on one shared record. Without the reset a
    // path would begin in the phase the previous one ended in, and the result would depend on the
    // order of the rows.
    resetRunForTests();
    for (RunEvent event : events) {
        takeRunEvent(event);
    }
    // Read once, after the last event, so phases passed through on the way are not checked. With
    // no events this is the state the reset left.
    return Outcome{runPhase(), stopUnderWay(), childrenEnding()};
}

// This outcome, running and waitingAfterCrash have the same flags; the phase alone tells them
// apart, as it does stopping from forcing.
constexpr Outcome starting{Phase::starting, false, false};
constexpr Outcome running{Phase::running, false, false};
constexpr Outcome restarting{Phase::restarting, false, true};
constexpr Outcome stopping{Phase::stopping, true, true};
constexpr Outcome forcing{Phase::forcing, true, true};
constexpr Outcome waitingAfterCrash{Phase::waitingAfterCrash, false, false};

struct Path {
    const char* what;
    // Applied in order from the starting phase, so a path about a run already up has to send
    // started first.
    std::vector<RunEvent> events;
    Outcome outcome;
};

using E = RunEvent;

// The order of events decides the outcome. With started, stopAsked, interruptAsked the run goes
// through running and stopping to forcing, while interruptAsked straight after started only
// reaches stopping. Each shorter beginning of a path is a row of its own, so when a long path
// fails, the first failing beginning shows which event went wrong. A failed start also lands in
// stopping, yet crashRestart still moves it on to waitingAfterCrash.
const Path paths[] = {
    {"a run begins starting", {}, starting},
    {"the last child started", {E::started}, running},
    {"a restart asked during the start is not taken", {E::restartAsked}, starting},
    {"a request during the start stops", {E::stopAsked}, stopping},
    {"a failed start stops what did start", {E::startFailed}, stopping},
    {"a lost console during the start stops", {E::consoleLost}, stopping},
    {"a request after a failed start joins its stop", {E::startFailed, E::stopAsked}, stopping},
    {"a Ctrl-C after a failed start forces", {E::startFailed, E::interruptAsked}, forcing},
    {"a Ctrl-C during the start stops", {E::interruptAsked}, stopping},
    {"a restart request restarts", {E::started, E::restartAsked}, restarting},
    {"a second restart request changes nothing", {E::started, E::restartAsked, E::restartAsked}, restarting},
    {"a request during a restart turns it into a stop", {E::started, E::restartAsked, E::stopAsked}, stopping},
    {"a lost console during a restart stops", {E::started, E::restartAsked, E::consoleLost}, stopping},
    {"a Ctrl-C during a restart turns it into a stop", {E::started, E::restartAsked, E::interruptAsked}, stopping},
    {"a second request after a restart turned stop joins it",
     {E::started, E::restartAsked, E::stopAsked, E::stopAsked},
     stopping},
    {"a Ctrl-C after a restart turned stop forces",
     {E::started, E::restartAsked, E::stopAsked, E::interruptAsked},
     forcing},
    {"a request stops", {E::started, E::stopAsked}, stopping},
    {"a lost console stops", {E::started, E::consoleLost}, stopping},
    {"a restart asked during a stop is not taken", {E::started, E::stopAsked, E::restartAsked}, stopping},
    {"a lost console is never a second request", {E::started, E::stopAsked, E::consoleLost}, stopping},
    {"a Ctrl-C stops", {E::started, E::interruptAsked}, stopping},
    {"a second request joins the stop", {E::started, E::stopAsked, E::stopAsked}, stopping},
    {"a Ctrl-C during a stop forces", {E::started, E::stopAsked, E::interruptAsked}, forcing},
    {"a second Ctrl-C forces", {E::started, E::interruptAsked, E::interruptAsked}, forcing},
    {"a forced stop forces the stop under way", {E::started, E::stopAsked, E::forceAsked}, forcing},
    {"a forced stop alone is no stop", {E::started, E::forceAsked}, running},
    {"a request after a lost console joins its stop", {E::started, E::consoleLost, E::stopAsked}, stopping},
    {"a Ctrl-C after a lost console forces", {E::started, E::consoleLost, E::interruptAsked}, forcing},
    {"a request after a forced stop changes nothing", {E::started, E::stopAsked, E::interruptAsked, E::stopAsked},
     forcing},
    {"nothing restarts a forced stop", {E::started, E::stopAsked, E::interruptAsked, E::restartAsked}, forcing},
    {"a crash to restart waits", {E::started, E::crashRestart}, waitingAfterCrash},
    {"a crash that ends the run stops", {E::started, E::crashStop}, stopping},
    {"a crash during the start is no crash", {E::crashRestart}, starting},
    {"a crash during a stop is no crash", {E::started, E::stopAsked, E::crashStop}, stopping},
    {"a crash during a restart is no crash", {E::started, E::restartAsked, E::crashRestart}, restarting},
    {"a second crash during the delay changes nothing", {E::started, E::crashRestart, E::crashStop},
     waitingAfterCrash},
    {"the delay's end restarts", {E::started, E::crashRestart, E::delayOver}, restarting},
    {"a restart request during the delay restarts at once", {E::started, E::crashRestart, E::restartAsked},
     restarting},
    {"a request during the delay stops at once", {E::started, E::crashRestart, E::stopAsked}, stopping},
    {"a lost console during the delay stops", {E::started, E::crashRestart, E::consoleLost}, stopping},
    {"a Ctrl-C during the delay stops at once", {E::started, E::crashRestart, E::interruptAsked}, stopping},
    {"a second request after the delay was stopped joins the stop",
     {E::started, E::crashRestart, E::stopAsked, E::stopAsked},
     stopping},
    {"a Ctrl-C after the delay was stopped forces",
     {E::started, E::crashRestart, E::stopAsked, E::interruptAsked},
     forcing},
    {"a delay's end out of its phase changes nothing", {E::started, E::delayOver}, running},
    {"a failed start that counts as a crash waits", {E::startFailed, E::crashRestart}, waitingAfterCrash},
    {"a request during that delay stops", {E::startFailed, E::crashRestart, E::stopAsked}, stopping},
};

TEST(RunPhase, EachPathEndsInItsPhase) {
    for (const Path& path : paths) {
        // The rows share one assertion line, so this text is what names the failing path. It lasts
        // for one pass of the loop.
        SCOPED_TRACE(path.what);
        // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every
        // failing path.
        EXPECT_EQ(outcomeOf(path.events), path.outcome);
    }
}

} // namespace
