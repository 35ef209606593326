#include "temp_dir.h"
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "scripted_platform.h"

// Declared by hand instead of through a header: changed parameter types show up as a link error,
// but a changed return type would not, so keep both lines in step with the definitions.
int findPort(const char* label, int port);
int launcherMain(int argc, char** argv);

namespace {

namespace fs = std::filesystem;

const std::string green = "\x1b[1;32m";
const std::string red = "\x1b[1;31m";
const std::string reset = "\x1b[0m";
// The newline sits inside the coloured part and the reset follows it. The comparisons are exact,
// so this order matters in each expected text below.
const std::string inputFailure = red + "Input failure\n" + reset;
const std::string notice = red + "[NOTICE] Zarvo not running with root privileges!\n" + reset;


// Returns a descriptor positioned at the start of the content, or -1. The name is unlinked at
// once, so the file lives just as long as its descriptors and nothing has to be cleaned up after a
// crash. The caller closes the descriptor.
int temporaryFile(const std::string& content) {
    std::string pattern = (fs::temp_directory_path() / "zarvo-stream-XXXXXX").string();
    // mkstemp overwrites the six X characters in place, which is why the pattern is a mutable
    // string.
    int fd = mkstemp(pattern.data());
    if (fd < 0) {
        return -1;
    }
    unlink(pattern.c_str());
    if (!content.empty() && write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        close(fd);
        return -1;
    }
    // The write left the offset at the end; without the rewind a reader would meet the end of the
    // file at once.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Standard input reads the given bytes, then its end. Whatever the stream had
// buffered from an earlier script is dropped on the way in and out.
class ScriptedStdin {
public:
    // The constructor cannot use a fatal assertion to stop the test, so failures stay in the
    // members and the test asks ready() afterwards.
    explicit ScriptedStdin(const std::string& content) {
        fd_ = temporaryFile(content);
        saved_ = dup(0);
        __fpurge(stdin);
        dup2(fd_, 0);
        // The end-of-file flag belongs to the stream, not to the descriptor, so one left over from
        // an earlier script would otherwise carry into this one.
        clearerr(stdin);
    }
    ~ScriptedStdin() {
        // Purging comes before the descriptor is switched back, so script bytes that were buffered
        // but never read cannot turn up as real input later.
        __fpurge(stdin);
        dup2(saved_, 0);
        clearerr(stdin);
        close(saved_);
        close(fd_);
    }
    ScriptedStdin(const ScriptedStdin&) = delete;
    ScriptedStdin& operator=(const ScriptedStdin&) = delete;
    bool ready() const { return fd_ >= 0 && saved_ >= 0; }
    // How far the process has read the bytes; 0 when nobody read.
    off_t consumed() const { return lseek(fd_, 0, SEEK_CUR); }

private:
    int fd_ = -1;
    int saved_ = -1;
};

class CapturedStdout {
public:
    CapturedStdout() {
        // Text still buffered from before belongs to the old output; without this flush it would
        // land in the capture.
        std::fflush(stdout);
        fd_ = temporaryFile("");
        saved_ = dup(1);
        dup2(fd_, 1);
    }
    // Covers an early return by a fatal assertion: standard output is put back even when the test
    // never reached finish().
    ~CapturedStdout() { finish(); }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;
    bool ready() const { return fd_ >= 0 && saved_ >= 0; }

    // Flushes while descriptor 1 still points at the file, then restores it and reads the file
    // back. saved_ turning -1 marks the work as done, so a second call, such as the destructor's,
    // just returns the kept text.
    std::string finish() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
            std::string text;
            char chunk[4096];
            ssize_t got = 0;
            off_t offset = 0;
            // The shared offset stands at the end after the writes, so the file is read with pread
            // and an offset of its own, starting at 0.
            while ((got = pread(fd_, chunk, sizeof chunk, offset)) > 0) {
                text.append(chunk, static_cast<size_t>(got));
                offset += got;
            }
            close(fd_);
            output_ = text;
        }
        return output_;
    }

private:
    int fd_ = -1;
    int saved_ = -1;
    std::string output_;
};

