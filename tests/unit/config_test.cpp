#include "temp_dir.h"
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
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

constexpr int32_t untouched = 12345;


void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Root reads a file of mode 000 all the same, so as root the file is opened
// with the file-system identity of another user.
class UnprivilegedScope {
public:
    UnprivilegedScope() {
        if (geteuid() != 0) {
            dropped_ = true;
            return;
        }
        setfsuid(65534);
        dropped_ = setfsuid(65534) == 65534;
        restore_ = true;
    }
    ~UnprivilegedScope() {
        if (restore_) {
            setfsuid(0);
        }
    }
    UnprivilegedScope(const UnprivilegedScope&) = delete;
    UnprivilegedScope& operator=(const UnprivilegedScope&) = delete;
    bool dropped() const { return dropped_; }

private:
    bool dropped_ = false;
    bool restore_ = false;
};

enum class FileKind { regular, missing, unreadable };

struct ReadCase {
    const char* name;
    std::string content;
    int result;
    int32_t webPort;
    FileKind kind = FileKind::regular;
};

std::vector<ReadCase> readCases() {
    const std::string bytes99(99, 'x');
    const std::string bytes100(100, 'x');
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

TEST(ReadConfig, FileContentGivesResultAndPort) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // An unprivileged reader must reach the file, only its own mode forbids it.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    bool unreadableSkipped = false;
    int index = 0;
    for (const ReadCase& row : readCases()) {
        SCOPED_TRACE(row.name);
        fs::path path = dir.path() / ("launcher" + std::to_string(index++) + ".ini");
        if (row.kind != FileKind::missing) {
            writeFile(path, row.content);
        }
        if (row.kind == FileKind::unreadable) {
            ASSERT_EQ(chmod(path.c_str(), 0), 0);
        }
        LauncherConfig config{untouched};
        int result = 0;
        if (row.kind == FileKind::unreadable) {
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
    writeFile(path, "webPort=1\nsomething that is longer than the new content\n");

    std::vector<int32_t> values{INT32_MIN, INT32_MIN + 1, -65536, -1, 0, 1, 80, 65535, 65536, INT32_MAX - 1, INT32_MAX};
    std::mt19937 generator(20240601);
    std::uniform_int_distribution<int32_t> anyValue(INT32_MIN, INT32_MAX);
    for (int i = 0; i < 5000; ++i) {
        values.push_back(anyValue(generator));
    }
    for (int32_t value : values) {
        SCOPED_TRACE(value);
        LauncherConfig written{value};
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
    EXPECT_EQ(saveConfig((dir.path() / "lib" / "launcher.ini").c_str(), &config), -1);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SaveConfig, PathThatIsADirectoryGivesMinusOne) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    LauncherConfig config{8080};
    EXPECT_EQ(saveConfig(dir.path().c_str(), &config), -1);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SaveConfig, FailureWhenTheLineIsWrittenOutAtCloseIsReported) {
    // The formatted write only fills the stream's buffer; /dev/full refuses
    // the bytes when the close writes them out.
    LauncherConfig config{8080};
    EXPECT_LT(saveConfig("/dev/full", &config), 0);
}

} // namespace
