// The control endpoint against real sockets: an in-process endpoint on a
// temporary root, driven by a loop of the test's own, and the commands that
// reach it, run in child processes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "control_client.h"
#include "control_endpoint.h"
#include "control_protocol.h"
#include "control_status.h"
#include "console_writer.h"
#include "platform.h"
#include "temp_dir.h"

namespace {

// Each test must end on its own: a wait that never ends ends the test binary.
constexpr unsigned hangLimitSeconds = 120;
// Long enough for any machine; the client's own limit is tested with a fake
// server that never answers.
constexpr int clientAnswerMs = 10000;
// The time the endpoint gives a connected client to send its request, and a returned request to be
// answered. One expected text below spells it as "2 s", so the two change together.
constexpr int64_t silentLimitMs = 2000;
// One of the endpoint's descriptors is the listener; what remains of the limit is the number of
// clients it can hold at once.
constexpr int connectionLimit = controlDescriptorLimit - 1;
// runCommand uses this number as the group as well as the user, so a command can run with neither
// root's rights nor the owner's.
constexpr uid_t nobody = 65534;

// ---------------------------------------------------------------- a snapshot

RunSnapshot sampleSnapshot() {
    // The empty braces zero every member that is not set below. sampleText and sampleJson are this
    // snapshot written out, so a change to a value here needs the same change in both.
    RunSnapshot snapshot{};
    snapshot.launcherPid = 4242;
    snapshot.phase = RunPhase::running;
    // 3723000 ms is 3723 s: 3600 + 2 * 60 + 3, told as "1h 02m 03s" in the text and as 3723 in the
    // JSON.
    snapshot.uptimeMs = 3723000;
    snapshot.webPort = 8080;
    std::snprintf(snapshot.url, sizeof snapshot.url, "http://127.0.0.1:8080/");
    snapshot.requestedRestarts = 1;
    snapshot.crashRestarts = 2;
    snapshot.ticksKnown = true;
    snapshot.tickAverageMs = 12;
    snapshot.tickRecentMs = 15;
    // 2500 ms is told as 2 s in both forms: durations are cut to whole seconds, not rounded.
    snapshot.lastTickAgoMs = 2500;
    snapshot.childCount = 3;
    // The last two members say whether an earlier end is known and give its raw wait status. With
    // false, the text leaves the end out and the JSON has null for it.
    snapshot.children[0] = ChildSnapshot{"MySQL", ChildState::running, 4243, 3722000, false, 0};
    // A process killed by a signal has the signal's number in the low bits of its wait status, so
    // SIGKILL alone is a complete status here. 61000 ms gives "1m 01s".
    snapshot.children[1] = ChildSnapshot{"EventSystem", ChildState::running, 4250, 61000, true, SIGKILL};
    // A child that has not started has pid 0 and no uptime; the text drops both and the JSON has
    // null for them rather than 0.
    snapshot.children[2] = ChildSnapshot{"WebServer", ChildState::notStarted, 0, 0, false, 0};
    return snapshot;
}

// Compared byte for byte, spaces and last newline included, both with the formatter's buffer and
// with what a real command prints.
const char* const sampleText = "zarvo is running (pid 4242)\n"
                               "  phase:    running\n"
                               "  uptime:   1h 02m 03s\n"
                               "  web port: 8080\n"
                               "  URL:      http://127.0.0.1:8080/\n"
                               "  restarts: 1 requested, 2 after crashes\n"
                               "  ticks:    average 12 ms, recent 15 ms, last one 2s ago\n"
                               "MySQL: running, pid 4243, up 1h 02m 02s\n"
                               "EventSystem: running, pid 4250, up 1m 01s, last ended with signal SIGKILL\n"
                               "WebServer: not started\n";

// One line of JSON ended by a newline. Uptimes and the time since the last tick are in seconds
// here, while the tick averages stay in milliseconds.
const char* const sampleJson =
    "{\"running\":true,\"pid\":4242,\"phase\":\"running\",\"uptime_seconds\":3723,\"web_port\":8080,"
    "\"url\":\"http://127.0.0.1:8080/\",\"restarts\":{\"requested\":1,\"after_crashes\":2},"
    "\"ticks\":{\"average_ms\":12,\"recent_ms\":15,\"seconds_since_last\":2},\"children\":["
    "{\"name\":\"MySQL\",\"state\":\"running\",\"pid\":4243,\"uptime_seconds\":3722,\"last_end\":null},"
    "{\"name\":\"EventSystem\",\"state\":\"running\",\"pid\":4250,\"uptime_seconds\":61,"
    "\"last_end\":{\"signal\":\"SIGKILL\",\"signal_number\":9}},"
    "{\"name\":\"WebServer\",\"state\":\"not started\",\"pid\":null,\"uptime_seconds\":null,\"last_end\":null}]}\n";

// What takeSample gets through its untyped context: the snapshot to hand out and a count of how
// often it was asked for. The count lets a test prove that a refused request costs no snapshot.
struct SnapshotSourceState {
    RunSnapshot snapshot;
    int taken;
};

// The callback that the fixture gives to controlService. The context must point to a
// SnapshotSourceState, as the cast cannot check it.
void takeSample(RunSnapshot* snapshot, void* context) {
    auto* state = static_cast<SnapshotSourceState*>(context);
    *snapshot = state->snapshot;
    // Tests compare this count with the number of status requests they expect to have been served.
    ++state->taken;
}

// ---------------------------------------------------------------- raw clients

int connectRaw(const std::string& path) {
    // A blocking connect to a Unix socket returns as soon as the connection is in the listener's
    // backlog. That lets one thread connect first and run the endpoint's loop afterwards.
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // On failure nothing stays open and the caller gets -1, which tests also use to see that
        // nobody listens.
        close(descriptor);
        return -1;
    }
    // The caller owns the descriptor and closes it.
    return descriptor;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// kill the test binary, and MSG_DONTWAIT makes a full socket fail at once. The assertion needs a
// function returning void and leaves only this function: the calling test goes on.
void sendRaw(int descriptor, const std::string& bytes) {
    ASSERT_EQ(send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT),
              static_cast<ssize_t>(bytes.size()));
}