class WorkingDirectory {
public:
    WorkingDirectory() : previous_(fs::current_path()) { fs::current_path(dir_.path()); }
    // The destructor body runs before the members are destroyed, so the process has already left
    // the directory when dir_ goes away.
    ~WorkingDirectory() { fs::current_path(previous_); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    const fs::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    fs::path previous_;
};

// The stream closes on return, so the full content is in place before the launcher opens the file.
// Existing content is replaced.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

// Collects the suggestions in the order shown, one per prompt. atoi stops at the closing bracket,
// so a prompt ending in "[4321]:" yields 4321.
std::vector<int> promptedSuggestions(const std::string& output) {
    const std::string prompt = "Which port do you want to use? Enter Port or Press enter to use [";
    std::vector<int> found;
    for (size_t at = output.find(prompt); at != std::string::npos; at = output.find(prompt, at + 1)) {
        found.push_back(std::atoi(output.c_str() + at + prompt.size()));
    }
    return found;
}

// Expected texts name the n-th suggestion shown as {Sn}; it is only known
// once the output has been read.
std::string expand(std::string text, const std::vector<int>& suggestions) {
    // With suggestions 4321 and 2000, "probe {S2}" becomes "probe 2000". A name beyond the number
    // of prompts seen stays in the text and so makes the comparison fail.
    for (size_t i = suggestions.size(); i > 0; --i) {
        std::string name = "{S" + std::to_string(i) + "}";
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name)) {
            text.replace(at, name.size(), std::to_string(suggestions[i - 1]));
        }
    }
    return text;
}

// The second argument is the position of the suggestion, not a port: refused("80", 1) ends in
// "[{S1}]:", which expand() fills in later.
std::string refused(const std::string& port, int suggestion) {
    return red + "Webserver: Could not bind port " + port + "\n" + reset +
           "Which port do you want to use? Enter Port or Press enter to use [{S" + std::to_string(suggestion) + "}]:\n";
}

std::string accepted(const std::string& port) {
    return green + "Webserver: Using port " + port + "\n" + reset;
}

// One call of findPort. busy maps a port to the number of its probes that fail before it counts as
// free; output, events and result may contain {Sn} names.
struct PortCase {
    const char* name;
    std::map<int, int> busy;
    int port;
    std::string input;
    std::string output;
    std::vector<std::string> events;
    std::string result;
    // Every probe fails while fewer than this many were made.
    int allBusy = 0;
};

