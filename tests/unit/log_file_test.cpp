/*
 * Checks the log file from outside: the tests hand bytes to the log, flush or close it, and then
 * read back the files, the warnings and the loss counts. The log functions take no handle, so the
 * log is state of the whole process, and the fixture closes it after each test. Options count from
 * the open on, which is why tests set them first, and a file is read after a flush or close unless
 * the test is about an unflushed state. The loss tests share one path: stop the writer or its
 * disk, overfill the queue, take the one warning, let it move again, and balance the bytes that
 * landed against the count in the log's own note.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_file.h"
#include "temp_dir.h"

namespace {

// Each test must end on its own: a call that waits on a stuck disk ends the
// test binary instead of hanging it.
constexpr unsigned hangLimitSeconds = 120;
// Bounds flushes, closes and polls. It lies far below the 120 seconds of the alarm, so a wait that
// runs out fails its own assertion before SIGALRM ends the whole binary.
constexpr int flushBoundMs = 10000;

// A fixed zone with a half-hour offset, so that stamps have a known length
// and the offset's minutes are shown.
constexpr const char* testZone = "ZRV-5:30";
// The sign is the reverse of the one in the TZ string: POSIX counts that offset westward, so
// ZRV-5:30 is a zone five and a half hours east of UTC.
constexpr const char* testZoneOffset = "+05:30";
// 10 characters of date, the T, 12 of time with milliseconds, 6 of offset and the closing blank
// make 30. The blank is part of it, so substr(stampLength) yields exactly the text that was given.
constexpr size_t stampLength = 30;

// The shape of a stamp: d a digit, s a sign, anything else itself.
constexpr const char* stampShape = "dddd-dd-ddTdd:dd:dd.dddsdd:dd ";

// The newlines are dropped, and a tail without one still counts as a line: "a\nb" and "a\nb\n"
// both give two lines. A test that needs the last newline must look at the content itself. Empty
// text gives no lines, while an empty line in the middle is kept as an empty string.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Compares the shape only, not whether the digits form a real date. Text too short for a whole
// stamp is refused first, which keeps the indexing below within the string.
bool stampAt(const std::string& text, size_t at) {
    if (text.size() < at + stampLength) {
        return false;
    }
    for (size_t index = 0; index < stampLength; ++index) {
        char shape = stampShape[index];
        char found = text[at + index];
        // In the shape, d and s are placeholders; the T, the dashes, colons, dot and blank must
        // match as they are. A shape that needs a literal d or s could not be written this way.
        bool fits = shape == 'd' ? found >= '0' && found <= '9' : shape == 's' ? found == '+' || found == '-' : found == shape;
        if (!fits) {
            return false;
        }
    }
    return true;
}

bool hasStamp(const std::string& line) {
    return stampAt(line, 0);
}

// Tries every offset and not just line starts, so a stamp that slipped into the middle of a line
// raises the count above the number of lines.
size_t stampsIn(const std::string& text) {
    size_t count = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        count += stampAt(text, at) ? 1 : 0;
    }
    return count;
}

// The stamp that the log would give the time, built independently.
std::string stampOf(int64_t milliseconds) {
    time_t seconds = static_cast<time_t>(milliseconds / 1000);
    tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    // tm_gmtoff is in seconds east of UTC. The sign is taken off before dividing, because a
    // negative remainder would print a second minus. For the test zone, 19800 / 3600 gives 05 and
    // 19800 / 60 % 60 gives 30, printed as +05:30.
    long offset = local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff;
    std::snprintf(text + length, sizeof text - length, ".%03d%c%02ld:%02ld ", static_cast<int>(milliseconds % 1000),
                  local.tm_gmtoff < 0 ? '-' : '+', offset / 3600, offset / 60 % 60);
    return text;
}

// The nanoseconds are cut and not rounded, so the result never lies ahead of the clock.
int64_t nowMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until the wall clock has passed the millisecond.
void waitPastMillisecond(int64_t milliseconds) {
    // The comparison includes equality: a clock still in the same millisecond would produce an
    // equal stamp, and the tests compare some stamps with a strict less-than.
    while (nowMilliseconds() <= milliseconds) {
        timespec pause{0, 100000};
        nanosleep(&pause, nullptr);
    }
}

void writeText(const std::string& text) {
    logFileWrite(text.data(), text.size());
}

// A timeout of 0 asks about this moment, which is how tests show that no second warning came.
// Without an open log the descriptor is -1, which poll ignores, so the answer is then false once
// the timeout has passed.
bool warningWaits(int timeoutMs) {
    pollfd entry{logFileWarningDescriptor(), POLLIN, 0};
    return poll(&entry, 1, timeoutMs) == 1 && (entry.revents & POLLIN) != 0;
}

// Taking a warning uses it up: the tests expect an empty string from a second call until something
// new goes wrong.
std::string takeWarning() {
    char text[logFileMessageSize];
    return logFileTakeWarning(text, sizeof text) ? std::string(text) : std::string();
}

// The count that a loss note reports, or -1 when the line is none. why:
// what the log file could not be.
int64_t reportedLoss(const std::string& line, const std::string& why = "written") {
    const std::string head = "[WARNING] ";
    const std::string tail = " bytes were lost here: the log file could not be " + why;
    // The order of these checks matters. The stamp check proves that the line has at least 30
    // characters, without which compare would throw for a position past the end, and the length
    // check keeps the subtraction for the tail from wrapping.
    if (!hasStamp(line) || line.compare(stampLength, head.size(), head) != 0 || line.size() < tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
        return -1;
    }
    // What lies between head and tail. Should the two share their blank, as in "[WARNING] bytes
    // were lost", the length wraps to the largest size_t; substr then returns the rest of the
    // line, and the digit check below turns it down.
    std::string number = line.substr(stampLength + head.size(), line.size() - tail.size() - stampLength - head.size());
    // Digits alone are let through to stoll, which would throw on an empty string and would accept
    // a sign or leading blanks.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stoll(number);
}

// The fixture owns the directory and the options of one test. SetUp fills in the defaults, the
// test changes single fields, and open passes them on, so a field changed after open has no part
// in that open.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", testZone, 1);
        // localtime_r need not look at TZ by itself, so the new zone is loaded here, before a
        // stamp is built or the log opened.
        tzset();
        alarm(hangLimitSeconds);
        // A fatal failure here keeps the test body from running, but TearDown still runs.
        ASSERT_FALSE(dir.path().empty());
        logFileDefaults(&options);
    }
    void TearDown() override {
        // The result is left unchecked, since a test may have closed the log already, may never
        // have had one open, or may have killed the writer on purpose.
        closeLogFile(flushBoundMs);
        // Switched off only after the close, so that a close that hangs is also ended by the
        // alarm.
        alarm(0);
    }

    // A failed assertion leaves this helper but not the test that called it; a caller that must
    // not go on has to ask HasFatalFailure. The name also hides the system call, which the tests
    // therefore spell ::open.
    void open(const std::string& file) {
        char message[logFileMessageSize];
        ASSERT_EQ(openLogFile(dir.path().c_str(), file.c_str(), &options, message, sizeof message), 0) << message;
    }
    // Demands that the close reports success within the bound, after which the files can be read
    // as final.
    void closeFlushed() { ASSERT_TRUE(closeLogFile(flushBoundMs)); }
    std::filesystem::path at(const std::string& name) const { return dir.path() / name; }

    TempDir dir{"zarvo-log"};
    LogFileOptions options{};
};

// ---------------------------------------------------------------- content

TEST_F(LogFileTest, EveryLineStartsWithTheLocalTimeOfItsFirstByte) {
    open("launcher.log");
    int64_t before = nowMilliseconds();
    // The second line begins in this call and ends in the next one, a later millisecond. That
    // tells a stamp taken at the first byte from one taken at the newline.
    writeText("[INFO] first line\nsecond ");
    int64_t afterFirst = nowMilliseconds();
    waitPastMillisecond(afterFirst);
    int64_t beforeSecond = nowMilliseconds();
    writeText("line goes on\n");
    writeText("MySQL: third\n");
    int64_t after = nowMilliseconds();
    closeFlushed();

    std::string content = readFile(at("launcher.log"));
    std::vector<std::string> lines = splitLines(content);
    ASSERT_EQ(lines.size(), 3u) << content;
    EXPECT_EQ(content.back(), '\n');
    const std::string texts[] = {"[INFO] first line", "second line goes on", "MySQL: third"};
    for (size_t index = 0; index < lines.size(); ++index) {
        ASSERT_TRUE(hasStamp(lines[index])) << lines[index];
        EXPECT_EQ(lines[index].substr(stampLength), texts[index]);
        // The offset is the six characters before the closing blank, at index 30 - 7 = 23.
        EXPECT_EQ(lines[index].substr(stampLength - 7, 6), testZoneOffset);
    }
    // No stamp anywhere else than at line starts.
    EXPECT_EQ(stampsIn(content), 3u);
    std::string firstStamp = lines[0].substr(0, stampLength);
    // Stamps compare correctly as strings: the fields have fixed widths, run from the year down to
    // the millisecond, and carry the same offset throughout.
    EXPECT_GE(firstStamp, stampOf(before));
    EXPECT_LE(firstStamp, stampOf(afterFirst));
    // The second line's first byte came with the first call, its end later.
    EXPECT_EQ(lines[1].substr(0, stampLength), firstStamp);
    // Holds strictly because of the wait before beforeSecond was taken; within one millisecond
    // both stamps could be equal.
    EXPECT_LT(lines[1].substr(0, stampLength), stampOf(beforeSecond));
    std::string thirdStamp = lines[2].substr(0, stampLength);
    EXPECT_GE(thirdStamp, stampOf(beforeSecond));
    EXPECT_LE(thirdStamp, stampOf(after));
}

TEST_F(LogFileTest, AWakeLetsTheWriterTakeWhatWaitsWithoutAFlush) {
    open("woken.log");
    writeText("written once the writer is woken\n");
    logFileWake();
    std::string expected = "written once the writer is woken\n";
    std::string content;
    // Polls for up to 10000 rounds of at least a millisecond, about ten seconds or more. The loop
    // ends by length, and the assertion after it catches both a file that stayed short and one
    // that grew too long.
    for (int round = 0; round < 10000 && content.size() < stampLength + expected.size(); ++round) {
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
        content = readFile(at("woken.log"));
    }
    ASSERT_EQ(content.size(), stampLength + expected.size());
    EXPECT_EQ(content.substr(stampLength), expected);
}

TEST_F(LogFileTest, ALineOpenAtTheEndStaysWithoutStampInTheMiddle) {
    open("partial.log");
    const char* pieces[] = {"Event", "System: ", "tick ", "1", "\n", "x", "y\nz"};
    for (const char* piece : pieces) {
        writeText(piece);
        // A flush after every piece brings the unfinished line into the file, so the writer has to
        // remember across writes that the line is open and already has its stamp.
        ASSERT_TRUE(flushLogFile(flushBoundMs));
    }
    closeFlushed();
    std::vector<std::string> lines = splitLines(readFile(at("partial.log")));
    ASSERT_EQ(lines.size(), 3u);
    const std::string texts[] = {"EventSystem: tick 1", "xy", "z"};
    for (size_t index = 0; index < lines.size(); ++index) {
        ASSERT_TRUE(hasStamp(lines[index])) << lines[index];
        EXPECT_EQ(lines[index].substr(stampLength), texts[index]);
    }
}

TEST_F(LogFileTest, ANewImageAppendsAndEndsALineThePreviousOneLeftOpen) {
    // With this mask a plain create with mode 0640 would give 0600. Finding 0640 below shows that
    // the file's mode does not depend on the caller's mask, which is put back right after the open
    // because it belongs to the whole process.
    mode_t previousMask = umask(077);
    open("restart.log");
    umask(previousMask);
    writeText("before the restart\nhalf a line");
    closeFlushed();
    struct stat status {};
    ASSERT_EQ(stat(at("restart.log").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);

    open("restart.log");
    writeText("after the restart\n");
    closeFlushed();
    std::vector<std::string> lines = splitLines(readFile(at("restart.log")));
    // Without a newline added at the second open, the half line and the next stamp would run
    // together and leave two lines here.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(stampLength), "before the restart");
    EXPECT_EQ(lines[1].substr(stampLength), "half a line");
    EXPECT_EQ(lines[2].substr(stampLength), "after the restart");
}

TEST_F(LogFileTest, AnAbsolutePathIsTakenAsItIs) {
    TempDir other{"zarvo-log-absolute"};
    std::string file = (other.path() / "elsewhere.log").string();
    open(file);
    writeText("absolute\n");
    closeFlushed();
    // Shows that the absolute path was not also created below the directory passed as the first
    // argument.
    EXPECT_FALSE(std::filesystem::exists(at("elsewhere.log")));
    std::vector<std::string> lines = splitLines(readFile(file));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(stampLength), "absolute");
}

std::string numberedLine(int number, size_t length) {
    char head[32];
    std::snprintf(head, sizeof head, "line %06d ", number);
    std::string line = head;
    line.resize(length < line.size() ? line.size() : length, 'x');
    return line;
}

// The signals blocked in a process, from its status in /proc.
uint64_t blockedSignals(const std::string& process) {
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0) {
            // The mask is hexadecimal and follows the seven characters of the label; stoull skips
            // the tab in between.
            return std::stoull(line.substr(7), nullptr, 16);
        }
    }
    // A process that is gone or cannot be read looks like one that blocks nothing, so a check that
    // signals are blocked fails for it.
    return 0;
}

// A process's nice value, from its stat line in /proc.
int niceOf(const std::string& process) {
    std::ifstream stat("/proc/" + process + "/stat");
    std::string line;
    std::getline(stat, line);
    // The second field is the name in parentheses, which may itself hold blanks and parentheses.
    // Counting fields is reliable only after the last closing one, and the 2 skips it and the
    // blank behind it.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    // After the name: state is field 3, nice field 19.
    for (int number = 3; number <= 19 && fields >> field; ++number) {
    }
    return std::stoi(field);
}

// Signal numbers begin at 1 but the mask's bits at 0: SIGTERM, 15, is bit 14, or 0x4000.
uint64_t bitOf(int signal) {
    return uint64_t{1} << (signal - 1);
}

// The kernel keeps one entry per thread in this directory, so a process without further threads
// counts 1.
size_t threadsOfSelf() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

TEST_F(LogFileTest, TheWriterIsAProcessNotOurChildThatTakesNoSignalAndGivesWayToTheCaller) {
    uint64_t callerBefore = blockedSignals("self");
    open("signals.log");
    int writer = logFileWriterProcess();
    ASSERT_GT(writer, 0);
    EXPECT_NE(writer, getpid());
    // Neither a thread here nor a child to collect (nor its middle process).
    EXPECT_EQ(threadsOfSelf(), 1u);
    // With WNOHANG a running child would give 0 and an ended one its id; -1 with ECHILD says that
    // there is no child at all, not even one waiting to be collected.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    std::string process = std::to_string(writer);
    uint64_t blocked = blockedSignals(process);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGPIPE, SIGUSR1, SIGALRM}) {
        EXPECT_NE(blocked & bitOf(signal), 0u) << signal;
        // The caller must not block these signals itself, or a writer that merely inherited its
        // mask would pass the check above.
        EXPECT_EQ(callerBefore & bitOf(signal), 0u) << signal;
    }
    // If the mask was changed around the start of the writer, it must have been put back, or the
    // caller would stay deaf to signals after the open.
    EXPECT_EQ(blockedSignals("self"), callerBefore);
    int callerNice = niceOf("self");
    // The writer is ten steps nicer, up to the kernel's limit of 19: a caller at 0 gives 10, a
    // caller at 12 gives 19 and not 22.
    EXPECT_EQ(niceOf(process), callerNice + 10 < 19 ? callerNice + 10 : 19);
    // The signal that ends the launcher from a terminal leaves the writer.
    ASSERT_EQ(kill(writer, SIGINT), 0);
    writeText("after the interrupt\n");
    closeFlushed();
    std::vector<std::string> lines = splitLines(readFile(at("signals.log")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(stampLength), "after the interrupt");
}

// What a descriptor of the process refers to, as /proc shows it.
std::string targetOf(const std::filesystem::path& link) {
    // The overload with an error code does not throw, so a descriptor that vanished gives an empty
    // string, which equals none of the expected targets.
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(link, error);
    return error ? std::string() : target.string();
}

// Device and inode together identify an open file whatever its name or descriptor number, and they
// work for pipes as well.
bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

TEST_F(LogFileTest, TheWriterKeepsNoDescriptorOfTheLaunchersButItsOwn) {
    // What a launcher holds: a lock file without close-on-exec, a pipe such
    // as a console's, a directory.
    int lock = ::open(at("lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    int console[2];
    ASSERT_EQ(pipe(console), 0);
    std::filesystem::create_directory(at("elsewhere"));
    int directory = ::open(at("elsewhere").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    open("descriptors.log");
    std::string process = std::to_string(logFileWriterProcess());
    std::vector<struct stat> launchers;
    for (int descriptor : {lock, console[0], console[1], directory, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat status {};
        // Streams of the test that already point to /dev/null are left out: the writer has
        // /dev/null on its own standard streams, and the two would count as the same file.
        if (fstat(descriptor, &status) == 0 && targetOf("/proc/self/fd/" + std::to_string(descriptor)) != "/dev/null") {
            launchers.push_back(status);
        }
    }
    struct stat logFile {};
    ASSERT_EQ(stat(at("descriptors.log").c_str(), &logFile), 0);
    std::vector<std::string> targets;
    int ofTheFile = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + process + "/fd")) {
        int number = std::stoi(entry.path().filename().string());
        std::string target = targetOf(entry.path());
        targets.push_back(std::to_string(number) + " " + target);
        struct stat status {};
        // stat follows the /proc link to the open file itself, so this works even for pipes and
        // eventfds, which have no path.
        ASSERT_EQ(stat(entry.path().c_str(), &status), 0) << target;
        for (const struct stat& launcher : launchers) {
            EXPECT_FALSE(sameFile(status, launcher)) << number << " " << target;
        }
        if (number <= STDERR_FILENO) {
            EXPECT_EQ(target, "/dev/null") << number;
            continue;
        }
        ofTheFile += sameFile(status, logFile) ? 1 : 0;
        // Whatever is above the standard streams must be one of these kinds. A pipe of the
        // launcher's would pass by its kind here, which is why the identity check above is needed
        // too.
        bool own = sameFile(status, logFile) || target == dir.path().string() || target.rfind("pipe:[", 0) == 0 ||
                   target == "anon_inode:[eventfd]";
        EXPECT_TRUE(own) << number << " " << target;
    }
    EXPECT_EQ(ofTheFile, 1);
    // Standard streams, the log and its directory, three eventfds, the two
    // ends pipes and at least one relay pipe.
    EXPECT_GE(targets.size(), 11u);
    close(lock);
    close(console[0]);
    close(console[1]);
    close(directory);
    writeText("still written\n");
    closeFlushed();
    EXPECT_EQ(splitLines(readFile(at("descriptors.log"))).size(), 1u);
}

// Waits, bounded, until the process (not a child of ours) has ended.
bool processEnds(int process, int timeoutMs) {
    // waitpid works for children only. A process descriptor becomes readable when its process
    // ends, whoever the parent is.
    int descriptor = static_cast<int>(syscall(SYS_pidfd_open, process, 0));
    if (descriptor < 0) {
        // ESRCH means that the process is already gone, which is the outcome waited for; another
        // error counts as not ended.
        return errno == ESRCH;
    }
    pollfd entry{descriptor, POLLIN, 0};
    bool ended = poll(&entry, 1, timeoutMs) == 1;
    close(descriptor);
    return ended;
}

TEST_F(LogFileTest, AWriterWhoseLauncherWasKilledWritesWhatItHeldAndEnds) {
    // The launcher is a child of the test here, so that it can be killed.
    int report[2];
    // The first pipe carries the writer's id to the test. On the second one nothing is ever sent:
    // the launcher blocks reading it and comes free when the test's end closes.
    int keep[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(keep, O_CLOEXEC), 0);
    std::string root = dir.path().string();
    pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        close(report[0]);
        // If the launcher kept its own copy of this end, its read would never see the end of the
        // pipe, and it would outlive a test that had gone.
        close(keep[1]);
        char message[logFileMessageSize];
        // Stays 0 when the open fails and is reported all the same, so the test fails on the id
        // instead of waiting for a report.
        int writer = 0;
        if (openLogFile(root.c_str(), "killed.log", &options, message, sizeof message) == 0) {
            holdLogWriterForTests(true);
            for (int number = 0; number < 1000; ++number) {
                std::string line = numberedLine(number, 40) + "\n";
                logFileWrite(line.data(), line.size());
            }
            logFileWake();
            writer = logFileWriterProcess();
        }
        [[maybe_unused]] ssize_t told = write(report[1], &writer, sizeof writer);
        // Until it is killed (or the test has gone).
        char byte;
        [[maybe_unused]] ssize_t got = read(keep[0], &byte, 1);
        // Ends the child without the exit handlers and stream buffers that it inherited from the
        // test binary.
        _exit(0);
    }
    // With this copy closed, a launcher that dies early makes the read below return 0 instead of
    // blocking.
    close(report[1]);
    close(keep[0]);
    int writer = 0;
    ASSERT_EQ(read(report[0], &writer, sizeof writer), static_cast<ssize_t>(sizeof writer));
    close(report[0]);
    ASSERT_GT(writer, 0);
    // Held: nothing is written while the launcher lives.
    EXPECT_FALSE(processEnds(writer, 100));
    EXPECT_EQ(readFile(at("killed.log")), "");
    ASSERT_EQ(kill(launcher, SIGKILL), 0);
    // Collecting the launcher makes sure that it is really gone, so its ends of what it shared
    // with the writer are closed before the writer's end is awaited.
    ASSERT_EQ(waitpid(launcher, nullptr, 0), launcher);
    close(keep[1]);
    ASSERT_TRUE(processEnds(writer, flushBoundMs));
    std::vector<std::string> lines = splitLines(readFile(at("killed.log")));
    // The held writer must give up nothing: the launcher's death overrides the hold, and every
    // line handed over before it reaches the file.
    ASSERT_EQ(lines.size(), 1000u);
    for (int number = 0; number < 1000; ++number) {
        ASSERT_TRUE(hasStamp(lines[static_cast<size_t>(number)]));
        EXPECT_EQ(lines[static_cast<size_t>(number)].substr(stampLength), numberedLine(number, 40));
    }
}

// ---------------------------------------------------------------- rotation

struct RotationCase {
    uint64_t maxBytes;
    // Counts the older files beside the current one, so 3 means at most four files and 0 leaves
    // just the current one.
    int keep;
    int lines;
    size_t lineLength; // without the newline; 0: lengths vary
    bool oneBatch;     // handed over while the writer waits, as in a flood
};

// Named by its values rather than its bytes, padding included.
void PrintTo(const RotationCase& rotation, std::ostream* out) {
    *out << "max" << rotation.maxBytes << "_keep" << rotation.keep << "_lines" << rotation.lines << "x"
         << rotation.lineLength << (rotation.oneBatch ? "_oneBatch" : "");
}

class LogRotationTest : public LogFileTest, public ::testing::WithParamInterface<RotationCase> {};

// The files from the oldest to the current one.
std::vector<std::filesystem::path> rotatedFiles(const std::filesystem::path& directory, const std::string& name,
                                               int keep) {
    std::vector<std::filesystem::path> files;
    // Looks three numbers beyond the highest allowed one, so that files which should have been
    // removed are found and break the limit on the count.
    for (int index = keep + 3; index >= 1; --index) {
        std::filesystem::path path = directory / (name + "." + std::to_string(index));
        if (std::filesystem::exists(path)) {
            files.push_back(path);
        }
    }
    // Added without a look whether it exists, because the current file must be there; if not, the
    // check for empty content fails.
    files.push_back(directory / name);
    return files;
}

TEST_P(LogRotationTest, FilesStayWithinTheSizeWithWholeLinesAndTheNewestKept) {
    const RotationCase& rotation = GetParam();
    options.maxBytes = rotation.maxBytes;
    options.keep = rotation.keep;
    open("rotating.log");
    if (rotation.oneBatch) {
        holdLogWriterForTests(true);
    }
    std::vector<std::string> given;
    for (int number = 0; number < rotation.lines; ++number) {
        // Varying lengths run from 12, the length of the head alone, to 101: number 1 gives 19 and
        // number 13 gives 12 + 91 % 90 = 13.
        size_t length = rotation.lineLength != 0 ? rotation.lineLength : 12 + static_cast<size_t>(number * 7 % 90);
        given.push_back(numberedLine(number, length));
        // Lines handed over in pieces: rotation still never splits one.
        std::string text = given.back() + "\n";
        size_t half = text.size() / 2;
        writeText(text.substr(0, half));
        writeText(text.substr(half));
    }
    if (rotation.oneBatch) {
        // The whole batch must have fitted into the queue. Otherwise lines missing later could be
        // due to an overflow and would say nothing about rotation.
        ASSERT_EQ(logFileUnreportedLoss(), 0u);
        holdLogWriterForTests(false);
    }
    closeFlushed();

    std::vector<std::filesystem::path> files = rotatedFiles(dir.path(), "rotating.log", rotation.keep);
    ASSERT_LE(files.size(), static_cast<size_t>(rotation.keep) + 1);
    // The numbers must run from 1 without a gap: with four files, the names ending in 1, 2 and 3
    // have to exist.
    for (int index = 1; index <= static_cast<int>(files.size()) - 1; ++index) {
        EXPECT_TRUE(std::filesystem::exists(at("rotating.log." + std::to_string(index)))) << index;
    }
    std::vector<std::string> found;
    for (const auto& file : files) {
        std::string content = readFile(file);
        EXPECT_LE(content.size(), rotation.maxBytes) << file;
        ASSERT_FALSE(content.empty()) << file;
        EXPECT_EQ(content.back(), '\n') << file;
        for (const std::string& line : splitLines(content)) {
            ASSERT_TRUE(hasStamp(line)) << line;
            found.push_back(line.substr(stampLength));
        }
    }
    // The newest lines, whole and in order; older ones only with older files.
    ASSERT_FALSE(found.empty());
    ASSERT_LE(found.size(), given.size());
    size_t first = given.size() - found.size();
    for (size_t index = 0; index < found.size(); ++index) {
        ASSERT_EQ(found[index], given[first + index]) << index;
    }
    if (rotation.lineLength != 0) {
        // A line costs its stamp, its text and a newline: 30 + 19 + 1 = 50 bytes, so 20 fit into
        // 1000. For 200 lines the rounding up gives 10 files, of which a keep of 3 leaves 4, and
        // the newest holds 200 - 9 * 20 = 20 lines. Lines of varying length have no such fixed
        // number.
        size_t perFile = rotation.maxBytes / (stampLength + rotation.lineLength + 1);
        size_t needed = (given.size() + perFile - 1) / perFile;
        size_t kept = needed < static_cast<size_t>(rotation.keep) + 1 ? needed : rotation.keep + 1;
        EXPECT_EQ(files.size(), kept);
        EXPECT_EQ(splitLines(readFile(files.back())).size(), given.size() - (needed - 1) * perFile);
    }
}

// The varying lines take at most 101 + 30 + 1 = 132 bytes, so even the maximum of 300 holds each
// of them. The case of 20 lines in 10000 bytes never rotates and checks that no older file
// appears.
INSTANTIATE_TEST_SUITE_P(Sizes, LogRotationTest,
                         ::testing::Values(RotationCase{1000, 3, 200, 19, false}, RotationCase{1000, 5, 60, 19, false},
                                           RotationCase{1000, 0, 100, 19, false}, RotationCase{4096, 2, 400, 0, false},
                                           RotationCase{300, 1, 50, 0, false}, RotationCase{10000, 5, 20, 19, false},
                                           // Far more than the writer gathers for one write, at once.
                                           RotationCase{300000, 2, 20000, 19, true},
                                           RotationCase{200000, 3, 30000, 0, true}));

TEST_F(LogFileTest, ALineLongerThanTheMaximumGoesWholeIntoAFileOfItsOwn) {
    options.maxBytes = 100;
    options.keep = 5;
    open("long.log");
    std::string longLine(300, 'L');
    writeText("short\n");
    // The first piece alone exceeds the maximum of 100 before the line has ended, so the writer
    // must not break the line there.
    writeText(longLine.substr(0, 120));
    writeText(longLine.substr(120) + "\n");
    writeText("after\n");
    closeFlushed();
    std::vector<std::string> older = splitLines(readFile(at("long.log.2")));
    std::vector<std::string> alone = splitLines(readFile(at("long.log.1")));
    std::vector<std::string> newest = splitLines(readFile(at("long.log")));
    ASSERT_EQ(older.size(), 1u);
    ASSERT_EQ(alone.size(), 1u);
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(older[0].substr(stampLength), "short");
    EXPECT_EQ(alone[0].substr(stampLength), longLine);
    EXPECT_EQ(newest[0].substr(stampLength), "after");
    EXPECT_FALSE(std::filesystem::exists(at("long.log.3")));
}

// A follower by name (tail -F) that looks at the path as fast as it can, in
// a process of its own, until told to stop: how often it looked, and how
// often the path was missing.
class PathFollower {
public:
    // If a pipe or the fork fails, the process id stays below 1, and started tells the test.
    explicit PathFollower(const std::filesystem::path& path) {
        if (pipe2(stop_, O_CLOEXEC) != 0 || pipe2(result_, O_CLOEXEC) != 0) {
            return;
        }
        std::string followed = path.string();
        pid_ = fork();
        if (pid_ == 0) {
            // Does not return: the child loops in follow and leaves through _exit, so it never
            // runs on into the test's own code.
            follow(followed.c_str());
        }
    }
    ~PathFollower() {
        if (pid_ > 0) {
            // Reached with a live child when a test ends before calling stop. After stop the id is
            // -1 and nothing is signalled.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

    // Stops it: false when it did not report.
    bool stop(uint64_t* looks, uint64_t* misses) {
        [[maybe_unused]] ssize_t sent = write(stop_[1], "s", 1);
        uint64_t counts[2] = {0, 0};
        bool reported = read(result_[0], counts, sizeof counts) == static_cast<ssize_t>(sizeof counts);
        waitpid(pid_, nullptr, 0);
        // The child has been collected, so its number may go to another process; clearing it keeps
        // the destructor from killing that one.
        pid_ = -1;
        *looks = counts[0];
        *misses = counts[1];
        return reported;
    }

private:
    // Looks until told to stop, or for a minute at most.
    [[noreturn]] void follow(const char* path) {
        uint64_t counts[2] = {0, 0};
        time_t end = time(nullptr) + 60;
        for (;;) {
            struct stat status;
            // Just ENOENT counts as a miss, the gap that a follower would notice between renaming
            // the old file away and creating the new one. The link itself is looked at, not its
            // target.
            if (fstatat(AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
                ++counts[1];
            }
            // Asking for the stop signal at every look would widen the time between looks, in
            // which a short gap could go unseen; every 64th look is enough.
            if (++counts[0] % 64 == 0) {
                pollfd stop{stop_[0], POLLIN, 0};
                if (poll(&stop, 1, 0) != 0 || time(nullptr) > end) {
                    break;
                }
            }
        }
        // Two counters are far below what an empty pipe holds, so this write does not wait for the
        // parent to read.
        [[maybe_unused]] ssize_t sent = write(result_[1], counts, sizeof counts);
        _exit(0);
    }

    pid_t pid_ = -1;
    int stop_[2] = {-1, -1};
    int result_[2] = {-1, -1};
};

TEST_F(LogFileTest, AFollowerByNameNeverFindsTheFileMissingAcrossRotations) {
    options.maxBytes = 400;
    options.keep = 2;
    open("followed.log");
    PathFollower follower(at("followed.log"));
    ASSERT_TRUE(follower.started());
    // Five lines to a file: some 600 rotations, in many batches.
    std::vector<std::string> given;
    for (int number = 0; number < 3000; ++number) {
        given.push_back(numberedLine(number, 40));
        writeText(given.back() + "\n");
        // Flushing every 20 lines, four files' worth, spreads the rotations over the follower's
        // looks instead of letting them pass in one burst.
        if (number % 20 == 19) {
            ASSERT_TRUE(flushLogFile(flushBoundMs));
        }
    }
    closeFlushed();
    uint64_t looks = 0;
    uint64_t misses = 0;
    ASSERT_TRUE(follower.stop(&looks, &misses));
    // Without this check a follower that never looked would report no misses and let the test
    // pass.
    EXPECT_GT(looks, 0u);
    EXPECT_EQ(misses, 0u) << "of " << looks << " looks";
    // The rotated files are the files FILE was, the newest lines whole.
    std::vector<std::string> found;
    for (const char* name : {"followed.log.2", "followed.log.1", "followed.log"}) {
        std::vector<std::string> lines = splitLines(readFile(at(name)));
        // A line takes 71 bytes, so 5 make 355 of the 400 allowed. As 3000 is a multiple of 5, the
        // current file is exactly full too.
        EXPECT_EQ(lines.size(), 5u) << name;
        for (const std::string& line : lines) {
            found.push_back(line.substr(stampLength));
        }
    }
    ASSERT_EQ(found.size(), 15u);
    for (size_t index = 0; index < found.size(); ++index) {
        EXPECT_EQ(found[index], given[given.size() - found.size() + index]) << index;
    }
    // Rotation goes through this temporary name, which must not be left behind at the end.
    EXPECT_FALSE(std::filesystem::exists(at(".followed.log.new")));
}

// ---------------------------------------------------------------- refusals

enum class Planted { linkToFile, danglingLink, fifo, directory };

// The expected text is the part of the error message that gives the reason; the path is checked
// separately.
struct RefusalCase {
    Planted planted;
    const char* expected;
};

class LogRefusalTest : public LogFileTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LogRefusalTest, WhatIsPlantedAtThePathIsNeverWrittenThrough) {
    std::filesystem::path target = at("target");
    std::filesystem::path path = at("planted.log");
    switch (GetParam().planted) {
    case Planted::linkToFile:
        std::ofstream(target) << "kept as it was\n";
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        break;
    case Planted::danglingLink:
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        break;
    case Planted::fifo:
        // A plain open of a FIFO for writing waits for a reader, and there is none here. An open
        // that waited would be ended by the fixture's alarm.
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    case Planted::directory:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        break;
    }
    char message[logFileMessageSize];
    ASSERT_EQ(openLogFile(dir.path().c_str(), "planted.log", &options, message, sizeof message), -1);
    EXPECT_FALSE(logFileIsOpen());
    EXPECT_EQ(logFileWarningDescriptor(), -1);
    std::string text = message;
    EXPECT_NE(text.find(path.string()), std::string::npos) << text;
    // The message must give both the path and the reason, so that whoever reads it can find what
    // lies in the way.
    EXPECT_NE(text.find(GetParam().expected), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    if (GetParam().planted == Planted::linkToFile) {
        EXPECT_EQ(readFile(target), "kept as it was\n");
    } else if (GetParam().planted == Planted::danglingLink) {
        // Creating a file through a dangling link would make its target appear, so the target's
        // absence proves that the link was not followed.
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    // A write without an open log must simply return, since callers keep calling after a refused
    // open.
    logFileWrite("ignored\n", 8);
}

INSTANTIATE_TEST_SUITE_P(Planted, LogRefusalTest,
                         ::testing::Values(RefusalCase{Planted::linkToFile, "it is a symbolic link"},
                                           RefusalCase{Planted::danglingLink, "it is a symbolic link"},
                                           RefusalCase{Planted::fifo, "it is not a regular file"},
                                           RefusalCase{Planted::directory, "Is a directory"}));

TEST_F(LogFileTest, APathThatCannotBeOpenedIsNamedWithTheReason) {
    struct Case {
        std::string file;
        int error;
    };
    // Missing directories are not created, hence ENOENT. The second name, 4104 characters long,
    // exceeds Linux's limits for a single name and for a whole path.
    const Case cases[] = {{"missing/dir/x.log", ENOENT}, {std::string(4100, 'n') + ".log", ENAMETOOLONG}};
    for (const Case& unopenable : cases) {
        char message[logFileMessageSize];
        ASSERT_EQ(openLogFile(dir.path().c_str(), unopenable.file.c_str(), &options, message, sizeof message), -1);
        std::string text = message;
        EXPECT_EQ(text.rfind("[ERROR] Could not open the log file ", 0), 0u) << text;
        // The reason has to come through even when the file name alone is thousands of characters
        // long.
        EXPECT_NE(text.find(std::strerror(unopenable.error)), std::string::npos) << text;
        EXPECT_EQ(text.back(), '\n');
        EXPECT_FALSE(logFileIsOpen());
    }
}

TEST_F(LogFileTest, RotationReplacesALinkPlantedAtAnOlderNameWithoutWritingThroughIt) {
    std::filesystem::path target = at("target");
    std::ofstream(target) << "kept as it was\n";
    ASSERT_EQ(symlink(target.c_str(), at("rotated.log.1").c_str()), 0);
    // Each line below takes 30 + 26 + 1 = 57 bytes, so one fits and the second forces a rotation
    // onto the name where the link lies.
    options.maxBytes = 60;
    options.keep = 2;
    open("rotated.log");
    writeText("one line of the older file\n");
    writeText("one line of the newer file\n");
    closeFlushed();
    EXPECT_EQ(readFile(target), "kept as it was\n");
    // The link must be gone and a regular file in its place: the rotation replaces the name itself
    // and leaves the link's target alone.
    EXPECT_FALSE(std::filesystem::is_symlink(at("rotated.log.1")));
    std::vector<std::string> older = splitLines(readFile(at("rotated.log.1")));
    ASSERT_EQ(older.size(), 1u);
    EXPECT_EQ(older[0].substr(stampLength), "one line of the older file");
}

// ---------------------------------------------------------------- losses

// What a log holds before its loss note, checked against the lines given:
// whole lines in order from the first, perhaps the start of one more (cut
// short), then the note. Returns the bytes of given text that the log holds
// before the note, and the note's count.
struct LossReading {
    // Counts bytes as the caller gave them: stamps are left out and newlines included, so that it
    // can be balanced against the bytes handed over.
    uint64_t landed;
    // Stays -1 when no note was found, which no count of lost bytes can equal.
    int64_t reported;
    std::vector<std::string> after;
};

LossReading readAroundLoss(const std::string& content, const std::vector<std::string>& given,
                           const std::string& why = "written") {
    LossReading reading{0, -1, {}};
    size_t next = 0;
    bool noteSeen = false;
    for (const std::string& line : splitLines(content)) {
        if (!hasStamp(line)) {
            // A stamp cut short by the failure, before any byte of its line.
            EXPECT_FALSE(noteSeen) << line;
            EXPECT_LT(line.size(), stampLength) << line;
            continue;
        }
        std::string text = line.substr(stampLength);
        if (noteSeen) {
            reading.after.push_back(text);
            continue;
        }
        // The note is recognised before the line is compared with the given ones, because it
        // carries a stamp like the rest.
        int64_t reported = reportedLoss(line, why);
        if (reported >= 0) {
            noteSeen = true;
            reading.reported = reported;
            continue;
        }
        // A whole line, or a line that lost its rest (and got a newline).
        if (next < given.size() && text == given[next]) {
            // The 1 is the line's newline, which was given and has landed.
            reading.landed += text.size() + 1;
        } else {
            EXPECT_EQ(given[next].compare(0, text.size(), text), 0) << text;
            // No 1 here: the caller's newline was among the lost bytes, and the one in the file
            // was added by the log to close the line.
            reading.landed += text.size();
        }
        ++next;
    }
    return reading;
}

TEST_F(LogFileTest, AStuckWriterCountsWhatOverflowsAndTheLogSaysHowMuchOnceItMovesAgain) {
    // The 4000 lines of 61 bytes make 244000, well above this queue of 65536, so with the writer
    // held the overflow is certain.
    options.queueBytes = 64 * 1024;
    open("overflow.log");
    holdLogWriterForTests(true);
    std::vector<std::string> given;
    uint64_t givenBytes = 0;
    for (int number = 0; number < 4000; ++number) {
        given.push_back(numberedLine(number, 60));
        // In two calls, so that the queue can fill in the middle of a line.
        std::string text = given.back() + "\n";
        writeText(text.substr(0, 11));
        writeText(text.substr(11));
        givenBytes += text.size();
    }
    ASSERT_TRUE(warningWaits(flushBoundMs));
    std::string warning = takeWarning();
    EXPECT_NE(warning.find(at("overflow.log").string()), std::string::npos) << warning;
    EXPECT_NE(warning.find("does not keep up"), std::string::npos) << warning;
    EXPECT_EQ(warning.back(), '\n');
    uint64_t lost = logFileUnreportedLoss();
    EXPECT_GT(lost, 0u);
    EXPECT_LT(lost, givenBytes);
    // One warning for the whole run of losses.
    writeText(std::string(128 * 1024, 'z'));
    // The warning was taken above, and the further loss belongs to the same run. A new one here
    // would mean a warning for every lost write.
    EXPECT_FALSE(warningWaits(0));
    EXPECT_EQ(takeWarning(), "");
    EXPECT_FALSE(flushLogFile(50));
    // The whole block counts as lost: the queue is full and nobody empties it.
    lost += 128 * 1024;

    holdLogWriterForTests(false);
    // The line that follows must come after this flush. Until the writer has caught up, later
    // calls are still counted as lost, and the line would go into the note's number.
    ASSERT_TRUE(flushLogFile(flushBoundMs));
    writeText("moving again\n");
    closeFlushed();
    LossReading reading = readAroundLoss(readFile(at("overflow.log")), given);
    // Two independent sums must agree: what was given minus what is in the file here, and the
    // count that the log kept itself in the next check.
    EXPECT_EQ(reading.reported, static_cast<int64_t>(givenBytes + 128 * 1024 - reading.landed));
    EXPECT_EQ(static_cast<uint64_t>(reading.reported), lost);
    ASSERT_EQ(reading.after.size(), 1u);
    EXPECT_EQ(reading.after[0], "moving again");
}

TEST_F(LogFileTest, AfterALossLaterCallsWaitForTheWriterSoThatTheGapLiesBetweenLines) {
    options.queueBytes = 64 * 1024;
    open("gap.log");
    holdLogWriterForTests(true);
    writeText("before the gap\n");
    writeText("more than the queue holds ");
    writeText(std::string(128 * 1024, 'z'));
    // Would fit, but comes after bytes that were lost.
    writeText("small\n");
    holdLogWriterForTests(false);
    ASSERT_TRUE(flushLogFile(flushBoundMs));
    writeText("after the gap\n");
    closeFlushed();
    std::vector<std::string> lines = splitLines(readFile(at("gap.log")));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].substr(stampLength), "before the gap");
    // This text came in its own call and was taken, while its rest was not. The log has to close
    // the open line so that the note starts at a line's beginning.
    EXPECT_EQ(lines[1].substr(stampLength), "more than the queue holds ");
    // The block of 131072 bytes and the 6 of "small\n", although these would have fitted by
    // themselves.
    EXPECT_EQ(reportedLoss(lines[2]), 128 * 1024 + 6);
    EXPECT_EQ(lines[3].substr(stampLength), "after the gap");
}

// A child's pipe as the supervision loop reads it: the log duplicates what
// waits, the read takes as many bytes, and the record follows.
struct RelayedPipe {
    int readEnd = -1;
    int writeEnd = -1;
    RelayedPipe() {
        int ends[2];
        // Without blocking, a read from an empty pipe fails at once instead of stopping the test.
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            readEnd = ends[0];
            writeEnd = ends[1];
        }
    }
    ~RelayedPipe() {
        close(readEnd);
        close(writeEnd);
    }
    // What the log took of the text: in its pipe, the rest lost.
    size_t relay(int source, const std::string& text) {
        EXPECT_EQ(write(writeEnd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // Duplicating leaves the bytes in the child's pipe, so the read below still gets them for
        // the caller's own use.
        size_t teed = logFileTeeFrom(readEnd, text.size());
        std::string bytes(text.size(), '\0');
        // Takes exactly as many bytes as were duplicated, so that what is read and what the log
        // has stay in step. When nothing was duplicated, the whole text is read and offered to the
        // log as a copy.
        ssize_t count = read(readEnd, bytes.data(), teed > 0 ? teed : bytes.size());
        EXPECT_EQ(count, static_cast<ssize_t>(teed > 0 ? teed : text.size()));
        size_t inPipe = teed > 0 ? teed : logFileCopyRelayed(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                             static_cast<size_t>(count));
        // Splits what was read into the part the log's pipe holds and the part that is lost. After
        // a successful duplication the two counts are equal and the loss is 0.
        logFileRelayed(source, inPipe, static_cast<size_t>(count) - inPipe);
        return inPipe;
    }
};

TEST_F(LogFileTest, RelayedBytesGoThroughTheLogsPipeInTheVisibleFormAndInTheStreamsOrder) {
    open("relayed.log");
    RelayedPipe web;
    RelayedPipe database;
    writeText("EventSystem:\n");
    // Counts raw bytes and not the longer visible form: 6 for "plain ", 1 for the escape, 4 for
    // "[31m", 3 for "red", the delete and the newline.
    EXPECT_EQ(web.relay(2, "plain \x1b[31mred\x7f\n"), 16u);
    writeText("a message\n");
    // A sequence cut between two reads, another source's bytes in between
    // (with the headers the console writer gives), and one left open at the
    // end.
    web.relay(2, "caf\xc3");
    writeText("\nDatabase:\n");
    database.relay(0, "other source\n");
    writeText("Webserver:\n");
    // The first byte completes the é begun by 0xc3 in the earlier read. 0xc2 0x9b is a control
    // character beyond ASCII, shown as M-^[, and the last two bytes start a sequence of three.
    web.relay(2, "\xa9 \xc2\x9b\n\xe2\x82");
    // Tells the log that no more bytes of this source will come. The sequence still open can then
    // be given out: its first byte as it is, 0x82 as M-^B.
    logFileRelayEnded(2);
    closeFlushed();
    std::vector<std::string> lines = splitLines(readFile(at("relayed.log")));
    std::vector<std::string> expected = {"EventSystem:", "plain ^[[31mred^?", "a message", "caf",      "Database:",
                                         "other source", "Webserver:",        "\xc3\xa9 M-^[", "\xe2M-^B"};
    ASSERT_EQ(lines.size(), expected.size()) << readFile(at("relayed.log"));
    for (size_t index = 0; index < lines.size(); ++index) {
        EXPECT_TRUE(hasStamp(lines[index])) << lines[index];
        EXPECT_EQ(lines[index].substr(stampLength), expected[index]);
    }
}

TEST_F(LogFileTest, RelayedBytesThatFindTheLogsPipesFullAreCountedAndReported) {
    options.queueBytes = 64 * 1024;
    open("relayed-overflow.log");
    RelayedPipe web;
    holdLogWriterForTests(true);
    std::vector<std::string> given;
    std::string pending;
    uint64_t givenBytes = 0;
    size_t inPipe = 0;
    for (int number = 0; number < 2000; ++number) {
        given.push_back(numberedLine(number, 99));
        pending += given.back() + "\n";
        givenBytes += 100;
        // Cut wherever 4 KiB end, as a C library's buffer cuts a stream.
        if (pending.size() >= 4096) {
            // 4096 is not a multiple of the 100 bytes of a line, so the cuts fall inside lines and
            // a loss can begin there as well.
            inPipe += web.relay(1, pending.substr(0, 4096));
            pending.erase(0, 4096);
        }
    }
    // Of the 200000 bytes, 48 blocks of 4096 have gone by now, and the remaining 3392 follow here.
    inPipe += web.relay(1, pending);
    EXPECT_GT(inPipe, 0u);
    EXPECT_LT(inPipe, givenBytes);
    ASSERT_TRUE(warningWaits(flushBoundMs));
    EXPECT_NE(takeWarning().find("does not keep up"), std::string::npos);
    EXPECT_EQ(logFileUnreportedLoss(), givenBytes - inPipe);
    holdLogWriterForTests(false);
    ASSERT_TRUE(flushLogFile(flushBoundMs));
    writeText("moving again\n");
    closeFlushed();
    LossReading reading = readAroundLoss(readFile(at("relayed-overflow.log")), given);
    // The lines are printable ASCII, so their visible form has as many bytes as the raw text and
    // the two counts can be compared directly.
    EXPECT_EQ(reading.landed, inPipe);
    EXPECT_EQ(reading.reported, static_cast<int64_t>(givenBytes - inPipe));
    ASSERT_EQ(reading.after.size(), 1u);
    EXPECT_EQ(reading.after[0], "moving again");
}

TEST_F(LogFileTest, AWriterThatWasKilledNeverStopsTheCaller) {
    options.queueBytes = 64 * 1024;
    open("killed-writer.log");
    int writer = logFileWriterProcess();
    ASSERT_GT(writer, 0);
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    // Waits for the real end, since a signal just sent does not mean that the writer has stopped
    // reading.
    ASSERT_TRUE(processEnds(writer, flushBoundMs));
    // Every call returns: the relay's pipes fill up (a pipe without its
    // reader would raise SIGPIPE here), the queue fills up, and what finds
    // no room is counted.
    RelayedPipe web;
    uint64_t relayed = 0;
    for (int number = 0; number < 2000; ++number) {
        writeText(numberedLine(number, 60) + "\n");
        relayed += web.relay(1, std::string(1024, 'r') + "\n");
        logFileWake();
    }
    // The relay hands over 1025 bytes a round. With nobody reading, the pipes must have filled
    // before the 2000 rounds were over.
    EXPECT_LT(relayed, 2000u * 1025u);
    ASSERT_TRUE(warningWaits(flushBoundMs));
    EXPECT_NE(takeWarning().find("does not keep up"), std::string::npos);
    EXPECT_GT(logFileUnreportedLoss(), 0u);
    // No writer is left to confirm anything, so both the flush and the close must report failure
    // instead of waiting for ever.
    EXPECT_FALSE(flushLogFile(flushBoundMs));
    EXPECT_FALSE(closeLogFile(flushBoundMs));
}

// A mount namespace of the test's own, so that nothing it mounts outlives it.
bool ownMountNamespace(std::string* why) {
    // Needs privileges that an ordinary user lacks; the callers then skip their test with the
    // reason given here.
    if (unshare(CLONE_NEWNS) != 0) {
        *why = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    // A new namespace starts with copies of the mounts, and shared ones would pass later mounts on
    // to the original namespace. Making them private, down the whole tree, cuts that tie.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("private mounts: ") + std::strerror(errno);
        return false;
    }
    return true;
}

TEST_F(LogFileTest, AFullDiskIsWarnedOnceAndTheLogSaysHowMuchWasLostWhenItTakesLinesAgain) {
    std::string why;
    if (!ownMountNamespace(&why)) {
        GTEST_SKIP() << "no mount namespace for a small filesystem: " << why;
    }
    std::filesystem::path disk = at("disk");
    std::filesystem::create_directory(disk);
    // Of the 128 KiB the filler takes half, which leaves about 64 KiB for 3000 lines that need 71
    // bytes each with their stamps, 213000 in all.
    if (mount("zarvo-log-test", disk.c_str(), "tmpfs", 0, "size=128k,mode=0755") != 0) {
        GTEST_SKIP() << "a small tmpfs cannot be mounted here: " << std::strerror(errno);
    }
    // Room that can be given back later.
    {
        std::ofstream filler(disk / "filler", std::ios::binary);
        filler << std::string(64 * 1024, 'f');
    }
    open("disk/full.log");
    std::vector<std::string> given;
    uint64_t givenBytes = 0;
    for (int number = 0; number < 3000; ++number) {
        given.push_back(numberedLine(number, 40));
        writeText(given.back() + "\n");
        givenBytes += given.back().size() + 1;
        if (number % 100 == 99) {
            // The flush succeeds even when the disk is full: it says that the writer has dealt
            // with the bytes, not that they have landed.
            ASSERT_TRUE(flushLogFile(flushBoundMs));
        }
    }
    ASSERT_TRUE(flushLogFile(flushBoundMs));
    ASSERT_TRUE(warningWaits(flushBoundMs));
    std::string warning = takeWarning();
    EXPECT_NE(warning.find((disk / "full.log").string()), std::string::npos) << warning;
    EXPECT_NE(warning.find(std::strerror(ENOSPC)), std::string::npos) << warning;
    EXPECT_EQ(takeWarning(), "");
    EXPECT_GT(logFileUnreportedLoss(), 0u);

    // Gives back 64 KiB. The writer finds out with the next line, ahead of which it has to put the
    // note.
    std::filesystem::remove(disk / "filler");
    writeText("room again\n");
    ASSERT_TRUE(flushLogFile(flushBoundMs));
    // The count goes back to 0 once the note is in the file, so the same loss is not reported
    // twice.
    EXPECT_EQ(logFileUnreportedLoss(), 0u);
    EXPECT_FALSE(warningWaits(0));
    closeFlushed();
    LossReading reading = readAroundLoss(readFile(disk / "full.log"), given);
    EXPECT_GT(reading.landed, 0u);
    EXPECT_EQ(reading.reported, static_cast<int64_t>(givenBytes - reading.landed));
    ASSERT_EQ(reading.after.size(), 1u);
    EXPECT_EQ(reading.after[0], "room again");
    umount2(disk.c_str(), MNT_DETACH);
}

// ---------------------------------------------------------------- a rotation that cannot be done

constexpr uid_t unprivilegedId = 65534;

enum class Blocker { directoryAtFirstRotated, unwritableDirectory };

struct BlockedRotationCase {
    Blocker blocker;
    const char* file;
    // The warning's reason, with {dir} for the test's directory.
    const char* reason;
};

void PrintTo(const BlockedRotationCase& blocked, std::ostream* out) {
    *out << (blocked.blocker == Blocker::directoryAtFirstRotated ? "directoryAtFirstRotated" : "unwritableDirectory");
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    // The search goes on behind the inserted text. Replacing a with aa would otherwise find its
    // own result again and never end.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

class BlockedRotationTest : public LogFileTest, public ::testing::WithParamInterface<BlockedRotationCase> {
protected:
    // Opens the log with what keeps the writer from rotating it in place. A
    // directory that the writer's user cannot write to, as a prepared
    // /var/log/NAME is: as root, a writer that runs as nobody (its ids are
    // the caller's at the open; the caller takes root back at once).
    void openBlocked() {
        const BlockedRotationCase& blocked = GetParam();
        if (blocked.blocker == Blocker::directoryAtFirstRotated) {
            // A file cannot be renamed over a directory, so the step that gives the full log its
            // first older name must fail.
            ASSERT_EQ(mkdir(at(std::string(blocked.file) + ".1").c_str(), 0700), 0);
            open(blocked.file);
            return;
        }
        ASSERT_EQ(mkdir(at("prepared").c_str(), 0755), 0);
        // Created in advance, because the writer will have no right to create anything in this
        // directory; it can only open what is there.
        std::ofstream(at(blocked.file));
        // Mode bits do not stop root. An ordinary user just takes the write permission away,
        // whereas root has to start the writer under another user.
        if (geteuid() != 0) {
            ASSERT_EQ(chmod(at("prepared").c_str(), 0555), 0);
            open(blocked.file);
            return;
        }
        // The other user must be able to pass through the test's directory to reach the log below
        // it.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(chown(at(blocked.file).c_str(), unprivilegedId, unprivilegedId), 0);
        // The group goes first, since changing it freely needs the root user that the next step
        // gives up. The third argument, the saved id, stays 0 and is what allows the way back.
        if (setresgid(unprivilegedId, unprivilegedId, 0) != 0) {
            GTEST_SKIP() << "cannot take another group: " << std::strerror(errno);
        }
        if (setresuid(unprivilegedId, unprivilegedId, 0) != 0) {
            // Kept before the next call, which could overwrite errno.
            int error = errno;
            ASSERT_EQ(setresgid(0, 0, 0), 0);
            GTEST_SKIP() << "cannot take another user: " << std::strerror(error);
        }
        char message[logFileMessageSize];
        int opened = openLogFile(dir.path().c_str(), blocked.file, &options, message, sizeof message);
        // Root is taken back before the result of the open is checked. An assertion in between
        // would leave the helper with the test still running as the other user.
        ASSERT_EQ(setresuid(0, 0, 0), 0);
        ASSERT_EQ(setresgid(0, 0, 0), 0);
        ASSERT_EQ(opened, 0) << message;
    }

    void unblock() {
        const BlockedRotationCase& blocked = GetParam();
        if (blocked.blocker == Blocker::directoryAtFirstRotated) {
            ASSERT_EQ(rmdir(at(std::string(blocked.file) + ".1").c_str()), 0);
        } else if (geteuid() != 0) {
            ASSERT_EQ(chmod(at("prepared").c_str(), 0755), 0);
        } else {
            // The writer kept the ids it had at the open, so the directory is handed to that user.
            // Its mode of 0755 then allows the owner to write.
            ASSERT_EQ(chown(at("prepared").c_str(), unprivilegedId, unprivilegedId), 0);
        }
    }
};

TEST_P(BlockedRotationTest, IsWarnedOnceKeepsTheSizeAndTheLogSaysWhatItCostOnceARotationWorks) {
    const BlockedRotationCase& blocked = GetParam();
    const std::string file = blocked.file;
    options.maxBytes = 1000;
    options.keep = 1;
    options.rotationRetryMs = 100;
    openBlocked();
    // A skip or a fatal failure inside openBlocked ends just that helper, so the test has to leave
    // by itself.
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    // 71 bytes a line with its stamp: 14 to a file.
    const size_t perFile = 14;
    std::vector<std::string> given;
    for (int number = 0; number < 40; ++number) {
        given.push_back(numberedLine(number, 40));
        writeText(given.back() + "\n");
        if (number % 10 == 9) {
            ASSERT_TRUE(flushLogFile(flushBoundMs));
        }
    }
    ASSERT_TRUE(warningWaits(flushBoundMs));
    std::string expected = "[WARNING] Could not rotate the log file " + at(file).string() + ": " +
                           replaced(blocked.reason, "{dir}", dir.path().string()) +
                           "; lines are lost until it can be rotated\n";
    EXPECT_EQ(takeWarning(), expected);
    // The size holds: the file keeps the lines up to its size, whole.
    std::string content = readFile(at(file));
    // 14 lines of 71 bytes make 994, and a fifteenth would make 1065. With rotation blocked, the
    // limit wins over keeping the lines.
    EXPECT_LE(content.size(), options.maxBytes);
    std::vector<std::string> lines = splitLines(content);
    ASSERT_EQ(lines.size(), perFile);
    for (size_t index = 0; index < perFile; ++index) {
        EXPECT_EQ(lines[index].substr(stampLength), given[index]);
    }
    EXPECT_FALSE(std::filesystem::is_regular_file(at(file + ".1")));
    // 26 of the 40 lines are lost, at 41 bytes each without the stamp: 1066.
    EXPECT_EQ(logFileUnreportedLoss(), (given.size() - perFile) * 41);
    // Tried again after its pause, still in vain: no second warning.
    EXPECT_FALSE(warningWaits(3 * options.rotationRetryMs));
    given.push_back("still blocked");
    writeText(given.back() + "\n");
    ASSERT_TRUE(flushLogFile(flushBoundMs));
    EXPECT_FALSE(warningWaits(0));
    // Byte for byte as before: neither the new line nor a note may go into the full file while it
    // cannot be rotated.
    EXPECT_EQ(readFile(at(file)), content);

    unblock();
    bool rotated = false;
    // Which line finds the pause over is a matter of timing, so lines are sent one at a time until
    // the older file appears, in at most 10000 / 20 = 500 rounds.
    for (int number = 0; !rotated && number < flushBoundMs / 20; ++number) {
        given.push_back("after " + std::to_string(number));
        writeText(given.back() + "\n");
        ASSERT_TRUE(flushLogFile(flushBoundMs));
        rotated = std::filesystem::is_regular_file(at(file + ".1"));
        if (!rotated) {
            // Without descriptors, poll is simply a pause of 20 ms.
            poll(nullptr, 0, 20);
        }
    }
    ASSERT_TRUE(rotated);
    EXPECT_EQ(logFileUnreportedLoss(), 0u);
    EXPECT_FALSE(warningWaits(0));
    closeFlushed();
    // The old file moved as it was; the note about the loss belongs at the top of the new one.
    EXPECT_EQ(readFile(at(file + ".1")), content);
    // The lost lines: every one given after those the old file kept, but for
    // the one that found the rotation working.
    uint64_t lost = 0;
    // Stops before the last element, the line that landed in the new file.
    for (size_t index = perFile; index + 1 < given.size(); ++index) {
        lost += given[index].size() + 1;
    }
    LossReading reading = readAroundLoss(readFile(at(file)), given, "rotated");
    EXPECT_EQ(reading.landed, 0u);
    EXPECT_EQ(reading.reported, static_cast<int64_t>(lost));
    ASSERT_EQ(reading.after.size(), 1u);
    EXPECT_EQ(reading.after[0], given.back());
}

INSTANTIATE_TEST_SUITE_P(
    Blockers, BlockedRotationTest,
    ::testing::Values(BlockedRotationCase{Blocker::directoryAtFirstRotated, "blocked.log",
                                          "{dir}/blocked.log.1: Is a directory"},
                      BlockedRotationCase{Blocker::unwritableDirectory, "prepared/blocked.log", "Permission denied"}),
    [](const ::testing::TestParamInfo<BlockedRotationCase>& info) {
        // Test names may hold letters, digits and underscores only, so the file name with its dot
        // and slash cannot serve as one.
        return info.param.blocker == Blocker::directoryAtFirstRotated ? "directoryAtFirstRotated"
                                                                      : "unwritableDirectory";
    });

// How often the writer made the temporary name in the directory: once each
// time it tried to rotate the file. Its removals are watched too: the
// kernel folds an event into the same one unread before it.
size_t attemptsSeen(int watch, const std::string& temporary) {
    size_t attempts = 0;
    // The buffer is read as event structures, so it needs their alignment, which a plain char
    // array does not promise.
    alignas(inotify_event) char events[4096];
    for (;;) {
        ssize_t count = read(watch, events, sizeof events);
        // The descriptor does not block, so a read with nothing left fails at once and ends the
        // count.
        if (count <= 0) {
            return attempts;
        }
        for (ssize_t at = 0; at < count;) {
            const inotify_event* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->len > 0 && temporary == event->name && (event->mask & IN_CREATE) != 0) {
                ++attempts;
            }
            // Events vary in length: the name follows the fixed part, and len includes its
            // padding. Stepping by the fixed size alone would land inside a name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

TEST_F(LogFileTest, AFailedRotationIsNotTriedAgainForEveryLine) {
    ASSERT_EQ(mkdir(at("paced.log.1").c_str(), 0700), 0);
    options.maxBytes = 1000;
    options.keep = 1;
    // An hour between attempts, far longer than the test can last, so a second attempt could come
    // only from a writer that ignores the pause.
    options.rotationRetryMs = 60 * 60 * 1000;
    open("paced.log");
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch starts after the open and before the first write, so it sees the rotation attempts
    // and nothing that the open itself did.
    ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_CREATE | IN_DELETE), 0);
    for (int number = 0; number < 300; ++number) {
        writeText(numberedLine(number, 40) + "\n");
        if (number % 10 == 9) {
            ASSERT_TRUE(flushLogFile(flushBoundMs));
        }
    }
    ASSERT_TRUE(warningWaits(flushBoundMs));
    // 14 of the 300 lines fit and 286 find the file full, yet just the first of these may lead to
    // an attempt.
    EXPECT_EQ(attemptsSeen(watch, ".paced.log.new"), 1u);
    close(watch);
    EXPECT_LE(readFile(at("paced.log")).size(), options.maxBytes);
}

// ---------------------------------------------------------------- a stuck disk

constexpr const char* systemPython = "/usr/bin/python3";

bool commandSucceeds(const std::string& command) {
    int status = std::system(command.c_str());
    // system returns a wait status and not an exit code. A shell that could not be started or was
    // ended by a signal counts as failure too.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The filesystem that holds writes, run as a child: commands go to its
// standard input, its reports come from its standard output.
class HeldWritesFilesystem {
public:
    bool start(const std::filesystem::path& mountPoint, std::string* why) {
        int commands[2];
        int reports[2];
        if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(reports, O_CLOEXEC) != 0) {
            *why = "pipe";
            return false;
        }
        std::string script = ZARVO_HELD_WRITES_FS;
        std::string point = mountPoint.string();
        pid_ = fork();
        if (pid_ == 0) {
            // The copies made by dup2 stay open across exec, while the original pipe ends close
            // with it, so the child keeps its ends just as standard input and output.
            dup2(commands[0], STDIN_FILENO);
            dup2(reports[1], STDOUT_FILENO);
            // The -f keeps a FUSE program in the foreground. In the background it would run as
            // another process, and stop would signal the wrong one.
            execl(systemPython, systemPython, script.c_str(), point.c_str(), "-f", static_cast<char*>(nullptr));
            // Reached only when exec failed; 127 is the shell's code for a command that was not
            // found.
            _exit(127);
        }
        close(commands[0]);
        // Unless the parent closes its copy, a filesystem that dies would not show as the end of
        // the pipe, and the wait would last until its timeout.
        close(reports[1]);
        commands_ = commands[1];
        reports_ = reports[0];
        // The caller must not open the log before the mount is in place, or the file would land in
        // the plain directory beneath it.
        if (!awaitReport("mounted", why)) {
            return false;
        }
        return true;
    }

    void send(const char* command) {
        std::string line = std::string(command) + "\n";
        ASSERT_EQ(write(commands_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // Waits, bounded, for the report line.
    bool awaitReport(const std::string& word, std::string* why) {
        for (;;) {
            size_t end = received_.find('\n');
            while (end != std::string::npos) {
                std::string line = received_.substr(0, end);
                // Lines other than the one wanted are dropped for good, so reports have to be
                // awaited in the order in which they are sent.
                received_.erase(0, end + 1);
                if (line == word) {
                    return true;
                }
                end = received_.find('\n');
            }
            pollfd entry{reports_, POLLIN, 0};
            // The 30 seconds apply to each wait for more bytes and start anew when some arrive.
            if (poll(&entry, 1, 30000) != 1) {
                *why = "no report \"" + word + "\" from the filesystem";
                return false;
            }
            char chunk[256];
            ssize_t count = read(reports_, chunk, sizeof chunk);
            if (count <= 0) {
                *why = "the filesystem ended before it reported \"" + word + "\"";
                return false;
            }
            received_.append(chunk, static_cast<size_t>(count));
        }
    }

    void stop(const std::filesystem::path& mountPoint) {
        if (pid_ <= 0) {
            return;
        }
        // The mount is detached before its process is killed: a FUSE mount without its process
        // stays in place and answers with errors. Detaching works even while a file on it is open.
        umount2(mountPoint.c_str(), MNT_DETACH);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        close(commands_);
        close(reports_);
    }

private:
    pid_t pid_ = -1;
    int commands_ = -1;
    int reports_ = -1;
    // Holds bytes that came after the last line used, such as half a report, for the next call.
    std::string received_;
};

TEST_F(LogFileTest, ADiskThatHoldsItsWritesNeverHoldsTheCaller) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "/dev/fuse is not usable here: " << std::strerror(errno);
    }
    if (!commandSucceeds(std::string(systemPython) + " -c 'import fuse' 2>/dev/null")) {
        GTEST_SKIP() << "the system's python3 has no fuse module (Debian's python3-fuse; scripts/install-deps "
                        "installs it)";
    }
    std::string why;
    if (!ownMountNamespace(&why)) {
        GTEST_SKIP() << "no mount namespace for the filesystem: " << why;
    }
    std::filesystem::path mountPoint = at("stuck");
    std::filesystem::create_directory(mountPoint);
    HeldWritesFilesystem filesystem;
    if (!filesystem.start(mountPoint, &why)) {
        // Clears up a half-finished start too, and does nothing when the fork had failed.
        filesystem.stop(mountPoint);
        GTEST_SKIP() << "the filesystem that holds writes cannot be mounted here: " << why;
    }
    options.queueBytes = 64 * 1024;
    open("stuck/held.log");
    writeText("before the disk stuck\n");
    ASSERT_TRUE(flushLogFile(flushBoundMs));

    filesystem.send("hold");
    ASSERT_TRUE(filesystem.awaitReport("holding", &why)) << why;
    writeText("the write that sticks\n");
    logFileWake();
    // The flood may begin only once the filesystem confirms that it holds a write. Before that the
    // writer could still empty the queue, and the losses would depend on timing.
    ASSERT_TRUE(filesystem.awaitReport("held", &why)) << why;
    // The writer is stuck in a write now; every call still returns, and a
    // flush gives up.
    uint64_t givenWhileStuck = 0;
    // 5000 lines of 51 bytes make 255000, about four times the queue. That the loop ends at all
    // shows that the caller is not held.
    for (int number = 0; number < 5000; ++number) {
        std::string line = numberedLine(number, 50) + "\n";
        writeText(line);
        givenWhileStuck += line.size();
    }
    EXPECT_FALSE(flushLogFile(100));
    ASSERT_TRUE(warningWaits(flushBoundMs));
    EXPECT_NE(takeWarning().find("does not keep up"), std::string::npos);
    EXPECT_GT(logFileUnreportedLoss(), 0u);
    // Some lines must have been taken into the queue before it filled, so the loss is smaller than
    // what was given.
    EXPECT_LT(logFileUnreportedLoss(), givenWhileStuck);

    filesystem.send("release");
    ASSERT_TRUE(flushLogFile(flushBoundMs));
    writeText("the disk moves again\n");
    closeFlushed();
    std::vector<std::string> lines = splitLines(readFile(mountPoint / "held.log"));
    // At least the two lines from before the flood, the note and the last line; how many queued
    // lines lie in between depends on how much the queue took.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].substr(stampLength), "before the disk stuck");
    EXPECT_EQ(lines[1].substr(stampLength), "the write that sticks");
    int notes = 0;
    for (const std::string& line : lines) {
        notes += reportedLoss(line) > 0 ? 1 : 0;
    }
    EXPECT_EQ(notes, 1);
    EXPECT_EQ(lines.back().substr(stampLength), "the disk moves again");
    // Comes after the file has been read, because the log lives on the mount that this takes away.
    filesystem.stop(mountPoint);
}

} // namespace