// What the descriptor holds now, and whether its end has come.
bool readNow(int descriptor, std::string* out) {
    char chunk[4096];
    // Reads until the socket is empty or ended, so that bytes sent just before a close are
    // appended before the end is reported.
    for (;;) {
        // The descriptor itself is blocking; the flag makes this one call return at once when
        // there is nothing to read.
        ssize_t count = recv(descriptor, chunk, sizeof chunk, MSG_DONTWAIT);
        if (count > 0) {
            out->append(chunk, static_cast<size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A count of 0 is the peer's orderly end, and an error such as a reset counts as an end
        // too. Only "nothing to read now" means that the connection is still open.
        return count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// The bytes that it reads on the way are thrown away, so a test that wants the answer must call
// readNow instead.
bool atEnd(int descriptor) {
    std::string ignored;
    return readNow(descriptor, &ignored);
}

std::string socketPathUnder(const std::string& root) {
    return root + "/" + controlEndpointName;
}

// A stale endpoint: a socket file whose listener has gone.
void leaveStaleSocket(const std::string& path) {
    // The steps that a killed launcher leaves behind: bind makes the file, listen makes it a real
    // endpoint, and closing the descriptor does not remove the file.
    int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // Open to all, as a socket made without care would be.
    mode_t previous = umask(0);
    int bound = bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Restored before the first assertion, since a failing assertion returns and would leave the
    // whole test binary with an open umask.
    umask(previous);
    ASSERT_EQ(bound, 0);
    ASSERT_EQ(listen(descriptor, 1), 0);
    // From here on a connect to the path is refused, although the file is still there.
    close(descriptor);
}

// lstat does not follow links, so a link whose target is missing still counts as existing.
bool exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// Returns the file type bits together with the permissions, so callers compare with S_IFSOCK |
// 0600 and not with 0600 alone. A missing path gives 0, which matches no type.
mode_t modeOf(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

// ---------------------------------------------------------------- commands in a child

struct CommandRun {
    // The command's exit status, or 128 plus the signal number when a signal ended it; -1 when the
    // pipes could not be made and nothing ran.
    int status;
    std::string output;
    std::string errors;
};

// What the server side does while a command runs: its descriptors to wait
// on, how long it may sleep, and one step after a wake.
struct ServerSide {
    // Fills in at most the given number of entries and returns how many it filled.
    std::function<int(pollfd*, int)> descriptors;
    // Passed straight to poll: -1 sleeps without a limit and 0 returns at once.
    std::function<int()> timeoutMs;
    // Runs after each return of poll, also when only the command's pipes woke it or when the time
    // ran out, so it must not block when it has nothing to do.
    std::function<void()> step;
};

// The child forks without executing anything, so the close-on-exec flags do not help and the
// descriptors have to be closed by hand. Numbers that are not open just make close fail, which
// does no harm.
void closeDescriptorsFrom(int lowest) {
    for (int descriptor = lowest; descriptor < 1024; ++descriptor) {
        close(descriptor);
    }
}

// Runs the command in a child process (as the given user, when not -1) with
// its output on pipes, while the server side is driven here until the child
// has ended.
CommandRun runCommand(const std::string& root, ControlCommand command, bool json, const ServerSide& server,
                      int answerWithinMs = clientAnswerMs, uid_t asUser = static_cast<uid_t>(-1)) {
    // Two pipes, because the tests check what goes to standard output and what goes to standard
    // error separately.
    int output[2];
    int errors[2];
    if (pipe2(output, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0) {
        return CommandRun{-1, "", "no pipe"};
    }
    // The command runs in a process of its own because it blocks while it waits for an answer, and
    // the endpoint that has to give the answer is driven by this thread.
    pid_t child = fork();
    if (child == 0) {
        // After these copies the pipes' own descriptors are closed with the rest, so only 1 and 2
        // keep the write ends open and the parent sees the end when the child exits.
        dup2(output[1], STDOUT_FILENO);
        dup2(errors[1], STDERR_FILENO);
        // Nothing of the server's may stay open in the client.
        closeDescriptorsFrom(3);
        // The group is changed first: once the user id is no longer root's, setgid would be
        // refused. If either fails, the child ends without running the command with the wrong
        // rights.
        if (asUser != static_cast<uid_t>(-1) && (setgid(asUser) != 0 || setuid(asUser) != 0)) {
            _exit(100);
        }
        // _exit, not exit: the child holds a copy of the test binary's state, and exit would run
        // its exit handlers and flush its buffered output a second time.
        _exit(runControlCommandOn(root.c_str(), command, json, STDOUT_FILENO, STDERR_FILENO, answerWithinMs));
    }
    // The parent's copies of the write ends must go, or its reads would never see the end of the
    // pipes and the loop below would not finish.
    close(output[1]);
    close(errors[1]);
    CommandRun run{-1, "", ""};
    bool outputOpen = true;
    bool errorsOpen = true;
    // The child's exit closes both pipes, so their ends are the sign that the command is done.
    // There is no time limit here; the fixture's alarm is the last resort.
    while (outputOpen || errorsOpen) {
        // Room for the two pipes and for as many server descriptors as the call below allows.
        pollfd watched[2 + controlDescriptorLimit + 4];
        int count = 0;
        if (outputOpen) {
            watched[count++] = pollfd{output[0], POLLIN, 0};
        }
        if (errorsOpen) {
            watched[count++] = pollfd{errors[0], POLLIN, 0};
        }
        // The pipes still open come first in the array, so entries below this index belong to the
        // command and the rest to the server side.
        int pipes = count;
        count += server.descriptors(watched + count, controlDescriptorLimit + 4);
        int ready = poll(watched, static_cast<nfds_t>(count), server.timeoutMs());
        // A signal that interrupts poll is no reason to stop; any other failure ends the loop, and
        // the child is still waited for below.
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (int k = 0; k < pipes; ++k) {
            // Any event counts, not just POLLIN: when the child has closed its end, poll may
            // report only a hang-up, and the read then returns 0.
            if (watched[k].revents == 0) {
                continue;
            }
            char chunk[4096];
            ssize_t got = read(watched[k].fd, chunk, sizeof chunk);
            // Told by descriptor and not by position, because errors moves to the first place once
            // output has ended.
            bool isOutput = watched[k].fd == output[0];
            if (got > 0) {
                (isOutput ? run.output : run.errors).append(chunk, static_cast<size_t>(got));
            } else {
                (isOutput ? outputOpen : errorsOpen) = false;
            }
        }
        // Called in every round, so a server whose time has run out acts on it even when none of
        // its descriptors is ready.
        server.step();
    }
    close(output[0]);
    close(errors[0]);
    int status = 0;
    // Collects the child so that no zombie remains.
    waitpid(child, &status, 0);
    // Example: an exit with 3 gives 3, and a child killed by SIGKILL, signal 9, gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// ---------------------------------------------------------------- the fixture

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The default action of SIGALRM ends the process, so a poll without a limit in any test
        // below cannot hang the run for ever.
        alarm(hangLimitSeconds);
        // The control functions take no object: the endpoint's state belongs to the process, so
        // whatever an earlier test left must be cleared first.
        controlResetForTests();
        root = dir.path().string();
        lib = root + "/lib";
        ASSERT_EQ(mkdir(lib.c_str(), 0755), 0);
        // Another user must reach the socket file's own mode.
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        path = socketPathUnder(root);
        // Both ends are non-blocking. The reading end has to be, for consoleText to stop when the
        // pipe is empty, as the writing end stays open in this same process and the pipe never
        // ends.
        ASSERT_EQ(pipe2(console, O_CLOEXEC | O_NONBLOCK), 0);
        openConsole(console[1]);
        // Each test starts with the count of snapshots at 0.
        source = SnapshotSourceState{sampleSnapshot(), 0};
    }
    void TearDown() override {
        // The endpoint and the console let go before the descriptors are closed, and the alarm is
        // cancelled last so that a hang in this method is caught as well.
        controlResetForTests();
        closeConsoleForTests();
        close(console[0]);
        close(console[1]);
        alarm(0);
    }

    // Returns what was written since the last call, because reading empties the pipe. A test that
    // looks for several messages must keep the returned text.
    std::string consoleText() {
        flushConsole();
        std::string text;
        char chunk[4096];
        ssize_t count = 0;
        // Ends on the -1 of an empty non-blocking pipe, not on an end of file.
        while ((count = read(console[0], chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<size_t>(count));
        }
        return text;
    }

    // One round of the loop: what the endpoint has, served now.
    ControlRequest serviceOnce() {
        // The endpoint learns the time only from this argument. Tests move now by hand and so
        // check limits to the millisecond without sleeping. The result is a request that the
        // caller must answer, or the action none.
        return controlService(now, takeSample, &source);
    }

    // Serves until the raw client has its whole answer (the end of the
    // connection); the requests that come meanwhile go to the handler.
    std::string serveUntilClosed(int client, const std::function<void(const ControlRequest&)>& handle = nullptr) {
        std::string answer;
        // The client is read before each wait, so an answer that has already come whole returns
        // without a poll.
        while (!readNow(client, &answer)) {
            // One entry more than the endpoint can need, for the client.
            pollfd watched[controlDescriptorLimit + 1];
            int count = controlPollDescriptors(watched, controlDescriptorLimit);
            // The client is watched too: otherwise the loop could sleep for good after the
            // endpoint has sent its answer and has nothing more to wait for.
            watched[count++] = pollfd{client, POLLIN, 0};
            poll(watched, static_cast<nfds_t>(count), -1);
            ControlRequest request = serviceOnce();
            if (request.action != ControlAction::none) {
                if (handle) {
                    handle(request);
                } else {
                    // Without a handler, every stop or restart is accepted, so that no request is
                    // left open.
                    controlAnswer(request, true, nullptr);
                }
            }
        }
        return answer;
    }

    // The endpoint as the command's server: stops and restarts go to the
    // handler, which answers them.
    ServerSide endpointSide(std::function<void(const ControlRequest&)> handle) {
        // The functions use the fixture through this and hold their own copy of the handler. The
        // result must therefore not outlive the test, nor anything that the handler captures by
        // reference.
        return ServerSide{
            [](pollfd* out, int max) { return controlPollDescriptors(out, max); },
            [this] { return controlTimeoutMs(now); },
            [this, handle] {
                // controlService answers status requests itself; only stops and restarts come back
                // and reach the handler.
                ControlRequest request = serviceOnce();
                if (request.action != ControlAction::none) {
                    handle(request);
                }
            }};
    }

    TempDir dir{"zarvo-control"};
    std::string root;
    std::string lib;
    std::string path;
    int console[2] = {-1, -1};
    SnapshotSourceState source{};
    // The tests' clock, in milliseconds. The start value is arbitrary, as only differences from it
    // matter.
    int64_t now = 1000000;
};

// ---------------------------------------------------------------- texts

TEST(ControlText, DescribesDurations) {
    struct Case {
        int64_t milliseconds;
        const char* text;
    };
    // Parts of a second are dropped, so 59999 gives "59s", and a negative time is told as "0s".
    // From one day on the seconds are left out: 90061000 ms is 1 day, 1 hour, 1 minute and 1
    // second, told as "1d 01h 01m".
    const Case cases[] = {{-5, "0s"},          {0, "0s"},           {999, "0s"},
                          {59999, "59s"},      {60000, "1m 00s"},   {3599000, "59m 59s"},
                          {3600000, "1h 00m 00s"}, {86399000, "23h 59m 59s"}, {90061000, "1d 01h 01m"}};
    for (const Case& c : cases) {
        char text[48];
        describeDuration(c.milliseconds, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.milliseconds;
    }
}

TEST(ControlText, DescribesEndsBySignalName) {
    // The status's words and the console's crash line's, from one describer.
    struct Case {
        int waitStatus;
        const char* text;
        const char* crash;
    };
    // Raw wait statuses: the exit status is in the second byte, so 3 << 8 (768) is exit status 3,
    // and the signal is in the low seven bits. The bit 0x80 marks a core dump and must not change
    // the name. Signal 40 has no name here, and the two wordings show its number differently.
    const Case cases[] = {{0, "exit status 0", "exit status 0"},
                          {3 << 8, "exit status 3", "exit status 3"},
                          {255 << 8, "exit status 255", "exit status 255"},
                          {SIGKILL, "signal SIGKILL", "killed by SIGKILL"},
                          {SIGSEGV, "signal SIGSEGV", "killed by SIGSEGV"},
                          {SIGTERM, "signal SIGTERM", "killed by SIGTERM"},
                          {SIGSEGV | 0x80, "signal SIGSEGV", "killed by SIGSEGV"},
                          {40, "signal SIG40", "killed by signal 40"}};
    for (const Case& c : cases) {
        char text[childEndTextSize];
        describeEnd(c.waitStatus, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.waitStatus;
        // The same buffer again: each call must write its text from the start. The wordings differ
        // for signals and agree for exit statuses.
        describeEnd(c.waitStatus, text, sizeof text, EndWording::crash);
        EXPECT_STREQ(text, c.crash) << c.waitStatus;
    }
}

TEST(ControlText, LinesForTheConsoleAndTheStopClient) {
    char text[128];
    // The uid and pid come from the caller as plain numbers, and the action chooses the first
    // words. A forced stop has words of its own, so the console shows which kind was asked for.
    describeOutsideRequest(ControlAction::stop, 1000, 4321, text, sizeof text);
    EXPECT_STREQ(text, "Stop requested from the command line (uid 1000, pid 4321)");
    describeOutsideRequest(ControlAction::restart, 0, 7, text, sizeof text);
    EXPECT_STREQ(text, "Restart requested from the command line (uid 0, pid 7)");
    describeOutsideRequest(ControlAction::forcedStop, 0, 8, text, sizeof text);
    EXPECT_STREQ(text, "Forced stop requested from the command line (uid 0, pid 8)");
    describeWaitingFor("MySQL", 12, text, sizeof text);
    EXPECT_STREQ(text, "waiting for MySQL (pid 12)");
    // The part after "ended:" is the status wording of describeEnd, not the crash wording.
    describeChildEnd("WebServer", 13, SIGKILL, text, sizeof text);
    EXPECT_STREQ(text, "WebServer (pid 13) ended: signal SIGKILL");
    describeChildEnd("EventSystem", 14, 0, text, sizeof text);
    EXPECT_STREQ(text, "EventSystem (pid 14) ended: exit status 0");
}

TEST(ControlText, StatusForAPersonAndForAScript) {
    RunSnapshot snapshot = sampleSnapshot();
    char bytes[8192];
    // The TextBuffer writes into the caller's array. Its length leaves out the terminating zero,
    // so the bytes up to it are exactly the text.
    TextBuffer text = textBufferOn(bytes, sizeof bytes);
    formatStatusText(snapshot, &text);
    EXPECT_EQ(std::string(bytes, text.length), sampleText);
    // A new buffer on the same array starts again at length 0, so the JSON overwrites the text
    // form.
    text = textBufferOn(bytes, sizeof bytes);
    formatStatusJson(snapshot, &text);
    EXPECT_EQ(std::string(bytes, text.length), sampleJson);
    EXPECT_FALSE(text.truncated);
}

TEST(ControlText, StatusOfAStartBeforeTheFirstTick) {
    // Everything not set below is zero, which the formatters tell as "not yet": port 0 is "not
    // chosen yet" or null, an unset URL has no line in the text and is null in the JSON, and
    // without known ticks no numbers are shown.
    RunSnapshot snapshot{};
    snapshot.launcherPid = 10;
    snapshot.phase = RunPhase::waitingAfterCrash;
    snapshot.childCount = 1;
    // A child that has ended keeps its pid in both forms but has no uptime. 1 << 8 is the wait
    // status of an exit with 1.
    snapshot.children[0] = ChildSnapshot{"MySQL", ChildState::ended, 11, 0, true, 1 << 8};
    char bytes[4096];
    TextBuffer text = textBufferOn(bytes, sizeof bytes);
    formatStatusText(snapshot, &text);
    EXPECT_EQ(std::string(bytes, text.length), "zarvo is running (pid 10)\n"
                                               "  phase:    waiting to restart after a crash\n"
                                               "  uptime:   0s\n"
                                               "  web port: not chosen yet\n"
                                               "  restarts: 0 requested, 0 after crashes\n"
                                               "  ticks:    none reported yet\n"
                                               "MySQL: ended, pid 11, last ended with exit status 1\n");
    text = textBufferOn(bytes, sizeof bytes);
    formatStatusJson(snapshot, &text);
    EXPECT_EQ(std::string(bytes, text.length),
              "{\"running\":true,\"pid\":10,\"phase\":\"waiting to restart after a crash\",\"uptime_seconds\":0,"
              "\"web_port\":null,\"url\":null,\"restarts\":{\"requested\":0,\"after_crashes\":0},\"ticks\":null,"
              "\"children\":[{\"name\":\"MySQL\",\"state\":\"ended\",\"pid\":11,\"uptime_seconds\":null,"
              "\"last_end\":{\"exit_status\":1}}]}\n");
}

TEST(ControlText, JsonStringsAreEscaped) {
    struct Case {
        const char* value;
        const char* literal;
    };
    const Case cases[] = {{"plain", "\"plain\""},          {"a\"b", "\"a\\\"b\""},   {"back\\slash", "\"back\\\\slash\""},
                          {"line\nend\t\r", "\"line\\nend\\t\\r\""}, {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
                          {"caf\xc3\xa9", "\"caf\xc3\xa9\""}, {"", "\"\""}};
    for (const Case& c : cases) {
        char bytes[128];
        TextBuffer text = textBufferOn(bytes, sizeof bytes);
        appendJsonString(&text, c.value);
        // Reads the array as a C string, so the buffer must be terminated after an append, also
        // when the value is empty.
        EXPECT_STREQ(bytes, c.literal);
    }
}

TEST(ControlText, ATextThatDoesNotFitIsCutAndSaysSo) {
    // 16 bytes hold 15 characters and the zero. The first ten digits fit; of the second ten only
    // five do, so the length stops at 15 and the flag is set.
    char bytes[16];
    TextBuffer text = textBufferOn(bytes, sizeof bytes);
    appendText(&text, "%s", "0123456789");
    EXPECT_FALSE(text.truncated);
    appendText(&text, "%s", "0123456789");
    EXPECT_TRUE(text.truncated);
    EXPECT_EQ(text.length, sizeof bytes - 1);
    // The cut text is still terminated within the array.
    EXPECT_EQ(std::strlen(bytes), sizeof bytes - 1);
}

TEST(ControlText, CommandWords) {
    struct Case {
        const char* word;
        bool known;
        ControlCommand command;
    };
    // Only the exact lower-case word counts: no prefix, no longer word and no leading dashes. For
    // an unknown word the expected command is the value set before the call, so the result
    // parameter must stay as it was.
    const Case cases[] = {{"status", true, ControlCommand::status},  {"stop", true, ControlCommand::stop},
                          {"restart", true, ControlCommand::restart}, {"Status", false, ControlCommand::status},
                          {"stat", false, ControlCommand::status},   {"stopp", false, ControlCommand::status},
                          {"", false, ControlCommand::status},       {"--stop", false, ControlCommand::status}};
    for (const Case& c : cases) {
        ControlCommand command = ControlCommand::status;
        EXPECT_EQ(controlCommandNamed(c.word, &command), c.known) << c.word;
        EXPECT_EQ(command, c.command) << c.word;
    }
}

// ---------------------------------------------------------------- the endpoint

TEST_F(ControlTest, TheEndpointIsASocketOnlyItsOwnerCanReach) {
    // A usual umask would let others read new files, so mode 0600 below must come from controlOpen
    // itself and not from a strict setting of the machine. The old value is kept to be put back.
    mode_t before = umask(022);
    ASSERT_TRUE(controlOpen(root.c_str()));
    // The umask can only be read by setting it; this call checks the current one and puts back the
    // test's original in one step.
    EXPECT_EQ(umask(before), 022) << "the umask is restored";
    struct stat status {};
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_uid, geteuid());
    // Every descriptor: close-on-exec and never waiting.
    int client = connectRaw(path);
    ASSERT_GE(client, 0);
    // Takes the waiting client, so that the descriptors checked below include a connection as well
    // as the listener.
    serviceOnce();
    pollfd descriptors[controlDescriptorLimit];
    int count = controlPollDescriptors(descriptors, controlDescriptorLimit);
    // The listener and the one client.
    ASSERT_EQ(count, 2);
    for (int k = 0; k < count; ++k) {
        EXPECT_NE(fcntl(descriptors[k].fd, F_GETFD) & FD_CLOEXEC, 0) << k;
        EXPECT_NE(fcntl(descriptors[k].fd, F_GETFL) & O_NONBLOCK, 0) << k;
    }
    close(client);
}

TEST_F(ControlTest, AtRestOnlyTheListenerIsWatchedAndNoTimerRuns) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    pollfd descriptors[controlDescriptorLimit];
    EXPECT_EQ(controlPollDescriptors(descriptors, controlDescriptorLimit), 1);
    // -1 means no limit for poll: an idle endpoint does not wake the launcher's loop.
    EXPECT_EQ(controlTimeoutMs(now), -1);
    EXPECT_EQ(serviceOnce().action, ControlAction::none);
    EXPECT_EQ(source.taken, 0);
}

TEST_F(ControlTest, StatusAnswersInBothFormsAndTakesASnapshotEachTime) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    struct Case {
        const char* request;
        const char* answer;
    };
    // A request may end with "\n", with "\r\n", or with the end of the client's sending side and
    // no line end at all.
    const Case cases[] = {{"status\n", sampleText},       {"status-json\n", sampleJson},
                          {"status\r\n", sampleText},     {"status", sampleText}};
    int taken = 0;
    for (const Case& c : cases) {
        int client = connectRaw(path);
        ASSERT_GE(client, 0);
        sendRaw(client, c.request);
        if (std::strchr(c.request, '\n') == nullptr) {
            // A request ended by the end of what the client sends.
            shutdown(client, SHUT_WR);
        }
        EXPECT_EQ(serveUntilClosed(client), c.answer) << c.request;
        // Counts up by one for each case, so an answer from an earlier snapshot would be noticed.
        EXPECT_EQ(source.taken, ++taken);
        close(client);
    }
    // No time limit is left over from the clients that have been served.
    EXPECT_EQ(controlTimeoutMs(now), -1);
}

TEST_F(ControlTest, GarbageAndHugeRequestsGetAClearErrorAndNoSnapshot) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    struct Case {
        std::string request;
        const char* answer;
    };
    // Strings with a zero byte need their length given, or the constructor would stop at the zero.
    // "status\0more" must not pass for "status". A line may have 255 bytes before its newline; 256
    // are too many, and 4096 bytes without a newline are refused without waiting for one.
    const Case cases[] = {
        {"hello\n", "error: unknown request\n"},
        {"\n", "error: unknown request\n"},
        {"STATUS\n", "error: unknown request\n"},
        {"status extra\n", "error: unknown request\n"},
        {std::string("st\0tus\n", 7), "error: unknown request\n"},
        {std::string("status\0more\n", 12), "error: unknown request\n"},
        {std::string("stop\0\n", 6), "error: unknown request\n"},
        {"\xff\xfe\x01\n", "error: unknown request\n"},
        {std::string(255, 'a') + "\n", "error: unknown request\n"},
        {std::string(256, 'a') + "\n", "error: request too long\n"},
        {std::string(4096, 'x'), "error: request too long\n"},
    };
    for (const Case& c : cases) {
        int client = connectRaw(path);
        ASSERT_GE(client, 0);
        sendRaw(client, c.request);
        EXPECT_EQ(serveUntilClosed(client), c.answer) << c.request.size();
        close(client);
    }
    EXPECT_EQ(source.taken, 0);
    pollfd descriptors[controlDescriptorLimit];
    // Just the listener is left: each refused connection has given its place back.
    EXPECT_EQ(controlPollDescriptors(descriptors, controlDescriptorLimit), 1);
}

TEST_F(ControlTest, ARequestMayComeInPieces) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    int client = connectRaw(path);
    ASSERT_GE(client, 0);
    sendRaw(client, "sta");
    serviceOnce();
    // Three bytes without a line end are neither answered nor refused; the connection stays open
    // and the bytes are kept.
    EXPECT_FALSE(atEnd(client));
    sendRaw(client, "tus-js");
    serviceOnce();
    sendRaw(client, "on\n");
    // The pieces "sta", "tus-js" and "on\n" make up "status-json\n".
    EXPECT_EQ(serveUntilClosed(client), sampleJson);
    close(client);
}

TEST_F(ControlTest, ASilentClientIsClosedAfterItsTimeAndCostsNothingElse) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    int silent = connectRaw(path);
    ASSERT_GE(silent, 0);
    serviceOnce();
    // The limit starts when the endpoint takes the connection, and as now has not moved, all of it
    // is left.
    EXPECT_EQ(controlTimeoutMs(now), silentLimitMs);
    // Others are served meanwhile.
    now += 500;
    int other = connectRaw(path);
    sendRaw(other, "status\n");
    EXPECT_EQ(serveUntilClosed(other), sampleText);
    close(other);
    // 2000 - 500 leaves 1500 ms. Serving the other client has neither restarted nor cleared the
    // silent one's limit.
    EXPECT_EQ(controlTimeoutMs(now), silentLimitMs - 500);
    // 500 + 1499 makes 1999 ms, one short of the limit, so the client must still be connected
    // after this round.
    now += silentLimitMs - 501;
    serviceOnce();
    EXPECT_FALSE(atEnd(silent));
    now += 1;
    // At exactly 2000 ms nothing is left: 0 makes poll return at once, and the next round closes
    // the client.
    EXPECT_EQ(controlTimeoutMs(now), 0);
    serviceOnce();
    std::string answer;
    // readNow gives true only at the connection's end, so the client is told the reason and then
    // closed.
    EXPECT_TRUE(readNow(silent, &answer));
    EXPECT_EQ(answer, "error: no request within 2 s\n");
    EXPECT_EQ(controlTimeoutMs(now), -1);
    close(silent);
}

TEST_F(ControlTest, MoreThanTheLimitOfConnectionsAreTurnedAway) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    std::vector<int> silent;
    // Each client is taken from the backlog before the next one connects, so the endpoint's places
    // fill one by one.
    for (int i = 0; i < connectionLimit; ++i) {
        silent.push_back(connectRaw(path));
        ASSERT_GE(silent.back(), 0);
        serviceOnce();
    }
    int extra = connectRaw(path);
    ASSERT_GE(extra, 0);
    sendRaw(extra, "status\n");
    // The extra client is told that the endpoint is busy and is then closed; its request costs no
    // snapshot, and the clients that hold the places are not disturbed.
    EXPECT_EQ(serveUntilClosed(extra), "error: busy\n");
    close(extra);
    EXPECT_EQ(source.taken, 0);
    for (int client : silent) {
        EXPECT_FALSE(atEnd(client));
    }
    // A client that leaves frees its place.
    close(silent.back());
    silent.pop_back();
    // The endpoint learns only in its next round that a client has gone, so this round has to come
    // before the next one connects.
    serviceOnce();
    int next = connectRaw(path);
    sendRaw(next, "status\n");
    EXPECT_EQ(serveUntilClosed(next), sampleText);
    close(next);
    for (int client : silent) {
        close(client);
    }
}

TEST_F(ControlTest, WithoutDescriptorsLeftAClientIsTurnedAwayRatherThanLeftWaiting) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    // The client connects and sends while descriptors are still to be had, and waits in the
    // backlog until the endpoint serves it.
    int client = connectRaw(path);
    ASSERT_GE(client, 0);
    sendRaw(client, "status\n");
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit lowered = limit;
    // Only the soft limit is lowered, so that the table fills quickly and the old limit can be set
    // again afterwards.
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filling;
    // Copies descriptor 0 until none is free; from then on an ordinary accept would fail.
    for (int descriptor = dup(0); descriptor >= 0; descriptor = dup(0)) {
        filling.push_back(descriptor);
    }
    // The endpoint has to get the client out of the backlog although no descriptor is free.
    serviceOnce();
    int listener = -1;
    {
        pollfd descriptors[controlDescriptorLimit];
        ASSERT_EQ(controlPollDescriptors(descriptors, controlDescriptorLimit), 1);
        listener = descriptors[0].fd;
    }
    pollfd waiting{listener, POLLIN, 0};
    // A connection left in the backlog keeps the listener readable, so the launcher's loop would
    // wake again and again without getting anywhere. A poll with no wait shows whether one is
    // left.
    int stillWaiting = poll(&waiting, 1, 0);
    for (int descriptor : filling) {
        close(descriptor);
    }
    // The copies are closed and the limit is put back before the expectations, so that reporting a
    // failure has descriptors to work with.
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ(stillWaiting, 0) << "nothing is left in the backlog to wake the loop";
    std::string answer;
    EXPECT_TRUE(readNow(client, &answer));
    EXPECT_EQ(answer, "error: busy\n");
    EXPECT_EQ(source.taken, 0);
    close(client);
    // The reserve is back: the next client is served.
    client = connectRaw(path);
    sendRaw(client, "status\n");
    EXPECT_EQ(serveUntilClosed(client), sampleText);
    close(client);
}

TEST_F(ControlTest, AStopIsReturnedAndItsClientFollowsTheProgress) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    int client = connectRaw(path);
    sendRaw(client, "stop\n");
    ControlRequest request{};
    // Taking the connection and reading its request may need more than one round, so the loop runs
    // until the request comes back.
    for (int round = 0; round < 100 && request.action == ControlAction::none; ++round) {
        pollfd watched[controlDescriptorLimit];
        int count = controlPollDescriptors(watched, controlDescriptorLimit);
        poll(watched, static_cast<nfds_t>(count), -1);
        request = serviceOnce();
    }
    ASSERT_EQ(request.action, ControlAction::stop);
    // The client is this same process, so the credentials of the connection must be the test's
    // own.
    EXPECT_EQ(request.uid, getuid());
    EXPECT_EQ(request.pid, getpid());
    // An accepted stop sends "stopping" and keeps the connection open: the client now follows the
    // progress.
    controlAnswer(request, true, nullptr);
    // A second stop while the first waits is a request of its own.
    int second = connectRaw(path);
    sendRaw(second, "stop\n");
    ControlRequest again{};
    while (again.action == ControlAction::none) {
        pollfd watched[controlDescriptorLimit];
        int count = controlPollDescriptors(watched, controlDescriptorLimit);
        poll(watched, static_cast<nfds_t>(count), -1);
        again = serviceOnce();
    }
    EXPECT_EQ(again.action, ControlAction::stop);
    // The serial tells the two waiting requests apart, so an answer reaches the client that asked.
    EXPECT_NE(again.serial, request.serial);
    controlAnswer(again, true, nullptr);
    // Following clients need no timer.
    EXPECT_EQ(controlTimeoutMs(now), -1);
    // Each line goes to every follower; the newline is added by the endpoint.
    controlProgress("waiting for MySQL (pid 12)");
    controlProgress("MySQL (pid 12) ended: exit status 0");
    std::string first;
    std::string other;
    // False here means that the connection is still open, while the text so far has been
    // collected.
    EXPECT_FALSE(readNow(client, &first));
    EXPECT_FALSE(readNow(second, &other));
    EXPECT_EQ(first, "stopping\nwaiting for MySQL (pid 12)\nMySQL (pid 12) ended: exit status 0\n");
    // The second client was accepted before the first progress line, so it has missed nothing.
    EXPECT_EQ(other, first);
    // The end of the run closes the endpoint; the followers' connections end
    // with the process.
    controlCloseEndpoint();
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(atEnd(client));
    // Plays the end of the process: all connections are closed, and that is what tells a follower
    // that the run is over.
    controlResetForTests();
    EXPECT_TRUE(atEnd(client));
    EXPECT_EQ(source.taken, 0);
    close(client);
    close(second);
}