// In "end of input", port 80 fails twice: each refusal meets a failed read and a pause of 1000,
// then the same port is tried again, and the third probe succeeds. In "typed 65536" the events go
// straight from "probe 80" to "probe {S2}", because a port out of range is refused without a
// probe.
std::vector<PortCase> portCases() {
    const int always = alwaysBusy;
    // An answer counts up to nine characters and the rest of its line is dropped: "123456789012"
    // is refused as 123456789 and the next line is read as the next answer, while "000008080999"
    // gives 000008080, thus 8080. The row with zero bytes sets allBusy to 2, so both 80 and the
    // first suggestion fail.
    return {
        {"free port", {}, 8080, "1234\n", accepted("8080"), {"probe 8080"}, "8080"},
        {"lowest port", {}, 1, "", accepted("1"), {"probe 1"}, "1"},
        {"empty answer", {{80, always}}, 80, "\n", refused("80", 1) + accepted("{S1}"), {"probe 80", "probe {S1}"}, "{S1}"},
        {"answer 0", {{80, always}}, 80, "0\n", refused("80", 1) + accepted("{S1}"), {"probe 80", "probe {S1}"}, "{S1}"},
        {"negative answer", {{80, always}}, 80, "-8080\n", refused("80", 1) + accepted("{S1}"), {"probe 80", "probe {S1}"}, "{S1}"},
        {"text answer", {{80, always}}, 80, "abc8080\n", refused("80", 1) + accepted("{S1}"), {"probe 80", "probe {S1}"}, "{S1}"},
        {"leading blanks", {{80, always}}, 80, " \t 8080\n", refused("80", 1) + accepted("8080"), {"probe 80", "probe 8080"}, "8080"},
        {"plus sign", {{80, always}}, 80, "+8080\n", refused("80", 1) + accepted("8080"), {"probe 80", "probe 8080"}, "8080"},
        {"letters after digits", {{80, always}}, 80, "8080abc\n", refused("80", 1) + accepted("8080"), {"probe 80", "probe 8080"}, "8080"},
        {"answer without newline", {{80, always}}, 80, "8080", refused("80", 1) + accepted("8080"), {"probe 80", "probe 8080"}, "8080"},
        {"typed port busy too", {{80, always}, {443, always}}, 80, "443\n\n",
         refused("80", 1) + refused("443", 2) + accepted("{S2}"), {"probe 80", "probe 443", "probe {S2}"}, "{S2}"},
        {"8 characters taken with the newline", {{80, always}, {8080, 1}}, 80, "00008080\n9090\n",
         refused("80", 1) + refused("8080", 2) + accepted("9090"), {"probe 80", "probe 8080", "probe 9090"}, "9090"},
        {"9 characters and their newline are one answer", {{80, always}, {8080, 1}}, 80, "000008080\n9090\n",
         refused("80", 1) + refused("8080", 2) + accepted("9090"), {"probe 80", "probe 8080", "probe 9090"}, "9090"},
        {"rest of a long answer dropped", {{80, always}}, 80, "123456789012\n8080\n",
         refused("80", 1) + refused("123456789", 2) + accepted("8080"), {"probe 80", "probe 8080"}, "8080"},
        {"long answer at the end of input", {{80, always}}, 80, "000008080999",
         refused("80", 1) + accepted("8080"), {"probe 80", "probe 8080"}, "8080"},
        {"zero bytes in a long answer", {}, 80, std::string(11, '\0') + "\n8080\n",
         refused("80", 1) + refused("{S1}", 2) + accepted("8080"), {"probe 80", "probe {S1}", "probe 8080"}, "8080", 2},
        {"typed 65535", {{80, always}}, 80, "65535\n", refused("80", 1) + accepted("65535"), {"probe 80", "probe 65535"}, "65535"},
        {"typed 65536", {{80, always}}, 80, "65536\n\n",
         refused("80", 1) + refused("65536", 2) + accepted("{S2}"), {"probe 80", "probe {S2}"}, "{S2}"},
        {"caller port 0", {}, 0, "\n", refused("0", 1) + accepted("{S1}"), {"probe {S1}"}, "{S1}"},
        {"caller port -5", {}, -5, "\n", refused("-5", 1) + accepted("{S1}"), {"probe {S1}"}, "{S1}"},
        {"caller port 70000", {}, 70000, "\n", refused("70000", 1) + accepted("{S1}"), {"probe {S1}"}, "{S1}"},
        {"caller port 65536", {}, 65536, "8080\n", refused("65536", 1) + accepted("8080"), {"probe 8080"}, "8080"},
        {"end of input", {{80, 2}}, 80, "",
         refused("80", 1) + inputFailure + refused("80", 2) + inputFailure + accepted("80"),
         {"probe 80", "pause 1000", "probe 80", "pause 1000", "probe 80"}, "80"},
        {"end of input after an answer", {{80, always}, {443, 1}}, 80, "443\n",
         refused("80", 1) + refused("443", 2) + inputFailure + accepted("443"),
         {"probe 80", "probe 443", "pause 1000", "probe 443"}, "443"},
    };
}

// Compares what findPort wrote, did and returned with a row whose texts
// name the random suggestions by their order; returns those suggestions.
std::vector<int> expectPromptOutcome(const std::string& output, int result, const std::string& expectedOutput,
                                     const std::vector<std::string>& expectedEvents,
                                     const std::string& expectedResult) {
    std::vector<int> suggestions = promptedSuggestions(output);
    // The suggestions come from this same output, so this checks the wording and order but accepts
    // any number shown. The events below tie that number to the port really probed, and
    // SuggestionsAreAlwaysPortsFrom1000Up checks the range.
    EXPECT_EQ(output, expand(expectedOutput, suggestions));
    std::vector<std::string> events;
    for (const std::string& event : expectedEvents) {
        events.push_back(expand(event, suggestions));
    }
    EXPECT_EQ(platformScript().events, events);
    EXPECT_EQ(std::to_string(result), expand(expectedResult, suggestions));
    return suggestions;
}

