/*
 * Runs readConfig, saveConfig and removeSaveLeftovers against real files, links, fifos and
 * devices, and compares return codes, ports, file bytes, modes, owners and directory listings.
 * Most tests loop over a table of rows and name the current row with SCOPED_TRACE, so a failure
 * tells which input caused it. Small scope classes change state that belongs to the whole process
 * or thread (file-system user, umask, alarm) and put it back in their destructors, because later
 * tests run in the same process. The save tests lean on entries and linkStatus to see what is in
 * the directory itself, without following links.
 */
#include "temp_dir.h"
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "config.h"

namespace {

namespace fs = std::filesystem;

using namespace std::string_literals;

// Preloaded into webPort before a read. No table row expects this number, so a readConfig that
// returned without setting the port would fail the comparison, also in the rows where it gives an
// error and the port must be 80.
constexpr int32_t untouched = 12345;


// Writes the string by its size, so zero bytes inside it reach the file, and binary mode keeps the
// bytes as given. The stream closes on return, so the content is in the file before the function
// under test opens it.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

// Root reads a file of mode 000 all the same, so as root the file is opened
// with the file-system identity of another user.
class UnprivilegedScope {
public:
    // A process that is not root is already bound by file modes, so nothing is changed and nothing
    // needs to be restored.
    UnprivilegedScope() {
        if (geteuid() != 0) {
            dropped_ = true;
            return;
        }
        // setfsuid reports no failure: it returns the previous identity either way. The first call
        // switches, and the second returns 65534 only if that switch took effect. Leaving 0 this
        // way also takes root's right to override file modes out of force, which is what makes
        // mode 000 refuse the open.
        setfsuid(65534);
        dropped_ = setfsuid(65534) == 65534;
        restore_ = true;
    }
    ~UnprivilegedScope() {
        if (restore_) {
            setfsuid(0);
        }
    }
    // A copy would set the identity back to 0 when it was destroyed, while the original scope was
    // still meant to be unprivileged.
    UnprivilegedScope(const UnprivilegedScope&) = delete;
    UnprivilegedScope& operator=(const UnprivilegedScope&) = delete;
    // To be asked before relying on a refusal: when it is false the process still has root's file
    // access, and an open that should fail would succeed.
    bool dropped() const { return dropped_; }

private:
    bool dropped_ = false;
    bool restore_ = false;
};

enum class FileKind { regular, missing, unreadable };

// An aggregate whose last member has a default, so rows about file content can leave the kind out
// and get a regular file.
struct ReadCase {
    const char* name;
    std::string content;
    // As the rows show: 0 for a file read to its end, -1 for one that cannot be read, 2 for a key
    // or value that is too long, 3 for an equals sign where the key or value has no text yet, 4
    // for an unknown key.
    int result;
    // The port expected even when the result is an error: a line accepted before the bad one still
    // counts, so "webPort=81\n=\n" gives 3 with port 81, while a first bad line leaves 80.
    int32_t webPort;
    FileKind kind = FileKind::regular;
};

std::vector<ReadCase> readCases() {
    // These two lengths sit on both sides of the limit: 99 bytes are accepted, 100 give result 2.
    // Key and value are counted separately, and the count starts again after a newline. The row
    // "value of 99 bytes" has 97 spaces and "81" after the equals sign, which just fits.
    const std::string bytes99(99, 'x');
    const std::string bytes100(100, 'x');
    // Out-of-range numbers are first held to 64 bits, then cut to the low 32. So 4294967376 (2^32
    // + 80) gives 80, 2147483648 gives INT32_MIN, and anything above the largest 64-bit value
    // gives its low half, all ones, which is -1. Rows with a zero byte inside a literal need the s
    // suffix, or the string would end there. Literals split in two, such as "\xff" "2\n", keep the
    // next digit from being read as part of the escape.
    return {
        {"empty file", "", 0, 80},
        {"one line", "webPort=81\n", 0, 81},
        {"no newline at the end", "webPort=81", 0, 80},
        {"last complete line counts", "webPort=80\nwebPort=81\n", 0, 81},
        {"incomplete last line dropped", "webPort=81\nwebPort=82", 0, 81},
        {"blank lines and text", "\n\nsome note\n\nwebPort=81\n", 0, 81},
        {"note with equals sign", "# a = b\nwebPort=81\n", 4, 80},
        {"space before equals", "webPort =81\n", 4, 80},
        {"space before key", " webPort=81\n", 4, 80},
        {"key in capitals", "WEBPORT=81\n", 4, 80},
        {"key is a prefix", "webPor=81\n", 4, 80},
        {"key with suffix", "webPorts=81\n", 4, 80},
        {"carriage return before equals", "webPort\r=81\n", 4, 80},
        {"space after equals", "webPort= 81\n", 0, 81},
        {"white space after equals", "webPort=\t\v\f\r 81\n", 0, 81},
        {"letters after digits", "webPort=81abc\n", 0, 81},
        {"letters only", "webPort=abc\n", 0, 0},
        {"empty value", "webPort=\n", 0, 0},
        {"hex prefix", "webPort=0x50\n", 0, 0},
        {"plus sign", "webPort=+82\n", 0, 82},
        {"negative", "webPort=-5\n", 0, -5},
        {"sign then space", "webPort=- 5\n", 0, 0},
        {"carriage return line ends", "\r\nwebPort=81\r\n", 0, 81},
        {"line begins with equals", "=81\n", 3, 80},
        {"lone equals after a port", "webPort=81\n=\n", 3, 81},
        {"value begins with equals", "webPort==81\n", 3, 80},
        {"equals inside value", "webPort=81=82\n", 0, 81},
        {"0xFF ends the data", "webPort=81\n\xffwebPort=82\n", 0, 81},
        {"0xFF inside a line", "webPort=8\xff" "2\n", 0, 80},
        {"only 0xFF", "\xff", 0, 80},
        {"0xFE is an ordinary byte", "webPort=81\xfe\n", 0, 81},
        {"0xFE in a key", "webPort\xfe=81\n", 4, 80},
        {"unknown key after a port", "webPort=81\nfoo=1\n", 4, 81},
        {"99 bytes without equals", bytes99 + "\n", 0, 80},
        {"100 bytes without equals", bytes100 + "\n", 2, 80},
        {"count restarts on each line", bytes99 + "\n" + bytes99 + "\nwebPort=81\n", 0, 81},
        {"key of 99 bytes", bytes99 + "=1\n", 4, 80},
        {"key of 100 bytes", bytes100 + "=1\n", 2, 80},
        {"value of 99 bytes", "webPort=" + std::string(97, ' ') + "81\n", 0, 81},
        {"value of 99 digits", "webPort=" + std::string(97, '0') + "81\n", 0, 81},
        {"value of 100 bytes", "webPort=81\nwebPort=" + std::string(100, '1') + "\n", 2, 81},
        {"2^32 + 80", "webPort=4294967376\n", 0, 80},
        {"2^31", "webPort=2147483648\n", 0, INT32_MIN},
        {"-2^31 - 1", "webPort=-2147483649\n", 0, INT32_MAX},
        {"largest 64-bit value", "webPort=9223372036854775807\n", 0, -1},
        {"just beyond 64 bits", "webPort=9223372036854775808\n", 0, -1},
        {"far beyond 64 bits", "webPort=99999999999999999999999\n", 0, -1},
        {"smallest 64-bit value", "webPort=-9223372036854775808\n", 0, 0},
        {"far below 64 bits", "webPort=-99999999999999999999999\n", 0, 0},
        {"zero byte ends the key", "webPort\0junk=81\n"s, 0, 81},
        {"zero byte ends the value", "webPort=8\0" "1\n"s, 0, 8},
        {"zero byte first in the key", "\0=81\n"s, 3, 80},
        {"zero byte first in the value", "webPort=\0=81\n"s, 3, 80},
        {"zero bytes count as bytes", "webPort=" + std::string(99, '\0') + "\n", 0, 0},
        {"100 zero bytes", "webPort=81\nwebPort=" + std::string(100, '\0') + "\n", 2, 81},
        {"line of zero bytes", "\0\0\0\nwebPort=81\n"s, 0, 81},
        {"missing file", "", -1, 80, FileKind::missing},
        {"file that may not be read", "webPort=81\n", -1, 80, FileKind::unreadable},
    };
}

// Each row gets a file name of its own from the index, so no row can read what an earlier one
// wrote, and the path of the missing file really names nothing.
TEST(ReadConfig, FileContentGivesResultAndPort) {
    TempDir dir;
    // With an empty path, the names built below would be relative and land in the current
    // directory.
    ASSERT_FALSE(dir.path().empty());
    // An unprivileged reader must reach the file, only its own mode forbids it.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Remembered instead of skipping on the spot, because a skip returns from the test and would
    // drop the rows that follow.
    bool unreadableSkipped = false;
    int index = 0;
    for (const ReadCase& row : readCases()) {
        SCOPED_TRACE(row.name);
        fs::path path = dir.path() / ("launcher" + std::to_string(index++) + ".ini");
        if (row.kind != FileKind::missing) {
            writeFile(path, row.content);
        }
        if (row.kind == FileKind::unreadable) {
            // The mode is taken away after the content is written; a user other than root could
            // not open the file for writing afterwards.
            ASSERT_EQ(chmod(path.c_str(), 0), 0);
        }
        LauncherConfig config{untouched};
        int result = 0;
        if (row.kind == FileKind::unreadable) {
            // Lives just for this branch, so the comparisons below and the next row's file
            // creation run with the original identity. The continue also runs its destructor.
            UnprivilegedScope unprivileged;
            if (!unprivileged.dropped()) {
                unreadableSkipped = true;
                continue;
            }
            result = readConfig(path.c_str(), &config);
        } else {
            result = readConfig(path.c_str(), &config);
        }
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(config.webPort, row.webPort);
    }
    if (unreadableSkipped) {
        GTEST_SKIP() << "cannot leave root here, so no file is unreadable; every other row passed";
    }
}

TEST(SaveConfig, WritesOneLineThatReadsBackAsEveryValue) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    fs::path path = dir.path() / "launcher.ini";
    // The old content is longer than any line saved here, so a save that wrote over it without
    // cutting the file would leave a tail, and the comparison of the whole file would fail.
    writeFile(path, "webPort=1\nsomething that is longer than the new content\n");