TEST_F(ControlTest, AFollowerThatLeavesFreesItsPlace) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    int client = connectRaw(path);
    sendRaw(client, "stop\n");
    ControlRequest request = serviceOnce();
    ASSERT_EQ(request.action, ControlAction::stop);
    controlAnswer(request, true, nullptr);
    pollfd descriptors[controlDescriptorLimit];
    // The listener and the follower, which stays watched although nothing more is expected from
    // it, so that its leaving is noticed.
    EXPECT_EQ(controlPollDescriptors(descriptors, controlDescriptorLimit), 2);
    close(client);
    serviceOnce();
    EXPECT_EQ(controlPollDescriptors(descriptors, controlDescriptorLimit), 1);
    // Progress with no follower left must pass without an error or a signal.
    controlProgress("nobody hears this");
}

TEST_F(ControlTest, AnswersToRestartAndRefusals) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    struct Case {
        const char* request;
        ControlAction action;
        bool accepted;
        const char* answer;
    };
    // A refusal sends "error: " and the given reason. An accepted restart ends the connection
    // after one line, unlike an accepted stop, which is why serveUntilClosed can be used for these
    // three cases.
    const Case cases[] = {{"restart\n", ControlAction::restart, true, "restarting\n"},
                          {"restart\n", ControlAction::restart, false, "error: zarvo is stopping\n"},
                          {"stop\n", ControlAction::stop, false, "error: zarvo is stopping\n"}};
    for (const Case& c : cases) {
        int client = connectRaw(path);
        sendRaw(client, c.request);
        ControlAction seen = ControlAction::none;
        std::string answer = serveUntilClosed(client, [&](const ControlRequest& request) {
            seen = request.action;
            // The reason is passed in the accepted case as well, and must not show up in that
            // answer.
            controlAnswer(request, c.accepted, "zarvo is stopping");
        });
        EXPECT_EQ(seen, c.action) << c.request;
        EXPECT_EQ(answer, c.answer) << c.request;
        close(client);
    }
}

