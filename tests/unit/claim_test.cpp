// The installation's claim in processes of the test's own: who holds it, a
// second claim refused, the claim gone with its process, kept by a process
// that executes itself anew, and kept when its lock file is removed.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "claim.h"
#include "platform.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* probeVariable = "CLAIM_TEST_PROBE_ROOT";
constexpr const char* handOverVariable = "ZARVO_CLAIM_FD";
constexpr const char* rootHandOverVariable = "ZARVO_CLAIM_ROOT_FD";
constexpr uid_t nobody = 65534;
// A holder's console goes nowhere; it reports on this descriptor.
constexpr int reportDescriptor = 3;

void writeLine(int fd, const std::string& line) {
    std::string text = line + "\n";
    [[maybe_unused]] ssize_t written = write(fd, text.data(), text.size());
}

// The image that a probe executes: it claims the root again, as a launcher's
// new image does, says with which result and whether the hand-over's name is
// gone, and holds the claim until its input ends.
struct ReexecutedProbe {
    ReexecutedProbe() {
        const char* root = std::getenv(probeVariable);
        if (root == nullptr) {
            return;
        }
        unsetenv(probeVariable);
        int status = claimInstallation(root);
        bool gone = std::getenv(handOverVariable) == nullptr && std::getenv(rootHandOverVariable) == nullptr;
        writeLine(reportDescriptor, std::to_string(status) + (gone ? " gone" : " kept"));
        char byte;
        while (read(0, &byte, 1) > 0) {
        }
        _exit(0);
    }
} reexecutedProbe;

std::string readLine(int fd) {
    std::string line;
    char byte;
    while (read(fd, &byte, 1) == 1 && byte != '\n') {
        line += byte;
    }
    return line;
}

// A process that claims the root and holds it until told to go: its pid,
// and the pipes to hear its result and to end it.
struct Holder {
    pid_t pid = -1;
    int said = -1;
    int release = -1;
};

// In the child: claim, optionally re-execute, report, wait.
Holder startHolder(const std::string& root, bool reexecute) {
    int toParent[2];
    int toChild[2];
    if (pipe2(toParent, O_CLOEXEC) != 0 || pipe2(toChild, O_CLOEXEC) != 0) {
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(toChild[1]);
        close(toParent[0]);
        int nowhere = open("/dev/null", O_WRONLY);
        dup2(toChild[0], 0);
        dup2(nowhere, 1);
        dup2(toParent[1], reportDescriptor);
        int status = claimInstallation(root.c_str());
        writeLine(reportDescriptor, std::to_string(status));
        char byte;
        if (status != 0 || !reexecute) {
            while (read(0, &byte, 1) > 0) {
            }
            _exit(0);
        }
        // Executes itself anew when told to.
        if (read(0, &byte, 1) != 1) {
            _exit(0);
        }
        keepClaimAcrossReexec();
        setenv(probeVariable, root.c_str(), 1);
        char name[] = "claim_test";
        char* argv[] = {name, nullptr};
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    close(toParent[1]);
    close(toChild[0]);
    return {pid, toParent[0], toChild[1]};
}

void endHolder(Holder& holder) {
    close(holder.release);
    close(holder.said);
    int status = 0;
    waitpid(holder.pid, &status, 0);
}

class Claim : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "lib");
        // Only a root with both programs is an installation that may be claimed.
        fs::create_directories(dir.path() / "bin");
        std::fclose(std::fopen((dir.path() / "bin/mysqld").c_str(), "w"));
        std::fclose(std::fopen((dir.path() / "bin/php").c_str(), "w"));
        root = dir.path().string();
    }
    std::string lockPath() const { return root + "/lib/zarvo.lock"; }
    TempDir dir{"zarvo-claim"};
    std::string root;
};

// How many descriptors of the process are open on the file, and whether all
// of them are close-on-exec.
struct Descriptors {
    int count = 0;
    bool allCloseOnExec = true;
};

Descriptors descriptorsOn(pid_t pid, const std::string& path) {
    Descriptors found;
    std::string base = "/proc/" + std::to_string(pid);
    for (const auto& entry : fs::directory_iterator(base + "/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) != path) {
            continue;
        }
        found.count++;
        std::ifstream info(base + "/fdinfo/" + entry.path().filename().string());
        std::string key;
        std::string value;
        while (info >> key >> value) {
            if (key == "flags:" && (std::stoul(value, nullptr, 8) & O_CLOEXEC) == 0) {
                found.allCloseOnExec = false;
            }
        }
    }
    return found;
}

struct Waiter {
    pid_t pid = -1;
    int said = -1;
};