    // The ends of the 32-bit range, the neighbours of zero, and both sides of the 16-bit limit.
    // Values that cannot be a port are expected to be saved and read back unchanged as well.
    std::vector<int32_t> values{INT32_MIN, INT32_MIN + 1, -65536, -1, 0, 1, 80, 65535, 65536, INT32_MAX - 1, INT32_MAX};
    // The fixed seed repeats the same values from run to run with the same library, so a failing
    // one can be met again.
    std::mt19937 generator(20240601);
    std::uniform_int_distribution<int32_t> anyValue(INT32_MIN, INT32_MAX);
    for (int i = 0; i < 5000; ++i) {
        values.push_back(anyValue(generator));
    }
    for (int32_t value : values) {
        SCOPED_TRACE(value);
        LauncherConfig written{value};
        // Assertions rather than expectations: the loop has 5011 values, and one failure is enough
        // to stop it.
        ASSERT_EQ(saveConfig(path.c_str(), &written), 0);
        ASSERT_EQ(readFile(path), "webPort=" + std::to_string(value) + "\n");
        LauncherConfig read{untouched};
        ASSERT_EQ(readConfig(path.c_str(), &read), 0);
        ASSERT_EQ(read.webPort, value);
    }
}

TEST(SaveConfig, MissingDirectoryGivesMinusOneAndCreatesNothing) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    LauncherConfig config{8080};
    // Cleared first, so the ENOENT checked below must come from this call and not from something
    // earlier.
    errno = 0;
    EXPECT_EQ(saveConfig((dir.path() / "lib" / "launcher.ini").c_str(), &config), -1);
    EXPECT_EQ(errno, ENOENT) << "the system's reason is kept for the warning";
    // Neither the missing lib directory nor a temporary file may have been made on the way to the
    // failure.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Every name in a directory, sorted; a temporary file left behind shows here.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives names in no set order; sorting lets the callers compare with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Uses lstat, so a symbolic link is described itself and not its target. If the path does not