TEST_F(ControlTest, ARequestTheLoopNeverAnswersIsClosedAfterItsTime) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    int client = connectRaw(path);
    sendRaw(client, "restart\n");
    // The request is taken and on purpose not answered with controlAnswer.
    ASSERT_EQ(serviceOnce().action, ControlAction::restart);
    // A request handed to the loop keeps a time limit, so a client is not left waiting when the
    // loop fails to answer.
    EXPECT_EQ(controlTimeoutMs(now), silentLimitMs);
    now += silentLimitMs;
    serviceOnce();
    std::string answer;
    EXPECT_TRUE(readNow(client, &answer));
    // The wording differs from that for a silent client: here the client did its part.
    EXPECT_EQ(answer, "error: no answer from zarvo\n");
    close(client);
}

TEST_F(ControlTest, ManyRequestsAtOnceAreReturnedOneByOne) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    int clients[3];
    const char* requests[3] = {"stop\n", "restart\n", "status\n"};
    for (int i = 0; i < 3; ++i) {
        clients[i] = connectRaw(path);
        sendRaw(clients[i], requests[i]);
    }
    int stops = 0;
    int restarts = 0;
    std::string status;
    // controlService returns at most one request a call, while status is answered inside it. The
    // loop runs until the status client has its whole answer.
    while (!readNow(clients[2], &status)) {
        pollfd watched[controlDescriptorLimit];
        int count = controlPollDescriptors(watched, controlDescriptorLimit);
        poll(watched, static_cast<nfds_t>(count), -1);
        ControlRequest request = serviceOnce();
        // The comparison adds 1 when it holds and 0 otherwise.
        stops += request.action == ControlAction::stop;
        restarts += request.action == ControlAction::restart;
        if (request.action != ControlAction::none) {
            controlAnswer(request, true, nullptr);
        }
    }
    // The status client may be done before both other requests have been returned; what is still
    // held is fetched here.
    while (stops + restarts < 2) {
        ControlRequest request = serviceOnce();
        stops += request.action == ControlAction::stop;
        restarts += request.action == ControlAction::restart;
        // Nothing more to return: leave the loop and let the counts below fail, rather than turn
        // for ever.
        if (request.action == ControlAction::none) {
            break;
        }
        controlAnswer(request, true, nullptr);
    }
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(status, sampleText);
    for (int client : clients) {
        close(client);
    }
}