TEST(FindPort, ProbesAsksAndSettles) {
    // A fixed seed gives rand the same sequence in each run, so a failure can be repeated.
    std::srand(7);
    for (const PortCase& row : portCases()) {
        SCOPED_TRACE(row.name);
        // Probes and events pile up in the script, so a row without this reset would be judged
        // with the previous row's events.
        resetPlatformScript();
        platformScript().busyProbes = row.busy;
        platformScript().allBusyProbes = row.allBusy;
        ScriptedStdin input(row.input);
        ASSERT_TRUE(input.ready());
        CapturedStdout captured;
        ASSERT_TRUE(captured.ready());
        int result = findPort("Webserver", row.port);
        // The capture ends before the expectations, so that failure messages go to the real
        // standard output and not into the captured text.
        std::string output = captured.finish();

        std::vector<int> suggestions = expectPromptOutcome(output, result, row.output, row.events, row.result);
        for (const std::string& address : platformScript().probedAddresses) {
            EXPECT_EQ(address, "0.0.0.0");
        }
        // No prompt means the first port was free. Rows with empty input are left out because
        // their offset would be 0 even after a read.
        if (suggestions.empty() && !row.input.empty()) {
            EXPECT_EQ(input.consumed(), 0) << "a free port must not touch standard input";
        }
        // Whatever came before a pause is already out, the failure last.
        for (long written : platformScript().outputAtPause) {
            // Each entry is the output size at the moment of a pause. The failure text is 25 bytes
            // long, so for a size of 200 the bytes 175 to 199 must be that text; text still held
            // in a buffer would break this. The lower bound also keeps the subtraction below from
            // wrapping.
            ASSERT_GE(written, static_cast<long>(inputFailure.size()));
            ASSERT_LE(written, static_cast<long>(output.size()));
            EXPECT_EQ(output.substr(static_cast<size_t>(written) - inputFailure.size(), inputFailure.size()), inputFailure);
        }
    }
}

// Standard input is a terminal (the far end of a pseudo-terminal) on which
// the given keys have already been typed; the terminal's line editing is on,
// so Ctrl-D (0x04) ends a read. A read that waits for more keys would hang
// the test for good: the alarm ends it instead.
class TypedTerminal {
public:
    // Each early return leaves saved_ at -1, which makes ready() false and tells the destructor
    // that descriptor 0 was never replaced.
    explicit TypedTerminal(const std::string& keys) {
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            return;
        }
        terminal_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        // The keys are queued on the master side before anything reads, and the terminal hands
        // them out line by line. Its echo goes back to the master, so typed keys do not show up in
        // the captured output.
        if (terminal_ < 0 || write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
            return;
        }
        saved_ = dup(0);
        __fpurge(stdin);
        dup2(terminal_, 0);
        clearerr(stdin);
        alarm(20);
    }
    ~TypedTerminal() {
        // Cancelled first, so the time limit of one row cannot strike during a later one.
        alarm(0);
        if (saved_ >= 0) {
            __fpurge(stdin);
            dup2(saved_, 0);
            clearerr(stdin);
            close(saved_);
        }
        if (terminal_ >= 0) {
            close(terminal_);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }
    TypedTerminal(const TypedTerminal&) = delete;
    TypedTerminal& operator=(const TypedTerminal&) = delete;
    bool ready() const { return saved_ >= 0 && isatty(0) == 1; }

private:
    int master_ = -1;
    int terminal_ = -1;
    int saved_ = -1;
};