// exist, the zeroed structure comes back, and its mode is that of no file type.
struct stat linkStatus(const fs::path& path) {
    struct stat status {};
    lstat(path.c_str(), &status);
    return status;
}

// A read that blocks would hang the test for good; the alarm ends it instead.
class HangBound {
public:
    // SIGALRM is not handled here, so after 20 seconds it ends the whole test program. A process
    // has one such timer: an inner HangBound would cancel the outer one when it ended, so they
    // must not be nested.
    HangBound() { alarm(20); }
    ~HangBound() { alarm(0); }
    HangBound(const HangBound&) = delete;
    HangBound& operator=(const HangBound&) = delete;
};

// These paths are the ones that could hang a plain reader: opening a fifo waits for a writer, and
// /dev/zero never ends and never holds a newline. All must give -1 with the port set to 80.
TEST(ReadConfig, PathThatIsNoRegularFileCannotBeReadAndNeverBlocks) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const fs::path subdirectory = dir.path() / "directory";
    fs::create_directory(subdirectory);
    // A valid file inside the directory, with a port other than 80, would give itself away if the
    // read looked for it there.
    writeFile(subdirectory / "launcher.ini", "webPort=81\n");
    fs::create_symlink(fifo, dir.path() / "link to fifo");
    fs::create_symlink("/dev/zero", dir.path() / "link to zero");
    struct Row {
        const char* name;
        fs::path path;
    };
    const std::vector<Row> rows{
        {"directory", subdirectory},
        {"fifo without a writer", fifo},
        {"link to a fifo", dir.path() / "link to fifo"},
        {"/dev/null", "/dev/null"},
        {"link to /dev/zero", dir.path() / "link to zero"},
    };
    HangBound bound;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LauncherConfig config{untouched};
        EXPECT_EQ(readConfig(row.path.c_str(), &config), -1);
        EXPECT_EQ(config.webPort, 80);
    }
}