TEST_F(ControlTest, AStaleSocketIsReplaced) {
    leaveStaleSocket(path);
    // Checks the starting point: a socket that is open to all, so that the mode 0600 found later
    // must belong to a new file.
    ASSERT_EQ(modeOf(path), S_IFSOCK | 0777);
    ASSERT_EQ(connectRaw(path), -1) << "nobody listens on a stale socket";
    ASSERT_TRUE(controlOpen(root.c_str()));
    EXPECT_EQ(modeOf(path), S_IFSOCK | 0600);
    int client = connectRaw(path);
    ASSERT_GE(client, 0);
    sendRaw(client, "status\n");
    EXPECT_EQ(serveUntilClosed(client), sampleText);
    close(client);
    // The launcher's next image finds its own endpoint stale in the same way.
    controlResetForTests();
    // controlResetForTests leaves the socket file where it is, so this second open finds a stale
    // socket again and has to replace it.
    ASSERT_TRUE(controlOpen(root.c_str()));
    client = connectRaw(path);
    ASSERT_GE(client, 0);
    close(client);
}

TEST_F(ControlTest, AnythingButASocketAtThePathIsLeftAloneAndNeverFollowed) {
    std::string target = root + "/target";
    // Each case puts something at the path, has the endpoint refuse it, and then checks that it is
    // unchanged.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"a link to nothing", [&] { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); },
         [&] {
             char link[256] = {};
             // readlink adds no terminating zero; the zeroed array, read one byte short of its
             // size, supplies it.
             EXPECT_GT(readlink(path.c_str(), link, sizeof link - 1), 0);
             EXPECT_EQ(std::string(link), target);
             struct stat status {};
             EXPECT_NE(lstat(target.c_str(), &status), 0) << "nothing is made through the link";
         }},
        {"a link to a stale socket",
         [&] {
             leaveStaleSocket(target);
             ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
         },
         [&] {
             struct stat status {};
             EXPECT_EQ(lstat(path.c_str(), &status), 0);
             EXPECT_TRUE(S_ISLNK(status.st_mode));
             EXPECT_EQ(lstat(target.c_str(), &status), 0);
             EXPECT_TRUE(S_ISSOCK(status.st_mode)) << "the socket behind the link stays";
         }},
        {"a file",
         [&] {
             int file = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
             ASSERT_EQ(write(file, "keep", 4), 4);
             close(file);
         },
         [&] {
             struct stat status {};
             EXPECT_EQ(lstat(path.c_str(), &status), 0);
             EXPECT_TRUE(S_ISREG(status.st_mode));
             // Four bytes are the whole of "keep": the file was neither cut nor written to.
             EXPECT_EQ(status.st_size, 4);
         }},
        {"a directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
         [&] {
             struct stat status {};
             EXPECT_EQ(lstat(path.c_str(), &status), 0);
             EXPECT_TRUE(S_ISDIR(status.st_mode));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        // Said even on a plain run, which would otherwise run without its
        // endpoint and without a word.
        controlReportOpenFailures(false);
        EXPECT_FALSE(controlOpen(root.c_str()));
        // The message is searched for and not compared as a whole, as the console may hold other
        // text around it.
        EXPECT_NE(consoleText().find("The control endpoint is not available: " + path +
                                     " is not a socket; it is left as it is\n"),
                  std::string::npos);
        c.check();
        pollfd descriptors[controlDescriptorLimit];
        // After a refusal there is no listener, so the launcher's loop has nothing of the
        // endpoint's to watch.
        EXPECT_EQ(controlPollDescriptors(descriptors, controlDescriptorLimit), 0);
        // remove_all takes away a link and not what it points to, so the target needs a call of
        // its own. A path that does not exist is no error.
        std::filesystem::remove_all(path);
        std::filesystem::remove_all(target);
    }
}

TEST_F(ControlTest, ARootTooLongForASocketIsReported) {
    // The address of a Unix socket has a fixed array for its path, 108 bytes on Linux, which 120
    // characters alone exceed.
    std::string longRoot = root + "/" + std::string(120, 'r');
    EXPECT_FALSE(controlOpen(longRoot.c_str()));
    EXPECT_NE(consoleText().find("The control endpoint is not available: the installation's path is too long"),
              std::string::npos);
    // The longest root that fits: 89 bytes.
    sockaddr_un address;
    // The address is only built and not used, so the root named here need not exist.
    EXPECT_TRUE(controlEndpointAddress(std::string(89, 'r').c_str(), &address));
    EXPECT_FALSE(controlEndpointAddress(std::string(94, 'r').c_str(), &address));
}

TEST_F(ControlTest, AnotherUserIsRefusedByTheModeAndByTheCredentials) {
    // Only root may change to another user in the child, so without it this test has nothing to
    // check.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    ASSERT_TRUE(controlOpen(root.c_str()));
    int handled = 0;
    ServerSide server = endpointSide([&](const ControlRequest&) { ++handled; });
    // The socket's mode keeps the other user from connecting at all.
    CommandRun byMode = runCommand(root, ControlCommand::status, false, server, clientAnswerMs, nobody);
    EXPECT_EQ(byMode.status, controlNotAllowed);
    EXPECT_EQ(byMode.errors, "error: permission denied: zarvo runs as another user\n");
    EXPECT_EQ(byMode.output, "");
    // With the mode opened, the peer's credentials still refuse.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    // Once the file's mode lets the user connect, the endpoint itself must refuse each command,
    // status included. Its shorter message tells the two refusals apart.
    const ControlCommand commands[] = {ControlCommand::status, ControlCommand::stop, ControlCommand::restart};
    for (ControlCommand command : commands) {
        CommandRun byCredentials = runCommand(root, command, false, server, clientAnswerMs, nobody);
        EXPECT_EQ(byCredentials.status, controlNotAllowed);
        EXPECT_EQ(byCredentials.errors, "error: permission denied\n");
        EXPECT_EQ(byCredentials.output, "");
    }
    // No request has reached the loop and no snapshot was taken, so the user is refused before the
    // request has any effect.
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(source.taken, 0);
    EXPECT_EQ(controlTimeoutMs(now), -1);
}

