#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "console_writer.h"
#include "drain.h"
#include "platform.h"
#include "log_file.h"
#include "process_table.h"
#include "temp_dir.h"

// The relay's reads of a child's error output beside a log that duplicates
// them into pipes of its own.

namespace {

constexpr int flushBoundMs = 5000;
constexpr unsigned hangLimitSeconds = 60;
const std::string accessLine = "127.0.0.1:40312 [200]: GET /index.php?page=overview\n";

size_t bytesWaiting(int descriptor) {
    int waiting = 0;
    return ioctl(descriptor, FIONREAD, &waiting) == 0 ? static_cast<size_t>(waiting) : 0;
}

size_t occurrences(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) {
        ++count;
    }
    return count;
}

// A tee takes no more than the log's pipe has room for, and the read then
// takes as many bytes: with the writer held and pipes of 16 KiB, the child's
// 40 KiB come in three such reads. Taken for an emptied pipe, the first one
// would leave the rest to wait out a gathering pause while the child blocks.
TEST(Drain, AReadThatTheLogsPipeCutShortDoesNotCountAsEmptyingTheChildsPipe) {
    alarm(hangLimitSeconds);
    TempDir dir{"zarvo-drain"};
    int console = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(console, 0);
    openConsole(console);
    LogFileOptions options{};
    logFileDefaults(&options);
    options.queueBytes = 64 * 1024;
    char message[logFileMessageSize];
    ASSERT_EQ(openLogFile(dir.path().c_str(), "drain.log", &options, message, sizeof message), 0) << message;
    holdLogWriterForTests(true);

    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    std::string text;
    size_t lines = 0;
    for (; text.size() + accessLine.size() <= 40 * 1024; ++lines) {
        text += accessLine;
    }
    ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    Child* child = registerEntry("WebServer", Role::webServer);
    child->errPipe = ends[0];
    child->errCapacity = 64 * 1024;

    static unsigned char bytes[512 * 1024];
    relayErrorOutput(child, ReadBuffer{bytes, sizeof bytes});
    EXPECT_EQ(bytesWaiting(ends[0]), 0u) << "the relay left the child's pipe after a read the log's pipe cut short";

    holdLogWriterForTests(false);
    ASSERT_TRUE(closeLogFile(flushBoundMs));
    std::string log = readFile(dir.path() / "drain.log");
    EXPECT_EQ(occurrences(log, accessLine), lines) << log.substr(0, 400);
    EXPECT_EQ(occurrences(log, "were lost"), 0u);
    close(ends[0]);
    close(ends[1]);
    closeConsoleForTests();
    alarm(0);
}

// The relay moves a child's bytes into a pipe of its own before it reads
// them: what the console gets is what the child wrote, in order and whole,
// across more than one move, and nothing is left behind in either pipe.
TEST(Drain, RelaysAFullPipeWholeAndInOrderThroughItsOwnPipe) {
    alarm(hangLimitSeconds);
    TempDir dir{"zarvo-drain"};
    std::filesystem::path consolePath = dir.path() / "console.out";
    int console = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(console, 0);
    openConsole(console);

    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    int capacity = fcntl(ends[0], F_SETPIPE_SZ, 1024 * 1024);
    if (capacity < 256 * 1024) {
        capacity = fcntl(ends[0], F_GETPIPE_SZ);
    }
    ASSERT_GT(capacity, 0);
    ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    std::string text;
    for (unsigned line = 0; text.size() + 80 <= static_cast<size_t>(capacity); ++line) {
        text += std::to_string(line) + " " + accessLine;
    }
    ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    Child* child = registerEntry("WebServer", Role::webServer);
    child->errPipe = ends[0];
    child->errCapacity = static_cast<size_t>(capacity);

    // Smaller than the pipe's contents: the relay takes them in several moves.
    static unsigned char bytes[64 * 1024];
    relayErrorOutput(child, ReadBuffer{bytes, sizeof bytes});
    EXPECT_EQ(bytesWaiting(ends[0]), 0u);
    flushConsole();

    std::string shown = readFile(consolePath);
    size_t at = shown.find(text.substr(0, 200));
    ASSERT_NE(at, std::string::npos) << shown.substr(0, 200);
    EXPECT_EQ(shown.substr(at), text) << "the console's copy differs from what the child wrote";
    close(ends[0]);
    close(ends[1]);
    closeConsoleForTests();
    alarm(0);
}

} // namespace