TEST(ReadConfig, FifoWithDataFromAWriterIsNotRead) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path fifo = dir.path() / "launcher.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    HangBound bound;
    // The reading end has to come first: a non-blocking open for writing fails with ENXIO while
    // nobody has the fifo open for reading. With both ends open, readConfig would find a valid
    // line waiting, so it must refuse because of the file type and not for lack of data.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    const std::string line = "webPort=81\n";
    ASSERT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    LauncherConfig config{untouched};
    EXPECT_EQ(readConfig(fifo.c_str(), &config), -1);
    EXPECT_EQ(config.webPort, 80);
    char left[32];
    // All 11 bytes of the line must still be in the fifo; a refusal after reading would have eaten
    // them.
    EXPECT_EQ(read(reader, left, sizeof left), static_cast<ssize_t>(line.size())) << "the reader took bytes from the fifo";
    close(writer);
    close(reader);
}

// A link as such is no reason to refuse: what counts is the type of the file it leads to, as the
// links to a fifo and to /dev/zero show from the other side.
TEST(ReadConfig, LinkToARegularFileIsRead) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    writeFile(dir.path() / "elsewhere.ini", "webPort=81\n");
    fs::create_symlink(dir.path() / "elsewhere.ini", dir.path() / "launcher.ini");
    LauncherConfig config{untouched};
    EXPECT_EQ(readConfig((dir.path() / "launcher.ini").c_str(), &config), 0);
    EXPECT_EQ(config.webPort, 81);
}