// ---------------------------------------------------------------- the commands

TEST_F(ControlTest, CommandsWhenNothingRuns) {
    struct Case {
        ControlCommand command;
        bool json;
        const char* output;
        const char* errors;
    };
    // For status, "not running" is the answer asked for and goes to standard output, in JSON when
    // that was chosen. For stop and restart it is an error and goes to standard error.
    const Case cases[] = {{ControlCommand::status, false, "zarvo is not running\n", ""},
                          {ControlCommand::status, true, "{\"running\":false}\n", ""},
                          {ControlCommand::stop, false, "", "zarvo is not running\n"},
                          {ControlCommand::restart, false, "", "zarvo is not running\n"}};
    // A server side that does nothing: no descriptors, no time limit, no step. runCommand then
    // only reads the command's pipes.
    ServerSide none{[](pollfd*, int) { return 0; }, [] { return -1; }, [] {}};
    // No socket file, then one that a killed launcher left.
    for (int stale = 0; stale < 2; ++stale) {
        if (stale == 1) {
            leaveStaleSocket(path);
        }
        for (const Case& c : cases) {
            CommandRun run = runCommand(root, c.command, c.json, none);
            // All commands give the same exit status here, whether the file is missing or stale.
            EXPECT_EQ(run.status, controlNotRunning);
            EXPECT_EQ(run.output, c.output);
            EXPECT_EQ(run.errors, c.errors);
        }
    }
}

TEST_F(ControlTest, StatusCommandsPrintTheAnswer) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    // A handler has to be given, but status requests are answered inside controlService and do not
    // reach it.
    ServerSide server = endpointSide([](const ControlRequest& request) { controlAnswer(request, true, nullptr); });
    CommandRun text = runCommand(root, ControlCommand::status, false, server);
    EXPECT_EQ(text.status, controlDone);
    EXPECT_EQ(text.output, sampleText);
    EXPECT_EQ(text.errors, "");
    CommandRun json = runCommand(root, ControlCommand::status, true, server);
    EXPECT_EQ(json.status, controlDone);
    EXPECT_EQ(json.output, sampleJson);
}

// A launcher of its own process: it serves its endpoint, answers a stop with
// progress lines (saying that the stop is forced, when asked so) and ends,
// closing its endpoint first or leaving everything to the end of the process.
// Its pid comes back; it is ready when it returns.
pid_t startLauncherProcess(const std::string& root, bool closesEndpoint, bool forces = false) {
    // The child says through this pipe that its endpoint is open, so the caller needs no sleep and
    // no retries before it connects.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    pid_t launcher = fork();
    if (launcher == 0) {
        // Never left behind: a launcher that gets no stop ends on its own.
        alarm(hangLimitSeconds);
        close(ready[0]);
        // Exits without writing the byte: the parent then reads the end of the pipe and returns
        // -1.
        if (!controlOpen(root.c_str())) {
            _exit(1);
        }
        ssize_t told = write(ready[1], "r", 1);
        (void)told;
        for (;;) {
            pollfd watched[controlDescriptorLimit];
            int count = controlPollDescriptors(watched, controlDescriptorLimit);
            poll(watched, static_cast<nfds_t>(count), -1);
            // The time stays at 0, so no limit runs out in this launcher, and there is no source
            // of snapshots, as it is only meant to be stopped.
            ControlRequest request = controlService(0, nullptr, nullptr);
            if (request.action == ControlAction::stop || request.action == ControlAction::forcedStop) {
                controlAnswer(request, true, nullptr);
                controlProgress("waiting for MySQL (pid 12)");
                if (forces) {
                    // The line comes in the middle of the progress, so the client has to remember
                    // it until the end.
                    controlProgress(progressForced);
                }
                controlProgress("MySQL (pid 12) ended: exit status 0");
                if (closesEndpoint) {
                    // With this call the socket file is removed before the end; without it the
                    // file stays behind as a stale one.
                    controlCloseEndpoint();
                }
                // The end of the process closes the follower's connection, and it is this that the
                // stop command waits for.
                _exit(0);
            }
        }
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read below
    // return 0 instead of waiting for ever.
    close(ready[1]);
    char byte = 0;
    bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return started ? launcher : -1;
}

TEST_F(ControlTest, StopCommandFollowsTheStopUntilTheLauncherHasEnded) {
    struct Case {
        bool closesEndpoint;
        bool processHandles;
    };
    // Both ways for the launcher to leave its endpoint, each with both ways for the client to
    // watch the process: the result must be the same in all four.
    const Case cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
    ServerSide none{[](pollfd*, int) { return 0; }, [] { return -1; }, [] {}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "closes its endpoint " << c.closesEndpoint << ", process handles "
                                        << c.processHandles);
        pid_t launcher = startLauncherProcess(root, c.closesEndpoint);
        ASSERT_GT(launcher, 0);
        // The setting belongs to this process and the command inherits it through fork, so it must
        // be made before runCommand. It is put back straight after, before an assertion can leave
        // the test.
        useProcessHandlesForTests(c.processHandles);
        CommandRun run = runCommand(root, ControlCommand::stop, false, none);
        useProcessHandlesForTests(true);
        int status = -1;
        // The launcher is a child of this process and is collected only here. While the command
        // ran, it was a zombie after its end, and the command had to take it for ended all the
        // same.
        EXPECT_EQ(waitpid(launcher, &status, 0), launcher);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(run.status, controlDone) << run.errors;
        // The endpoint's "stopping" is shown as "Stopping...", the progress lines are passed on as
        // they are, and the last line is the client's own.
        EXPECT_EQ(run.output,
                  "Stopping...\nwaiting for MySQL (pid 12)\nMySQL (pid 12) ended: exit status 0\nzarvo has ended\n");
        EXPECT_EQ(run.errors, "");
        EXPECT_EQ(exists(path), c.closesEndpoint ? false : true);
        // Makes the path free for the next case; when the launcher has removed the file itself,
        // the call just fails.
        unlink(path.c_str());
    }
}

TEST_F(ControlTest, AForcedStopSaysSoAndEndsWithAStatusOfItsOwn) {
    struct Case {
        ControlCommand command;
        bool forces; // the launcher forces the stop (asked so, or by its own Ctrl-C)
    };
    // The launcher forces the stop in both cases. A plain stop must also end with controlForced,
    // because the line in the progress decides and not the command that was given.
    const Case cases[] = {{ControlCommand::forcedStop, true}, {ControlCommand::stop, true}};
    ServerSide none{[](pollfd*, int) { return 0; }, [] { return -1; }, [] {}};
    for (const Case& c : cases) {
        pid_t launcher = startLauncherProcess(root, true, c.forces);
        ASSERT_GT(launcher, 0);
        CommandRun run = runCommand(root, c.command, false, none);
        int status = -1;
        EXPECT_EQ(waitpid(launcher, &status, 0), launcher);
        EXPECT_EQ(run.status, controlForced) << run.errors;
        EXPECT_EQ(run.output, std::string("Stopping...\nwaiting for MySQL (pid 12)\n") + progressForced +
                                  "\nMySQL (pid 12) ended: exit status 0\nzarvo has ended; the stop was forced\n");
        EXPECT_EQ(run.errors, "");
    }
}

TEST_F(ControlTest, AForcedStopIsARequestOfItsOwn) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    ControlRequest asked{};
    int client = connectRaw(path);
    // The word that travels over the socket for a forced stop.
    sendRaw(client, "stop-force\n");
    std::string answer;
    while (asked.action == ControlAction::none) {
        pollfd watched[controlDescriptorLimit];
        int count = controlPollDescriptors(watched, controlDescriptorLimit);
        poll(watched, static_cast<nfds_t>(count), -1);
        asked = serviceOnce();
    }
    EXPECT_EQ(asked.action, ControlAction::forcedStop);
    controlAnswer(asked, true, nullptr);
    controlProgress(progressForced);
    EXPECT_FALSE(readNow(client, &answer));
    EXPECT_EQ(answer, std::string("stopping\n") + progressForced + "\n");
    // A stop that joins later is told alone.
    int late = connectRaw(path);
    sendRaw(late, "stop\n");
    ControlRequest joined{};
    while (joined.action == ControlAction::none) {
        pollfd watched[controlDescriptorLimit];
        int count = controlPollDescriptors(watched, controlDescriptorLimit);
        poll(watched, static_cast<nfds_t>(count), -1);
        joined = serviceOnce();
    }
    controlAnswer(joined, true, nullptr);
    // controlProgress speaks to all followers, controlProgressTo only to the client of the given
    // request. The first client has had this line and must not get it twice.
    controlProgressTo(joined, progressForced);
    std::string lateAnswer;
    // Emptied so that what is read below is only what came after the second stop joined.
    answer.clear();
    EXPECT_FALSE(readNow(late, &lateAnswer));
    EXPECT_FALSE(readNow(client, &answer));
    EXPECT_EQ(lateAnswer, std::string("stopping\n") + progressForced + "\n");
    EXPECT_EQ(answer, "");
    close(late);
    close(client);
}