// Unlike a file at its end, a terminal can deliver more after a failed read. The rows check that
// one Ctrl-D costs one pause and a new probe of the same port, and that the following keys still
// arrive.
TEST(FindPort, CtrlDOnATerminalFailsOneReadOnly) {
    // Kept as a string of its own because a hex escape takes in all hex digits that follow: "\x04"
    // written together with "8080" in one literal would be read as a single, much larger number.
    const std::string ctrlD = "\x04";
    struct Row {
        const char* name;
        std::map<int, int> busy;
        std::string keys;
        std::string output;
        std::vector<std::string> events;
        std::string result;
    };
    // First row: 80 fails, Ctrl-D fails the read, 80 fails again after the pause, then "8080" is
    // read and found free. That makes two prompts but one failure message.
    const std::vector<Row> rows{
        {"Ctrl-D, then an answer", {{80, 2}}, ctrlD + "8080\n",
         refused("80", 1) + inputFailure + refused("80", 2) + accepted("8080"),
         {"probe 80", "pause 1000", "probe 80", "probe 8080"}, "8080"},
        {"Ctrl-D twice, then Enter", {{80, 3}}, ctrlD + ctrlD + "\n",
         refused("80", 1) + inputFailure + refused("80", 2) + inputFailure + refused("80", 3) + accepted("{S3}"),
         {"probe 80", "pause 1000", "probe 80", "pause 1000", "probe 80", "probe {S3}"}, "{S3}"},
        // Ctrl-D after typed characters hands them over without a newline; a
        // second one ends the input, and only for that answer.
        {"answer ended by Ctrl-D", {{80, alwaysBusy}, {8080, 1}}, "8080" + ctrlD + ctrlD + "9090\n",
         refused("80", 1) + refused("8080", 2) + accepted("9090"), {"probe 80", "probe 8080", "probe 9090"}, "9090"},
        {"long answer, then the next line", {{80, alwaysBusy}}, "123456789012\n8080\n",
         refused("80", 1) + refused("123456789", 2) + accepted("8080"), {"probe 80", "probe 8080"}, "8080"},
    };
    std::srand(5);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        resetPlatformScript();
        platformScript().busyProbes = row.busy;
        TypedTerminal terminal(row.keys);
        ASSERT_TRUE(terminal.ready());
        CapturedStdout captured;
        ASSERT_TRUE(captured.ready());
        int result = findPort("Webserver", 80);
        std::string output = captured.finish();
        expectPromptOutcome(output, result, row.output, row.events, row.result);
    }
}

TEST(FindPort, SuggestionsAreAlwaysPortsFrom1000Up) {
    // With every probe failing and every answer empty, each suggestion is
    // probed in turn, so a few thousand passes per seed sample the formula.
    const int passes = 3000;
    for (unsigned seed : {1u, 2u, 3u, 42u, 1234567u, 0xdeadbeefu}) {
        SCOPED_TRACE(seed);
        std::srand(seed);
        resetPlatformScript();
        // Probes 1 to 3000 fail and number 3001 succeeds, so the run ends by itself, having used
        // one newline of the input for each prompt.
        platformScript().allBusyProbes = passes;
        ScriptedStdin input(std::string(passes, '\n'));
        ASSERT_TRUE(input.ready());
        CapturedStdout captured;
        ASSERT_TRUE(captured.ready());
        int result = findPort("Webserver", 80);
        std::vector<int> suggestions = promptedSuggestions(captured.finish());

        const std::vector<int>& probed = platformScript().probedPorts;
        ASSERT_EQ(suggestions.size(), static_cast<size_t>(passes));
        // One probe more than there are suggestions, because the first one goes to the caller's
        // port 80. That is why suggestion i is compared with probe i + 1 below.
        ASSERT_EQ(probed.size(), static_cast<size_t>(passes + 1));
        for (size_t i = 0; i < suggestions.size(); ++i) {
            ASSERT_GE(suggestions[i], 1000) << "pass " << i;
            ASSERT_LE(suggestions[i], 65535) << "pass " << i;
            ASSERT_EQ(probed[i + 1], suggestions[i]) << "pass " << i;
        }
        EXPECT_EQ(result, suggestions.back());
    }
}

// A writable array, since argv is made of plain char pointers and a string literal may not be
// bound to one.
char programName[] = "bin/zarvo";
char* launcherArguments[] = {programName, nullptr};

struct LaunchOutcome {
    int status;
    std::string output;
};

// Runs the launcher without arguments. The braces evaluate from left to right and finish() copies
// the output before the guards restore both descriptors.
LaunchOutcome launch(const std::string& input) {
    ScriptedStdin scripted(input);
    CapturedStdout captured;
    int status = launcherMain(1, launcherArguments);
    return {status, captured.finish()};
}