// The problem record names the line and the key as read, for the line that
// tells the operator what to change; and a port value without digits.
TEST(ReadConfig, ProblemNamesTheLineAndTheKeyAsRead) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    struct Row {
        std::string content;
        int result;
        int line;
        // A key that is too long is reported by its first 99 bytes. With atValue true, the key is
        // whole and the trouble lies after the equals sign.
        std::string key;
        bool atValue;
        bool portNotNumber;
        int portLine;
    };
    const std::vector<Row> rows{
        {"webPort = 8081\n", 4, 1, "webPort ", false, false, 0},
        {"webPort=81\n\nwebport=\n", 4, 3, "webport", false, false, 1},
        {"port=81\n", 4, 1, "port", false, false, 0},
        {std::string(100, 'k'), 2, 1, std::string(99, 'k'), false, false, 0},
        {"note\nwebPort=" + std::string(100, '9'), 2, 2, "webPort", true, false, 0},
        {"=81\n", 3, 1, "", false, false, 0},
        {"webPort=1\nwebPort==81\n", 3, 2, "webPort", true, false, 1},
        {"webPort=abc\n", 0, 1, "", false, true, 1},
        {"webPort=\n", 0, 1, "", false, true, 1},
        {"webPort=abc\nwebPort= 8125abc\n", 0, 2, "", false, false, 2},
        {"webPort=81\nwebPort=-\n", 0, 2, "", false, true, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.content);
        fs::path path = dir.path() / "launcher.ini";
        writeFile(path, row.content);
        LauncherConfig config{untouched};
        ConfigProblem problem;
        // Filled with a nonzero pattern, so a field that readConfig forgot to set would not pass
        // for 0, false or an empty key.
        std::memset(&problem, 0x55, sizeof problem);
        EXPECT_EQ(readConfig(path.c_str(), &config, &problem), row.result);
        EXPECT_EQ(problem.line, row.line);
        EXPECT_EQ(std::string(problem.key), row.key);
        EXPECT_EQ(problem.atValue, row.atValue);
        EXPECT_EQ(problem.portNotNumber, row.portNotNumber);
        EXPECT_EQ(problem.portLine, row.portLine);
    }
}

TEST(ReadConfig, ProblemSaysWhyTheFileCannotBeRead) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    fs::create_directory(dir.path() / "directory");
    ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0644), 0);
    // The two reasons exclude each other in these rows: an error number when the path cannot be
    // reached, or the file type bits of something that exists but is no regular file.
    struct Row {
        fs::path path;
        int systemError;
        unsigned fileType;
    };
    const std::vector<Row> rows{
        {dir.path() / "missing", ENOENT, 0},
        {dir.path() / "directory", 0, S_IFDIR},
        {dir.path() / "fifo", 0, S_IFIFO},
        {"/dev/null", 0, S_IFCHR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        LauncherConfig config{untouched};
        ConfigProblem problem;
        EXPECT_EQ(readConfig(row.path.c_str(), &config, &problem), -1);
        EXPECT_EQ(problem.systemError, row.systemError);
        EXPECT_EQ(problem.fileType, row.fileType);
        // No line was read, so none may be named.
        EXPECT_EQ(problem.line, 0);
    }
}