TEST_F(ControlTest, StopIsAskedWithWhoAsked) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    ControlRequest asked{};
    // The request is kept for the checks below, which run after the command has ended.
    ServerSide server = endpointSide([&](const ControlRequest& request) {
        asked = request;
        controlAnswer(request, true, nullptr);
        // The connection ends but this process, the launcher here, goes on.
        controlResetForTests();
    });
    // The client sees its connection end, but the process that it was connected to is this test,
    // which lives on. After 300 ms it gives up and says so.
    CommandRun run = runCommand(root, ControlCommand::stop, false, server, 300);
    EXPECT_EQ(asked.action, ControlAction::stop);
    EXPECT_EQ(asked.uid, geteuid());
    EXPECT_GT(asked.pid, 0);
    // The pid is that of the forked command, taken from the connection.
    EXPECT_NE(asked.pid, getpid()) << "the command's own process";
    EXPECT_EQ(run.status, controlFailed);
    EXPECT_EQ(run.errors, "zarvo closed the connection but still runs\n");
}

TEST_F(ControlTest, RestartCommandIsDoneWhenAccepted) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    struct Case {
        bool accepted;
        int status;
        const char* output;
        const char* errors;
    };
    // A restart is done for the client as soon as it is accepted: it does not wait for the new
    // launcher. A refusal's reason goes to standard error and leaves the output empty.
    const Case cases[] = {{true, controlDone, "Restarting...\n", ""},
                          {false, controlFailed, "", "error: zarvo is stopping\n"}};
    for (const Case& c : cases) {
        int asked = 0;
        ServerSide server = endpointSide([&](const ControlRequest& request) {
            // Counts requests so that a command which asks twice would be noticed.
            asked += request.action == ControlAction::restart;
            controlAnswer(request, c.accepted, "zarvo is stopping");
        });
        CommandRun run = runCommand(root, ControlCommand::restart, false, server);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.errors, c.errors);
    }
}

TEST_F(ControlTest, BusyIsAFailure) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    std::vector<int> silent;
    // The silent clients take up every place, each one taken from the backlog before the next
    // connects.
    for (int i = 0; i < connectionLimit; ++i) {
        silent.push_back(connectRaw(path));
        serviceOnce();
    }
    ServerSide server = endpointSide([](const ControlRequest&) {});
    // A status that learns nothing cannot tell whether the launcher runs.
    CommandRun run = runCommand(root, ControlCommand::status, false, server);
    EXPECT_EQ(run.status, controlUnknown);
    EXPECT_EQ(run.errors, "error: busy\n");
    run = runCommand(root, ControlCommand::restart, false, server);
    // For a restart the same answer is a plain failure, as nothing was done.
    EXPECT_EQ(run.status, controlFailed);
    EXPECT_EQ(run.errors, "error: busy\n");
    for (int client : silent) {
        close(client);
    }
}

// ---------------------------------------------------------------- against a fake launcher

// A listening socket at the endpoint that the test answers by hand.
class FakeLauncher {
public:
    // The path must be free, as bind does not replace a file. The listener is non-blocking so that
    // acceptAll can stop when no connection is waiting, and the backlog can be made small for
    // tests that fill it.
    explicit FakeLauncher(const std::string& path, int backlog = 16) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, backlog);
    }
    // The connections stay open until here, then they and the listener are closed. The socket file
    // is not removed, so it is stale from now on.
    ~FakeLauncher() {
        for (int connection : connections_) {
            close(connection);
        }
        close(listener_);
    }
    // Takes every waiting connection; their first bytes go to the handler.
    void acceptAll(const std::function<void(int)>& handle) {
        int connection = -1;
        // Ends with the error that a non-blocking accept gives when the queue is empty. On Linux
        // the accepted connections do not take over the listener's non-blocking mode, so a handler
        // may wait on them.
        while ((connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
            connections_.push_back(connection);
            // The handler gets the descriptor and does its own reading. It must not close it,
            // since the destructor will; to end a connection early it uses shutdown.
            handle(connection);
        }
    }
    int listener() const { return listener_; }

private:
    int listener_;
    std::vector<int> connections_;
};

TEST_F(ControlTest, ALauncherThatDoesNotAnswerIsAFailure) {
    FakeLauncher fake(path);
    // It never takes the connection: the kernel holds it in the backlog.
    ServerSide never{[](pollfd*, int) { return 0; }, [] { return -1; }, [] {}};
    const ControlCommand commands[] = {ControlCommand::status, ControlCommand::stop, ControlCommand::restart};
    for (ControlCommand command : commands) {
        // The client's limit is cut to 200 ms, and the message names that same limit.
        CommandRun run = runCommand(root, command, false, never, 200);
        // A status that gets no answer cannot say whether the launcher runs, so its result is
        // "unknown"; for the other two commands the request has simply failed.
        EXPECT_EQ(run.status, command == ControlCommand::status ? controlUnknown : controlFailed);
        EXPECT_EQ(run.errors, "zarvo does not answer (no reply within 200 ms)\n");
    }
}

TEST_F(ControlTest, AConnectionClosedWithoutAnAnswerIsAFailure) {
    FakeLauncher fake(path);
    // Takes each connection and shuts it down at once in both directions. The client sees the end
    // although the fake launcher still holds the descriptor.
    ServerSide server{[&](pollfd* out, int) {
                          out[0] = pollfd{fake.listener(), POLLIN, 0};
                          return 1;
                      },
                      [] { return -1; },
                      [&] { fake.acceptAll([](int connection) { shutdown(connection, SHUT_RDWR); }); }};
    const ControlCommand commands[] = {ControlCommand::status, ControlCommand::stop, ControlCommand::restart};
    for (ControlCommand command : commands) {
        CommandRun run = runCommand(root, command, false, server);
        EXPECT_EQ(run.status, command == ControlCommand::status ? controlUnknown : controlFailed);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.errors, "zarvo closed the connection without an answer\n");
    }
}

TEST_F(ControlTest, ALauncherWhoseBacklogIsFullIsAFailureToo) {
    FakeLauncher fake(path, 1);
    std::vector<int> waiting;
    // Connects until the backlog takes no more. The sockets are non-blocking because connect would
    // otherwise wait for room instead of failing with EAGAIN.
    for (;;) {
        int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            close(client);
            break;
        }
        waiting.push_back(client);
        // Stops the loop should the backlog take far more than was asked for.
        ASSERT_LT(waiting.size(), 100u);
    }
    ServerSide never{[](pollfd*, int) { return 0; }, [] { return -1; }, [] {}};
    // Here the client cannot even connect, so its limit has to cover the connecting as well as the
    // wait for an answer.
    CommandRun run = runCommand(root, ControlCommand::status, false, never, 200);
    EXPECT_EQ(run.status, controlUnknown);
    EXPECT_EQ(run.errors, "zarvo does not answer (no reply within 200 ms)\n");
    for (int client : waiting) {
        close(client);
    }
}

TEST_F(ControlTest, AStalledConsoleNeverDelaysAnAnswer) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    // Nobody reads the console: its pipe fills and the rest waits.
    std::string flood(1 << 20, 'x');
    writeConsole(flood.data(), flood.size());
    flushConsole();
    // A descriptor to watch for means that the writer still has output to get rid of; without it
    // the test would prove nothing.
    ASSERT_GE(consolePollDescriptor(), 0) << "output waits for the console";
    ServerSide server = endpointSide([](const ControlRequest& request) { controlAnswer(request, true, nullptr); });
    CommandRun run = runCommand(root, ControlCommand::status, false, server);
    EXPECT_EQ(run.status, controlDone);
    EXPECT_EQ(run.output, sampleText);
    // A refusal to open, reported on the stalled console, does not wait either.
    controlResetForTests();
    unlink(path.c_str());
    // A link at the path makes controlOpen refuse and report it. If that report waited for the
    // full pipe, the alarm would end the test.
    ASSERT_EQ(symlink("elsewhere", path.c_str()), 0);
    EXPECT_FALSE(controlOpen(root.c_str()));
}

TEST_F(ControlTest, AStopWhoseLauncherStillRunsIsAFailure) {
    FakeLauncher fake(path);
    // It answers the stop and closes that connection, but goes on answering.
    ServerSide server{[&](pollfd* out, int) {
                          out[0] = pollfd{fake.listener(), POLLIN, 0};
                          return 1;
                      },
                      [] { return -1; },
                      [&] {
                          fake.acceptAll([](int connection) {
                              char request[64] = {};
                              pollfd readable{connection, POLLIN, 0};
                              // Waits for the request before reading, since the connection may be
                              // taken before the client has sent anything.
                              poll(&readable, 1, -1);
                              ssize_t got = recv(connection, request, sizeof request - 1, 0);
                              std::string line(request, got > 0 ? static_cast<size_t>(got) : 0);
                              // Anything other than a stop gets a status, so a client that asks
                              // again after its connection has ended finds a launcher that still
                              // answers.
                              const char* answer = line == "stop\n" ? "stopping\n" : sampleText;
                              send(connection, answer, std::strlen(answer), MSG_NOSIGNAL);
                              shutdown(connection, SHUT_RDWR);
                          });
                      }};
    // With process handles and without, the client must notice that the launcher lives on: the
    // fake one is this test process itself.
    for (bool processHandles : {true, false}) {
        useProcessHandlesForTests(processHandles);
        CommandRun run = runCommand(root, ControlCommand::stop, false, server, 300);
        useProcessHandlesForTests(true);
        EXPECT_EQ(run.status, controlFailed);
        EXPECT_EQ(run.output, "Stopping...\n");
        EXPECT_EQ(run.errors, "zarvo closed the connection but still runs\n");
    }
}