// cwd is built before SetUp and anew for each test, so relative paths such as "lib/launcher.ini"
// start in a directory of the test's own.
class LaunchFlow : public ::testing::Test {
protected:
    void SetUp() override {
        resetPlatformScript();
        std::srand(11);
    }
    WorkingDirectory cwd;
};

TEST_F(LaunchFlow, NoticeComesFirstAndOnlyWithoutRoot) {
    struct Row {
        int admin;
        std::string before;
    };
    for (const Row& row : {Row{0, notice}, Row{1, ""}}) {
        SCOPED_TRACE(row.admin);
        resetPlatformScript();
        platformScript().admin = row.admin;
        platformScript().busyProbes = {{80, alwaysBusy}};
        // The first run saves 8080 in this directory. Left there, it would be the second run's
        // first candidate, and neither the refusal of 80 nor the prompt would appear.
        fs::remove_all("lib");
        fs::create_directories("lib");
        LaunchOutcome outcome = launch("8080\n");
        std::vector<int> suggestions = promptedSuggestions(outcome.output);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.output, expand(row.before + refused("80", 1) + accepted("8080"), suggestions));
        EXPECT_EQ(platformScript().adminCalls, 1);
    }
}

TEST_F(LaunchFlow, WithoutFileTheChosenPortIsSavedBeforeStartup) {
    fs::create_directories("lib");
    platformScript().busyProbes = {{80, alwaysBusy}};
    LaunchOutcome outcome = launch("8080\n");
    std::vector<int> suggestions = promptedSuggestions(outcome.output);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, expand(refused("80", 1) + accepted("8080"), suggestions));
    EXPECT_EQ(platformScript().events, (std::vector<std::string>{"probe 80", "probe 8080", "startup"}));
    // The script notes the file's content when startup is called, which proves that the save came
    // first; the next check shows that it still holds after the run.
    EXPECT_EQ(platformScript().configAtStartup, "webPort=8080\n");
    EXPECT_EQ(readFile("lib/launcher.ini"), "webPort=8080\n");
    EXPECT_EQ(platformScript().startupPort, 8080);
    EXPECT_EQ(platformScript().startupArgc, 1);
    // Compares pointers: the argument array itself must be handed on, not a copy of it.
    EXPECT_EQ(platformScript().startupArgv, launcherArguments);
}

TEST_F(LaunchFlow, ExistingFileGivesTheFirstCandidateAndIsRewritten) {
    fs::create_directories("lib");
    // Blank lines, lines without an equals sign and a carriage return before the newline are
    // tolerated, and the last webPort wins. 8081 is therefore never probed, and the rewritten file
    // keeps just the one line.
    writeFile("lib/launcher.ini", "\nnote\nwebPort=8081\r\nwebPort=8082\n");
    LaunchOutcome outcome = launch("");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, accepted("8082"));
    EXPECT_EQ(platformScript().events, (std::vector<std::string>{"probe 8082", "startup"}));
    EXPECT_EQ(readFile("lib/launcher.ini"), "webPort=8082\n");
    EXPECT_EQ(platformScript().startupPort, 8082);
}

TEST_F(LaunchFlow, PortOutsideTheRangeInTheFileIsReplaced) {
    // A value with no digits reads as port 0; the line after the refusal
    // says so, once, for the value that is in force.
    const std::string noNumber = " the value of \"webPort\" is not a number; accepted: webPort=NUMBER\n";
    struct Row {
        std::string content;
        std::string note;
    };
    const Row rows[] = {
        {"webPort=0\n", ""},
        {"webPort=abc\n", red + "./lib/launcher.ini line 1:" + noNumber + reset},
        {"webPort=81\nwebPort=\n", red + "./lib/launcher.ini line 2:" + noNumber + reset},
        {"webPort=abc\nwebPort=0\n", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.content);
        resetPlatformScript();
        fs::create_directories("lib");
        writeFile("lib/launcher.ini", row.content);
        LaunchOutcome outcome = launch("\n");
        std::vector<int> suggestions = promptedSuggestions(outcome.output);
        ASSERT_EQ(suggestions.size(), 1u);
        std::string prompt = refused("0", 1);
        std::string split = red + "Webserver: Could not bind port 0\n" + reset;
        prompt.insert(split.size(), row.note);
        EXPECT_EQ(outcome.output, expand(prompt + accepted("{S1}"), suggestions));
        EXPECT_EQ(platformScript().probedPorts, std::vector<int>{suggestions[0]});
        EXPECT_EQ(readFile("lib/launcher.ini"), "webPort=" + std::to_string(suggestions[0]) + "\n");
        EXPECT_EQ(platformScript().startupPort, suggestions[0]);
    }
}