TEST(SaveConfig, NewFileTakesThePlaceOfTheOldOne) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path path = dir.path() / "launcher.ini";
    writeFile(path, "webPort=1\n");
    // Whoever has the old file open keeps reading the old content: the old
    // file was replaced, not rewritten.
    int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ino_t oldInode = linkStatus(path).st_ino;
    LauncherConfig config{8080};
    EXPECT_EQ(saveConfig(path.c_str(), &config), 0);
    EXPECT_EQ(readFile(path), "webPort=8080\n");
    // The open reader keeps the old inode in use, so its number cannot be given to the new file;
    // an equal number would mean the file was rewritten in place.
    EXPECT_NE(linkStatus(path).st_ino, oldInode);
    char old[32] = {};
    // The old content is exactly 10 bytes long, and the zeroed buffer ends the string for the
    // comparison below.
    EXPECT_EQ(pread(reader, old, sizeof old, 0), 10);
    EXPECT_STREQ(old, "webPort=1\n");
    close(reader);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"launcher.ini"});
}

TEST(SaveConfig, LinkAtThePathIsReplacedAndItsTargetLeftAlone) {
    struct Row {
        const char* name;
        // Creates what the path names; returns the other name whose content must stay.
        fs::path (*plant)(const fs::path& dir, const fs::path& path);
        // False for the dangling link: there the save must not create the target through the link.
        bool targetExists;
    };
    const std::vector<Row> rows{
        {"symbolic link to a file",
         [](const fs::path& dir, const fs::path& path) {
             writeFile(dir / "target", "precious\n");
             fs::create_symlink(dir / "target", path);
             return dir / "target";
         },
         true},
        {"dangling symbolic link",
         [](const fs::path& dir, const fs::path& path) {
             fs::create_symlink(dir / "target", path);
             return dir / "target";
         },
         false},
        {"hard link",
         [](const fs::path& dir, const fs::path& path) {
             writeFile(dir / "target", "precious\n");
             fs::create_hard_link(dir / "target", path);
             return dir / "target";
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        const fs::path path = dir.path() / "launcher.ini";
        fs::path target = row.plant(dir.path(), path);
        LauncherConfig config{8080};
        EXPECT_EQ(saveConfig(path.c_str(), &config), 0);
        struct stat status = linkStatus(path);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        // After replacing a hard link the new file has one name. A count of 2 would mean the path
        // still shares its file with the target.
        EXPECT_EQ(status.st_nlink, 1u);
        EXPECT_EQ(readFile(path), "webPort=8080\n");
        if (row.targetExists) {
            EXPECT_EQ(readFile(target), "precious\n");
        } else {
            // symlink_status does not follow links, so anything at all at that name would be seen.
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
        // Already in the sorted order that entries returns.
        std::vector<std::string> expected{"launcher.ini"};
        if (row.targetExists) {
            expected.push_back("target");
        }
        EXPECT_EQ(entries(dir.path()), expected);
    }
}

// Restores the process's file-creation mask.
class UmaskScope {
public:
    // umask can only be read by setting it, so the call installs the new mask and yields the old
    // one for the destructor.
    explicit UmaskScope(mode_t mask) : previous_(umask(mask)) {}
    ~UmaskScope() { umask(previous_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t previous_;
};

// The mode must come out the same whatever the umask. A file created with 0644 under mask 077
// would have 0600, yet 0644 is expected. An old regular file passes its mode on; a link does not
// pass on its target's, so the last row expects 0644 and not 0600.
TEST(SaveConfig, NewFileKeepsTheOldModeOrGets0644) {
    struct Row {
        const char* name;
        int oldMode;  // -1: no old file; -2: a symbolic link to a file of mode 0600
        mode_t mask;
        mode_t expected;
    };
    const std::vector<Row> rows{
        {"no old file", -1, 022, 0644},
        {"no old file, strict mask", -1, 077, 0644},
        {"no old file, open mask", -1, 0, 0644},
        {"private file", 0600, 022, 0600},
        {"group may read", 0640, 077, 0640},
        {"group may write", 0664, 022, 0664},
        {"read-only file", 0444, 022, 0444},
        {"link to a private file", -2, 022, 0644},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        const fs::path path = dir.path() / "launcher.ini";
        if (row.oldMode >= 0) {
            writeFile(path, "webPort=1\n");
            // chmod ignores the umask, so the old file has exactly the row's mode.
            ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(row.oldMode)), 0);
        } else if (row.oldMode == -2) {
            writeFile(dir.path() / "target", "webPort=1\n");
            ASSERT_EQ(chmod((dir.path() / "target").c_str(), 0600), 0);
            fs::create_symlink(dir.path() / "target", path);
        }
        // Set after the files are prepared, and undone at the end of each round before the next
        // row's setup.
        UmaskScope mask(row.mask);
        LauncherConfig config{8080};
        EXPECT_EQ(saveConfig(path.c_str(), &config), 0);
        // The mask drops the file type and keeps the permission bits together with set-user-ID,
        // set-group-ID and sticky.
        EXPECT_EQ(linkStatus(path).st_mode & 07777, row.expected);
        EXPECT_EQ(readFile(path), "webPort=8080\n");
    }
}

TEST(SaveConfig, RootKeepsTheOwnerAndGroupOfTheOldFile) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give the new file to another user";
    }
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path path = dir.path() / "launcher.ini";
    writeFile(path, "webPort=1\n");
    // User and group differ, so mixing them up would show.
    ASSERT_EQ(chown(path.c_str(), 65534, 65533), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const fs::path fresh = dir.path() / "fresh.ini";
    LauncherConfig config{8080};
    EXPECT_EQ(saveConfig(path.c_str(), &config), 0);
    EXPECT_EQ(saveConfig(fresh.c_str(), &config), 0);
    struct stat status = linkStatus(path);
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_gid, 65533u);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(path), "webPort=8080\n");
    EXPECT_EQ(linkStatus(fresh).st_uid, 0u) << "a new file belongs to the writer";
}