// A check that says that the installation is held, and by pid 777. The number is only reported in
// the client's messages.
bool heldBy777(const char*, pid_t* holder) {
    *holder = 777;
    return true;
}

// Nobody holds the installation; the holder is left unset.
bool heldByNobody(const char*, pid_t*) {
    return false;
}

TEST_F(ControlTest, ALauncherThatHoldsTheInstallationButNeverServesItsEndpointIsUnknown) {
    struct Case {
        LauncherHolderCheck check;
        ControlCommand command;
        bool json;
        int status;
        const char* output;
        const char* errors;
    };
    // With a holder and no endpoint, the client tries for its whole limit and then names the pid.
    // With no holder, a stale socket simply means that nothing runs. Status tells what it found on
    // standard output even when the result is unknown; the others use standard error.
    const Case cases[] = {
        {heldBy777, ControlCommand::status, false, controlUnknown,
         "zarvo is running (pid 777) but does not answer (no reply within 300 ms)\n", ""},
        {heldBy777, ControlCommand::status, true, controlUnknown, "{\"running\":true,\"pid\":777,\"answering\":false}\n",
         ""},
        {heldBy777, ControlCommand::stop, false, controlFailed, "", "zarvo (pid 777) does not answer (no reply within 300 ms)\n"},
        {heldBy777, ControlCommand::restart, false, controlFailed, "",
         "zarvo (pid 777) does not answer (no reply within 300 ms)\n"},
        {heldByNobody, ControlCommand::status, false, controlNotRunning, "zarvo is not running\n", ""},
        {heldByNobody, ControlCommand::stop, false, controlNotRunning, "", "zarvo is not running\n"},
    };
    ServerSide none{[](pollfd*, int) { return 0; }, [] { return -1; }, [] {}};
    // One stale socket serves all cases, as no command here replaces or removes it.
    leaveStaleSocket(path);
    for (const Case& c : cases) {
        // Set before runCommand forks, so that the command in the child inherits it, and cleared
        // before the checks.
        useLauncherHolderCheck(c.check);
        CommandRun run = runCommand(root, c.command, c.json, none, 300);
        useLauncherHolderCheck(nullptr);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.errors, c.errors);
    }
}

// A launcher between two images, in a process of its own: the old image
// closes the connections that waited in its queue without a word, and the
// new one serves its endpoint a moment later. Its pid comes back once the old
// image listens.
pid_t startLauncherBetweenImages(const std::string& path, const std::string& root) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    pid_t launcher = fork();
    if (launcher == 0) {
        alarm(hangLimitSeconds);
        close(ready[0]);
        {
            // Lives until the end of this block, whose closing brace closes the listener and the
            // accepted connections: the moment at which the old image is gone.
            FakeLauncher oldImage(path);
            ssize_t told = write(ready[1], "r", 1);
            (void)told;
            // Waits until the command has connected, so that it is sure to be in the old image's
            // queue when that image ends.
            pollfd waiting{oldImage.listener(), POLLIN, 0};
            poll(&waiting, 1, -1);
            // The execution: what waited in the queue is closed unanswered.
            oldImage.acceptAll([](int) {});
        }
        // The old image's file goes first, so for a while there is no socket at the path at all.
        unlink(path.c_str());
        pollfd none{-1, 0, 0};
        // A poll on nothing is a sleep of 100 ms: the gap between the two images that the command
        // has to bridge.
        poll(&none, 0, 100);
        if (!controlOpen(root.c_str())) {
            _exit(1);
        }
        for (;;) {
            pollfd watched[controlDescriptorLimit];
            int count = controlPollDescriptors(watched, controlDescriptorLimit);
            poll(watched, static_cast<nfds_t>(count), -1);
            ControlRequest request = controlService(0, nullptr, nullptr);
            // Only a restart ends this process. A status is answered inside controlService and the
            // loop goes on, so whoever starts this launcher has to send a restart in the end.
            if (request.action == ControlAction::restart) {
                controlAnswer(request, true, nullptr);
                _exit(0);
            }
        }
    }
    close(ready[1]);
    char byte = 0;
    bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return started ? launcher : -1;
}

TEST_F(ControlTest, ACommandWaitsForALauncherBetweenTwoImages) {
    ServerSide none{[](pollfd*, int) { return 0; }, [] { return -1; }, [] {}};
    for (ControlCommand command : {ControlCommand::status, ControlCommand::restart}) {
        pid_t launcher = startLauncherBetweenImages(path, root);
        ASSERT_GT(launcher, 0);
        // The check says that the installation is held throughout, which is the client's reason to
        // keep trying while the endpoint is away.
        useLauncherHolderCheck(heldBy777);
        CommandRun first = runCommand(root, command, false, none);
        CommandRun again{};
        if (command == ControlCommand::status) {
            // Served by the new image too.
            again = runCommand(root, ControlCommand::restart, false, none);
        }
        useLauncherHolderCheck(nullptr);
        if (first.status != controlDone || (command == ControlCommand::status && again.status != controlDone)) {
            // Its restart never came: it would wait for good.
            kill(launcher, SIGKILL);
        }
        int status = -1;
        EXPECT_EQ(waitpid(launcher, &status, 0), launcher);
        // 0 shows that the launcher was ended by an accepted restart, and not by its alarm or the
        // kill above.
        EXPECT_EQ(status, 0);
        EXPECT_EQ(first.status, controlDone) << first.errors;
        EXPECT_EQ(first.errors, "");
        if (command == ControlCommand::status) {
            // The new image has no source of snapshots, so the pid shown is 0. rfind from position
            // 0 checks only the start of the text.
            EXPECT_EQ(first.output.rfind("zarvo is running (pid 0)\n", 0), 0u) << first.output;
            EXPECT_EQ(again.status, controlDone) << again.errors;
        } else {
            EXPECT_EQ(first.output, "Restarting...\n");
        }
        // The launcher ends without closing its endpoint, so its file has to go before the next
        // fake launcher can bind.
        unlink(path.c_str());
    }
}

TEST_F(ControlTest, ARequestWhoseClientGaveUpIsToldApart) {
    ASSERT_TRUE(controlOpen(root.c_str()));
    struct Case {
        const char* what;
        int how; // -1: closes its connection; SHUT_WR: only ends its sending side
        bool waits;
    };
    // The request was sent whole in both cases. A client that has only ended its sending side can
    // still read the answer and so still waits; one that has closed cannot.
    const Case cases[] = {{"a client that closed", -1, false}, {"a client that ended its sending side", SHUT_WR, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int client = connectRaw(path);
        sendRaw(client, "stop\n");
        if (c.how < 0) {
            close(client);
        } else {
            shutdown(client, c.how);
        }
        ControlRequest request{};
        while (request.action == ControlAction::none) {
            pollfd watched[controlDescriptorLimit];
            int count = controlPollDescriptors(watched, controlDescriptorLimit);
            poll(watched, static_cast<nfds_t>(count), -1);
            request = serviceOnce();
        }
        // Asked after the request has been returned and before it is answered, so a loop can drop
        // a stop or restart whose client has given up.
        EXPECT_EQ(controlClientWaits(request), c.waits);
        // Answering a client that has gone must do no harm; the client that still waits gets the
        // reason.
        controlAnswer(request, false, "dropped");
        EXPECT_FALSE(controlClientWaits(request)) << "an answered request waits no more";
        if (c.how >= 0) {
            std::string answer;
            EXPECT_TRUE(readNow(client, &answer));
            EXPECT_EQ(answer, "error: dropped\n");
            close(client);
        }
    }
}

TEST_F(ControlTest, AnEndpointThatAnswersIsNeverTakenForStale) {
    // A launcher that still serves the endpoint, taking its connections or
    // not (a full backlog), whatever the claim says.
    for (bool takes : {true, false}) {
        SCOPED_TRACE(takes ? "it takes connections" : "its backlog is full");
        std::vector<int> waiting;
        {
            FakeLauncher live(path, 1);
            // Fills the backlog as in the test above, so that a connect gets neither an acceptance
            // nor a refusal. Only a refused connection shows that a socket is stale.
            if (!takes) {
                for (;;) {
                    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
                    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                        close(client);
                        break;
                    }
                    waiting.push_back(client);
                    ASSERT_LT(waiting.size(), 100u);
                }
            }
            // A plain run says it too.
            controlReportOpenFailures(false);
            EXPECT_FALSE(controlOpen(root.c_str()));
            EXPECT_NE(consoleText().find("The control endpoint is not available: " + path +
                                         " is a socket that is not known to be stale (a launcher may answer on it); "
                                         "it is left as it is\n"),
                      std::string::npos);
            // Only the file type is compared, as the fake launcher's socket has whatever
            // permissions the umask gave it.
            EXPECT_EQ(modeOf(path) & S_IFMT, static_cast<mode_t>(S_IFSOCK));
            if (takes) {
                int client = connectRaw(path);
                EXPECT_GE(client, 0) << "the live endpoint still answers";
                close(client);
            }
            pollfd descriptors[controlDescriptorLimit];
            // Checked while the other listener is still alive: the refused open has left no
            // listener of its own.
            EXPECT_EQ(controlPollDescriptors(descriptors, controlDescriptorLimit), 0);
        }
        for (int client : waiting) {
            close(client);
        }
        // Once nobody answers, it is stale.
        ASSERT_TRUE(controlOpen(root.c_str()));
        // Leaves the file behind, so it is removed next to give the second round a free path.
        controlResetForTests();
        unlink(path.c_str());
    }
}

} // namespace