TEST_F(LaunchFlow, WithoutLibDirectoryTheSaveWarnsAndStartupGoesOn) {
    platformScript().admin = 0;
    LaunchOutcome outcome = launch("");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output,
              notice + accepted("80") + red + "[WARNING] Could not save configuration! Errorcode: [-1]\n" + reset + red +
                  "./lib/launcher.ini could not be replaced: No such file or directory (port 80 holds for this run "
                  "only)\n" + reset);
    EXPECT_EQ(platformScript().startupCalls, 1);
    EXPECT_EQ(platformScript().startupPort, 80);
    EXPECT_EQ(platformScript().configAtStartup, "<missing>");
    EXPECT_TRUE(fs::is_empty(cwd.path()));
}

// Runs the launcher in a child process that must end with the given status;
// its standard output goes to a file in the working directory.
void launchExpectingExit(int status, bool unprivileged) {
    // The statement runs in a forked child, so its changes to descriptors and identity do not
    // reach the other tests. The purge drops output inherited from the parent's buffer, which
    // would otherwise end up in out.txt, and std::exit flushes what the launcher printed.
    EXPECT_EXIT(
        {
            __fpurge(stdout);
            int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || dup2(out, 1) < 0) {
                // Statuses 100 and 101 appear in no row, so a failed setup cannot pass for an
                // expected exit. _Exit also skips the flushing of inherited streams.
                std::_Exit(100);
            }
            // Root reads any file, so the unreadable file is opened with the
            // file-system identity of another user; only that identity
            // changes, so the process stays root for everything else.
            if (unprivileged && geteuid() == 0) {
                setfsuid(65534);
                // setfsuid reports no error; it returns the previous identity. Calling it a second
                // time and getting 65534 back proves that the first call took effect.
                if (setfsuid(65534) != 65534) {
                    std::_Exit(101);
                }
            }
            // A read that blocks ends the child by the alarm: no exit status.
            alarm(20);
            // main ends the run by returning the reader's code.
            std::exit(launcherMain(1, launcherArguments));
        },
        ::testing::ExitedWithCode(status), "");
}