// A failure at any step gives -1, leaves the old file with its content and
// leaves no other file in the directory.
TEST(SaveConfig, FailureLeavesTheOldFileAndNoTemporaryFile) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // Another user may enter the directory but not create anything in it.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path path = dir.path() / "launcher.ini";
    const std::string old = "webPort=1\nsomething that is longer than the new content\n";
    writeFile(path, old);
    LauncherConfig config{8080};
    {
        SCOPED_TRACE("directory that may not be written");
        UnprivilegedScope unprivileged;
        if (unprivileged.dropped()) {
            // The reason is checked as well as the result, so errno must not hold a value from
            // before.
            errno = 0;
            EXPECT_EQ(saveConfig(path.c_str(), &config), -1);
            EXPECT_EQ(errno, EACCES);
        }
    }
    {
        // The size limit and the ignored signal are set in the child process that EXPECT_EXIT
        // starts, so they do not reach the other steps or tests.
        SCOPED_TRACE("write refused in the middle of the line");
        // Past the file size limit a write fails (EFBIG once the signal is
        // ignored): the first five bytes go out, the rest is refused.
        EXPECT_EXIT(
            {
                std::signal(SIGXFSZ, SIG_IGN);
                struct rlimit limit {};
                limit.rlim_cur = 5;
                limit.rlim_max = 5;
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                    // A code of its own, so a limit that could not be set is told apart from a
                    // save that behaved wrongly, which exits with 1.
                    std::_Exit(100);
                }
                // The write's reason, not the close's or the removal's after it.
                std::_Exit(saveConfig(path.c_str(), &config) == -1 && errno == EFBIG ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
    {
        SCOPED_TRACE("rename onto a directory");
        const fs::path taken = dir.path() / "taken";
        // The save can do everything up to the last step here, since a file cannot be renamed onto
        // a directory. The file inside shows that the directory was not emptied to make room.
        fs::create_directory(taken);
        writeFile(taken / "inside", "x");
        errno = 0;
        EXPECT_EQ(saveConfig(taken.c_str(), &config), -1);
        EXPECT_EQ(errno, EISDIR);
        EXPECT_EQ(readFile(taken / "inside"), "x");
        // Removed, so the listing at the end can expect launcher.ini alone.
        fs::remove_all(taken);
    }
    EXPECT_EQ(readFile(path), old);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"launcher.ini"});
}