// A process that blocks until it gets a lock on the file (a record lock,
// which an open file description's lock excludes), then says so.
Waiter startWaiter(const std::string& path) {
    int toParent[2];
    if (pipe2(toParent, O_CLOEXEC) != 0) {
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Nothing of the holders' pipes stays open here.
        for (int other = 3; other < 256; ++other) {
            if (other != toParent[1]) {
                close(other);
            }
        }
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0 && lockf(fd, F_LOCK, 0) == 0) {
            writeLine(toParent[1], "got");
        }
        _exit(0);
    }
    close(toParent[1]);
    return {pid, toParent[0]};
}

void endWaiter(Waiter& waiter) {
    kill(waiter.pid, SIGKILL);
    close(waiter.said);
    int status = 0;
    waitpid(waiter.pid, &status, 0);
}

bool blockedInLocks(pid_t pid) {
    std::ifstream locks("/proc/locks");
    std::string line;
    std::string wanted = " " + std::to_string(pid) + " ";
    while (std::getline(locks, line)) {
        if (line.find(" -> ") != std::string::npos && line.find(wanted) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Polls until the process waits for a lock, against a deadline that only
// bounds a hang.
bool waitsForALock(pid_t pid) {
    for (int round = 0; round < 2000; ++round) {
        if (blockedInLocks(pid)) {
            return true;
        }
        usleep(5000);
    }
    return false;
}

// A process of a user who cannot run the installation that locks its root
// directory, as anyone who may read it can, and holds the lock until told.
struct Stranger {
    pid_t pid = -1;
    int said = -1;
    int release = -1;
};

Stranger startStranger(const std::string& root) {
    int toParent[2];
    int toChild[2];
    if (pipe2(toParent, O_CLOEXEC) != 0 || pipe2(toChild, O_CLOEXEC) != 0) {
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(toChild[1]);
        close(toParent[0]);
        bool ready = setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0;
        int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
        writeLine(toParent[1], ready && fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? "held" : "failed");
        char byte;
        while (read(toChild[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(toParent[1]);
    close(toChild[0]);
    return {pid, toParent[0], toChild[1]};
}

void endStranger(Stranger& stranger) {
    close(stranger.release);
    close(stranger.said);
    int status = 0;
    waitpid(stranger.pid, &status, 0);
}

} // namespace

TEST_F(Claim, NobodyHoldsAFreshInstallation) {
    ClaimHolder holder = installationHolder(root.c_str());
    EXPECT_EQ(holder.state, ClaimState::free);
    EXPECT_FALSE(fs::exists(lockPath()));
}

TEST_F(Claim, HeldByItsProcessOnlyAndGoneWithIt) {
    Holder first = startHolder(root, false);
    ASSERT_EQ(readLine(first.said), "0");
    ClaimHolder holder = installationHolder(root.c_str());
    EXPECT_EQ(holder.state, ClaimState::held);
    EXPECT_EQ(holder.pid, first.pid);
    EXPECT_EQ(fs::status(lockPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    Holder second = startHolder(root, false);
    EXPECT_EQ(readLine(second.said), "5");
    endHolder(second);
    EXPECT_EQ(installationHolder(root.c_str()).pid, first.pid);

    // Killed outright: the claim ends with the process.
    kill(first.pid, SIGKILL);
    endHolder(first);
    EXPECT_EQ(installationHolder(root.c_str()).state, ClaimState::free);
    Holder third = startHolder(root, false);
    EXPECT_EQ(readLine(third.said), "0");
    EXPECT_EQ(installationHolder(root.c_str()).pid, third.pid);
    endHolder(third);
}

TEST_F(Claim, KeptByTheNewImageOfAProcessThatExecutesItself) {
    Holder holder = startHolder(root, true);
    ASSERT_EQ(readLine(holder.said), "0");
    // A process that waits for the lock would get it the moment it was let go.
    Waiter waiter = startWaiter(lockPath());
    ASSERT_TRUE(waitsForALock(waiter.pid));
    writeLine(holder.release, "go");
    ASSERT_EQ(readLine(holder.said), "0 gone");
    EXPECT_TRUE(waitsForALock(waiter.pid)) << "the lock was let go during the execution";
    ClaimHolder found = installationHolder(root.c_str());
    EXPECT_EQ(found.state, ClaimState::held);
    EXPECT_EQ(found.pid, holder.pid);
    for (const std::string& path : {lockPath(), root}) {
        Descriptors descriptors = descriptorsOn(holder.pid, path);
        EXPECT_EQ(descriptors.count, 1) << path;
        EXPECT_TRUE(descriptors.allCloseOnExec) << "a child of the new image would inherit the lock on " << path;
    }
    endHolder(holder);
    // It was waiting for this lock all along.
    EXPECT_EQ(readLine(waiter.said), "got");
    endWaiter(waiter);
}

TEST_F(Claim, AHandOverNameThatIsNoLockIsIgnored) {
    pid_t pid = fork();
    if (pid == 0) {
        int other = open("/dev/null", O_RDONLY);
        setenv(handOverVariable, std::to_string(other).c_str(), 1);
        setenv(rootHandOverVariable, std::to_string(other).c_str(), 1);
        int status = claimInstallation(root.c_str());
        bool untouched = fcntl(other, F_GETFD) == 0;
        bool forgotten = std::getenv(handOverVariable) == nullptr && std::getenv(rootHandOverVariable) == nullptr;
        _exit(status == 0 && untouched && forgotten ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Whatever becomes of the lock file while its launcher runs (an admin who
// removes a "stale" lock, a copy of lib over the running installation), the
// installation stays that launcher's: a second claim is refused and changes
// nothing, and the holder is still named.
TEST_F(Claim, OutlastsItsLockFileRemovedOrReplaced) {
    struct Case {
        const char* what;
        const char* replacement; // null: removed
    };
    for (const Case& change : {Case{"removed", nullptr}, Case{"replaced by an empty file", ""},
                               Case{"replaced by a file that names another pid", "4242\n"}}) {
        SCOPED_TRACE(change.what);
        Holder first = startHolder(root, false);
        ASSERT_EQ(readLine(first.said), "0");
        ASSERT_EQ(unlink(lockPath().c_str()), 0);
        if (change.replacement != nullptr) {
            std::ofstream(lockPath()) << change.replacement;
        }

        Holder second = startHolder(root, false);
        EXPECT_EQ(readLine(second.said), "5");
        endHolder(second);
        EXPECT_EQ(fs::exists(lockPath()), change.replacement != nullptr) << "the refused claim left a lock file";
        if (change.replacement != nullptr) {
            EXPECT_EQ(readFile(lockPath()), change.replacement);
        }
        ClaimHolder holder = installationHolder(root.c_str());
        EXPECT_EQ(holder.state, ClaimState::held);
        EXPECT_EQ(holder.pid, first.pid);
        EXPECT_EQ(rootClaimHolder(root.c_str()), first.pid);

        endHolder(first);
        EXPECT_EQ(rootClaimHolder(root.c_str()), 0);
        Holder third = startHolder(root, false);
        EXPECT_EQ(readLine(third.said), "0");
        EXPECT_EQ(installationHolder(root.c_str()).pid, third.pid);
        EXPECT_EQ(readFile(lockPath()), std::to_string(third.pid) + "\n");
        endHolder(third);
    }
}

// The image that follows makes the lock file anew, naming itself, and keeps
// no descriptor on the removed one.
TEST_F(Claim, TheNewImageMakesARemovedLockFileAnew) {
    Holder holder = startHolder(root, true);
    ASSERT_EQ(readLine(holder.said), "0");
    ASSERT_EQ(unlink(lockPath().c_str()), 0);
    writeLine(holder.release, "go");
    ASSERT_EQ(readLine(holder.said), "0 gone");
    EXPECT_EQ(readFile(lockPath()), std::to_string(holder.pid) + "\n");
    EXPECT_EQ(descriptorsOn(holder.pid, lockPath()).count, 1);
    EXPECT_EQ(descriptorsOn(holder.pid, lockPath() + " (deleted)").count, 0);
    EXPECT_EQ(descriptorsOn(holder.pid, root).count, 1);
    Holder second = startHolder(root, false);
    EXPECT_EQ(readLine(second.said), "5");
    endHolder(second);
    endHolder(holder);
}

// Anyone who may read the root can lock it; a lock of a user who cannot run
// the installation keeps nobody from running it.
TEST_F(Claim, ARootLockOfAUserWhoCannotRunTheInstallationBlocksNothing) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    Stranger stranger = startStranger(root);
    ASSERT_EQ(readLine(stranger.said), "held");
    EXPECT_EQ(installationHolder(root.c_str()).state, ClaimState::free);
    EXPECT_EQ(rootClaimHolder(root.c_str()), 0);
    Holder first = startHolder(root, false);
    EXPECT_EQ(readLine(first.said), "0");
    EXPECT_EQ(installationHolder(root.c_str()).pid, first.pid);
    // Its lock file is its claim then.
    Holder second = startHolder(root, false);
    EXPECT_EQ(readLine(second.said), "5");
    endHolder(second);
    endHolder(first);
    endStranger(stranger);
}