TEST_F(LaunchFlow, UnreadableFileEndsTheRunBeforeAnyProbe) {
    enum class Kind { file, unreadable, directory, fifo };
    struct Row {
        const char* name;
        std::string content;
        int admin;
        int status;
        Kind kind;
        // The line after the code's, which names the file and the fix.
        std::string explained;
    };
    const std::string file = "./lib/launcher.ini";
    const std::string fix = "; accepted: webPort=NUMBER\n";
    const std::vector<Row> rows{
        {"unknown key", "webPort=81\nfoo=1\n", 1, 4, Kind::file, file + " line 2: key \"foo\" is unknown" + fix},
        {"unknown key without root", "foo=1\n", 0, 4, Kind::file, file + " line 1: key \"foo\" is unknown" + fix},
        {"blanks around equals", "webPort = 8081\n", 1, 4, Kind::file,
         file + " line 1: key \"webPort \" is unknown (blanks around '=' are part of the key)" + fix},
        {"over-long key", std::string(100, 'x') + "\n", 1, 2, Kind::file,
         file + " line 1: key \"" + std::string(99, 'x') + "\" is longer than 99 characters" + fix},
        {"over-long value", "\nwebPort=" + std::string(100, '1') + "\n", 1, 2, Kind::file,
         file + " line 2: key \"webPort\" has a value longer than 99 characters" + fix},
        {"line begins with equals", "=81\n", 1, 3, Kind::file,
         file + " line 1: key \"\" is empty: the line begins with '='" + fix},
        {"second equals", "webPort==81\n", 1, 3, Kind::file,
         file + " line 1: key \"webPort\" is followed by a second '='" + fix},
        {"file that may not be read", "webPort=81\n", 1, 255, Kind::unreadable,
         file + " cannot be read: Permission denied\n"},
        {"directory", "", 1, 255, Kind::directory, file + " cannot be read: it is a directory, not a regular file\n"},
        // Without a writer an open for reading would wait for one for good.
        {"fifo", "", 1, 255, Kind::fifo, file + " cannot be read: it is a fifo, not a regular file\n"},
    };
    // Another user must be able to reach the file: only its own mode forbids reading.
    fs::permissions(cwd.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories("lib");
    fs::permissions("lib", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        resetPlatformScript();
        platformScript().admin = row.admin;
        fs::remove_all("lib/launcher.ini");
        if (row.kind == Kind::directory) {
            fs::create_directory("lib/launcher.ini");
        } else if (row.kind == Kind::fifo) {
            ASSERT_EQ(mkfifo("lib/launcher.ini", 0644), 0);
        } else {
            writeFile("lib/launcher.ini", row.content);
            chmod("lib/launcher.ini", row.kind == Kind::unreadable ? 0 : 0644);
        }
        launchExpectingExit(row.status, row.kind == Kind::unreadable);
        std::string code = row.status == 255 ? "-1" : std::to_string(row.status);
        // No probe may have happened: it would have written its status line.
        EXPECT_EQ(readFile("out.txt"),
                  (row.admin ? "" : notice) + red + "Reading the configuration file failed with error [" + code + "]" + reset +
                      red + "\n" + row.explained + reset);
        if (row.kind == Kind::file || row.kind == Kind::unreadable) {
            chmod("lib/launcher.ini", 0644);
            EXPECT_EQ(readFile("lib/launcher.ini"), row.content);
        }
    }
}

// The command line decides before the platform is asked anything: a usage
// error, --help and --version touch nothing; a command goes to the client; a
// run hands its options over before it starts.
TEST_F(LaunchFlow, TheCommandLineDecidesFirst) {
    // The words are named arrays so that they are writable, as argv requires, and so that the row
    // can be recognised below by comparing pointers.
    char unknown[] = "--bogus";
    char help[] = "--help";
    char status[] = "status";
    char json[] = "--json";
    char onCrash[] = "--on-crash=exit";
    struct Row {
        std::vector<char*> words;
        int status;
        std::vector<std::string> events;
    };
    const Row rows[] = {
        {{programName, unknown, nullptr}, 64, {}},
        {{programName, help, nullptr}, 0, {}},
        {{programName, status, json, nullptr}, 42, {"control 0 json"}},
        {{programName, onCrash, nullptr}, 0, {"probe 80", "startup"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words[1]);
        resetPlatformScript();
        fs::remove_all("lib");
        fs::create_directories("lib");
        // The launcher works on a copy of the pointer list, so the const row stays intact for the
        // checks that follow. The closing null pointer is part of the vector but not of the
        // argument count, hence size minus one.
        std::vector<char*> argv = row.words;
        // Standard input is not scripted here: without a file and with no busy port, 80 is
        // accepted at once and nothing is read.
        CapturedStdout captured;
        int result = launcherMain(static_cast<int>(argv.size() - 1), argv.data());
        std::string output = captured.finish();
        EXPECT_EQ(result, row.status);
        EXPECT_EQ(platformScript().events, row.events);
        // Status 0 alone does not mean a run, since --help returns it too, so the word is checked
        // as well.
        bool runs = row.status == 0 && row.words[1] == onCrash;
        EXPECT_EQ(platformScript().adminCalls, runs ? 1 : 0);
        if (runs) {
            ASSERT_NE(platformScript().options, nullptr);
            EXPECT_EQ(platformScript().options->onCrash, CrashPolicy::exit);
        } else {
            // Null means that no options were handed over. Together with the absent file it shows
            // that the launcher stopped before configuration and startup.
            EXPECT_EQ(platformScript().options, nullptr);
            EXPECT_FALSE(fs::exists("lib/launcher.ini"));
        }
        if (row.words[1] == help) {
            EXPECT_EQ(output, helpText());
        }
    }
}

} // namespace