// The caller blocks SIGUSR1 and leaves the four ending signals open. A save that left its own
// blocks behind would fail on those four, and one that simply unblocked everything would fail on
// SIGUSR1.
TEST(SaveConfig, LeavesTheCallersSignalMaskAsItWas) {
    TempDir dir;
    const fs::path path = dir.path() / "launcher.ini";
    LauncherConfig config{8080};
    sigset_t callers;
    sigemptyset(&callers);
    sigaddset(&callers, SIGUSR1);
    sigset_t saved;
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &callers, &saved), 0);
    int result = saveConfig(path.c_str(), &config);
    sigset_t after;
    // Fetches the mask as saveConfig left it and puts the test program's own back in the same
    // call, before any check.
    sigprocmask(SIG_SETMASK, &saved, &after);
    EXPECT_EQ(result, 0);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        EXPECT_EQ(sigismember(&after, number), 0) << number;
    }
    EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
}

TEST(RemoveSaveLeftovers, OnlyRegularFilesNamedLikeTheTemporaryFilesGo) {
    TempDir dir;
    const fs::path lib = dir.path() / "lib";
    fs::create_directories(lib);
    const fs::path path = lib / "launcher.ini";
    writeFile(path, "webPort=81\n");
    writeFile(dir.path() / "precious", "precious\n");
    // The form that goes: the file's name, a dot and exactly six letters or digits.
    const std::vector<std::string> removed = {"launcher.ini.AbC123", "launcher.ini.000000", "launcher.ini.zzZZ99"};
    // Each name misses that form in one way: five or seven characters, a hyphen or a space among
    // the six, nothing after the dot, no dot, another base name, or extra text in front.
    const std::vector<std::string> kept = {"launcher.ini.abc12", "launcher.ini.abc1234", "launcher.ini.ab-123",
                                           "launcher.ini.", "launcher.iniXABC123", "other.ini.ABC123",
                                           "xlauncher.ini.ABC123", "launcher.ini.ab 123"};
    for (const std::string& name : removed) {
        writeFile(lib / name, "webPort=1\n");
    }
    for (const std::string& name : kept) {
        writeFile(lib / name, "webPort=1\n");
    }
    // From here on the names do fit the form, so it is the type alone that must save them: links,
    // one of them dangling, a directory and a fifo.
    fs::create_symlink(dir.path() / "precious", lib / "launcher.ini.LINK01");
    fs::create_symlink(dir.path() / "nothing", lib / "launcher.ini.LINK02");
    fs::create_directory(lib / "launcher.ini.DIR001");
    ASSERT_EQ(mkfifo((lib / "launcher.ini.FIFO01").c_str(), 0600), 0);

    removeSaveLeftovers(path.c_str());

    std::vector<std::string> expected = kept;
    for (const char* name : {"launcher.ini", "launcher.ini.LINK01", "launcher.ini.LINK02", "launcher.ini.DIR001",
                             "launcher.ini.FIFO01"}) {
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(lib), expected);
    // The link's target must be as untouched as the link.
    EXPECT_EQ(readFile(dir.path() / "precious"), "precious\n");
    EXPECT_EQ(readFile(path), "webPort=81\n");
}

// The call gives no result to check, so what is tested is that it returns normally and does not
// create the directory.
TEST(RemoveSaveLeftovers, MissingDirectoryIsNoFault) {
    TempDir dir;
    removeSaveLeftovers((dir.path() / "missing" / "launcher.ini").c_str());
    EXPECT_TRUE(entries(dir.path()).empty());
}

} // namespace
