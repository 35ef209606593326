/*
 * Checks the notify functions by receiving what they really send over a local datagram socket. A
 * test binds a Listener, or prepares a name that refuses, puts that name in NOTIFY_SOCKET, calls
 * notifyOpen, and then compares return values, received datagrams and the failure line. The
 * notifier is reached through free functions with no handle, so its state is shared by the whole
 * process and the fixture closes it around every test. Send and service calls take the time in
 * milliseconds as an argument, so the one-second status rule is tested without sleeping; the
 * reload stamp alone is compared with the real monotonic clock.
 */
#include "temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "notify.h"

namespace {

// Only bounds a hang when a datagram that must come does not.
constexpr int arrivalBoundMs = 5000;

// The service manager's end: a bound datagram socket.
class Listener {
public:
    // A path, or an abstract name after '@'.
    explicit Listener(const std::string& name) : name_(name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The name has to fit in sun_path. No terminator is copied because the address starts out
        // zeroed.
        memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@') {
            address.sun_path[0] = '\0';
        }
        // The length covers exactly the bytes of the name. In an abstract name every counted byte
        // is significant, so passing the size of the whole structure would bind a different name,
        // padded with zeros. For "@ab" three bytes count: the zero, 'a' and 'b'.
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        // A failure is only recorded here, since a gtest ASSERT cannot return from a constructor;
        // tests ask bound() instead.
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~Listener() { closeNow(); }
    // A copy would own the same descriptor and close it a second time.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool bound() const { return bound_; }
    // May be called repeatedly: the descriptor is reset to -1, so the destructor does nothing
    // after an earlier call. The socket file of a path name stays on disk, because closing does
    // not unlink it.
    void closeNow() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

    // The next datagram; empty when none came within the bound.
    std::string next() {
        pollfd ready{fd_, POLLIN, 0};
        // A timeout gives 0 and an error gives -1; both end as an empty string, which then fails
        // the caller's comparison.
        if (poll(&ready, 1, arrivalBoundMs) != 1) {
            return "";
        }
        // Blocking flags are fine here, as poll has just reported the socket readable.
        return take(0);
    }

    // A datagram already queued, without waiting: a send on a local datagram
    // socket has queued it by the time the send returns.
    std::string queued() { return take(MSG_DONTWAIT); }

    // Fills the queue from a socket of the test's own, as a burst of other
    // messages would; returns how many it took.
    int fill() {
        filler_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, name_.data(), name_.size());
        if (name_[0] == '@') {
            address.sun_path[0] = '\0';
        }
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        int count = 0;
        // MSG_DONTWAIT turns a full queue into an error instead of a hang, and the count limit
        // ends the loop should the queue never fill.
        while (count < 100000 && sendto(filler_, "fill", 4, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                                        length) == 4) {
            ++count;
        }
        // errno has to be read before close() can overwrite it. Sends that stopped for another
        // reason give -1, so a caller asserting a count above 0 fails rather than testing against
        // a queue that is not full.
        bool full = errno == EAGAIN || errno == EWOULDBLOCK;
        close(filler_);
        filler_ = -1;
        return full ? count : -1;
    }

    // Takes the datagrams that fill() queued (and only those).
    void drainFill() {
        char buffer[16];
        // Peeking first leaves a datagram that is not the filler in the queue, for queued() to
        // return afterwards. The filler is recognised by both its length and its bytes.
        while (recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK) == 4 && memcmp(buffer, "fill", 4) == 0) {
            recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        }
    }

private:
    // An error, such as nothing queued under MSG_DONTWAIT, and a zero-length datagram both come
    // back as an empty string.
    std::string take(int flags) {
        char buffer[4096];
        ssize_t length = recv(fd_, buffer, sizeof buffer, flags);
        return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
    }

    std::string name_;
    int fd_ = -1;
    int filler_ = -1;
    bool bound_ = false;
};

// The process id keeps test programs running side by side apart, and the serial keeps calls within
// one program apart. Abstract names leave no file to clean up.
std::string abstractName(const char* what) {
    static int serial = 0;
    return "@zarvo-notify-test-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(++serial);
}

// Snapshot of the process's open descriptors, for finding leaks by comparing two of them. It comes
// back empty if /proc cannot be read.
std::set<int> openDescriptors() {
    std::set<int> descriptors;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return descriptors;
    }
    // The listing itself holds a descriptor, which shows up among the entries. Its number must be
    // taken before closedir() and erased from the result, since it is no longer open on return.
    int own = dirfd(directory);
    while (dirent* entry = readdir(directory)) {
        // Skips "." and "..", which atoi would turn into descriptor 0.
        if (entry->d_name[0] != '.') {
            descriptors.insert(atoi(entry->d_name));
        }
    }
    closedir(directory);
    descriptors.erase(own);
    return descriptors;
}

int64_t monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying so the product cannot overflow a narrow time_t. The nanoseconds
    // are truncated: 2 s and 1500 ns give 2000001.
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Isolates a test from the environment the test program was started in and from the notifier state
// of the test before it. The inherited variable is put back afterwards.
class Notify : public ::testing::Test {
protected:
    void SetUp() override {
        const char* inherited = getenv("NOTIFY_SOCKET");
        // Being absent is remembered apart from the value, so TearDown can unset the variable
        // rather than leave it set to an empty one.
        hadVariable_ = inherited != nullptr;
        if (hadVariable_) {
            // Copied, because the pointer from getenv may not survive the changes to the
            // environment that follow.
            saved_ = inherited;
        }
        unsetenv("NOTIFY_SOCKET");
        notifyClose();
    }
    void TearDown() override {
        notifyClose();
        if (hadVariable_) {
            setenv("NOTIFY_SOCKET", saved_.c_str(), 1);
        } else {
            unsetenv("NOTIFY_SOCKET");
        }
    }
    // Changes the environment only; the tests call notifyOpen afterwards to have the new name
    // taken up.
    static void point(const std::string& name) { setenv("NOTIFY_SOCKET", name.c_str(), 1); }

    TempDir temp_{"zarvo-notify"};

private:
    bool hadVariable_ = false;
    std::string saved_;
};

// Sends each kind of message once and checks its exact bytes. The notifier must be freshly opened
// on this listener with nothing queued: the status at time 0 is expected to go out at once, which
// holds only if none went out shortly before.
void expectEveryMessage(Listener* listener) {
    EXPECT_EQ(notifyReady(0), NotifyResult::sent);
    EXPECT_EQ(listener->next(), "READY=1");

    // The stamp inside the message must lie between two readings of the same clock taken around
    // the call.
    int64_t before = monotonicMicroseconds();
    EXPECT_EQ(notifyReloading(0), NotifyResult::sent);
    int64_t after = monotonicMicroseconds();
    std::string reloading = listener->next();
    const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
    ASSERT_EQ(reloading.substr(0, prefix.size()), prefix) << reloading;
    std::string digits = reloading.substr(prefix.size());
    // These checks come before stoll, which throws on text that does not start with a number. An
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_FALSE(digits.empty());
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << reloading;
    int64_t stamp = std::stoll(digits);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);

    EXPECT_EQ(notifyReady(0), NotifyResult::sent);
    EXPECT_EQ(listener->next(), "READY=1");
    EXPECT_EQ(notifyStatus("Tick Time (average/recent): 1ms / 2ms", 0), NotifyResult::sent);
    EXPECT_EQ(listener->next(), "STATUS=Tick Time (average/recent): 1ms / 2ms");
    EXPECT_EQ(notifyStopping(0), NotifyResult::sent);
    EXPECT_EQ(listener->next(), "STOPPING=1");
    // Catches a surplus datagram, which the comparisons above would not notice.
    EXPECT_EQ(listener->queued(), "");
    EXPECT_EQ(notifyFailureLine(), nullptr);
}

TEST_F(Notify, APathSocketGetsEveryMessage) {
    std::string path = (temp_.path() / "notify").string();
    Listener listener(path);
    ASSERT_TRUE(listener.bound());
    point(path);
    ASSERT_TRUE(notifyOpen());
    expectEveryMessage(&listener);
    // The variable stays for the launcher's next image.
    ASSERT_NE(getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(std::string(getenv("NOTIFY_SOCKET")), path);
}

TEST_F(Notify, AnAbstractSocketGetsEveryMessage) {
    std::string name = abstractName("abstract");
    Listener listener(name);
    ASSERT_TRUE(listener.bound());
    point(name);
    ASSERT_TRUE(notifyOpen());
    expectEveryMessage(&listener);
}

TEST_F(Notify, TheSocketIsCloseOnExecAndNonBlockingAndReopeningLeaksNothing) {
    std::string name = abstractName("descriptor");
    Listener listener(name);
    point(name);
    // Taken after the listener exists, so its descriptor is in both sets and only the notifier's
    // own socket counts as added.
    std::set<int> before = openDescriptors();
    ASSERT_TRUE(notifyOpen());
    std::set<int> after = openDescriptors();
    std::vector<int> added;
    for (int descriptor : after) {
        if (before.count(descriptor) == 0) {
            added.push_back(descriptor);
        }
    }
    ASSERT_EQ(added.size(), 1u);
    EXPECT_NE(fcntl(added[0], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(added[0], F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(notifyOpen());
    // Opening again without closing must replace the socket. Sizes are compared rather than sets,
    // because the new socket may get another number.
    EXPECT_EQ(openDescriptors().size(), after.size());
    notifyClose();
    // Here the sets themselves must match, as everything the notifier opened has to be gone.
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(notifyReady(0), NotifyResult::off);
}

TEST_F(Notify, WithoutTheVariableNothingIsSentAndNothingSaid) {
    // The first round relies on SetUp having unset the variable. The order matters, since nothing
    // unsets it again once the second round has set it.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value != nullptr) {
            point(value);
        }
        std::set<int> before = openDescriptors();
        EXPECT_FALSE(notifyOpen());
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_EQ(notifyReady(0), NotifyResult::off);
        EXPECT_EQ(notifyReloading(0), NotifyResult::off);
        EXPECT_EQ(notifyStopping(0), NotifyResult::off);
        EXPECT_EQ(notifyStatus("x", 0), NotifyResult::off);
        // -1 means that nothing is waiting, so the caller's loop needs no wakeup for the notifier.
        EXPECT_EQ(notifyDueInMs(0), -1);
        notifyService(5000);
        EXPECT_EQ(notifyFailureLine(), nullptr);
    }
}

struct RefusingCase {
    const char* what;
    std::string name;     // NOTIFY_SOCKET
    bool opens;           // the refusal comes with the first send, not at the opening
    const char* reason;   // in the line
};

TEST_F(Notify, AMissingOrRefusingSocketIsToldOnceAndThenIgnored) {
    std::string closedPath = (temp_.path() / "gone").string();
    {
        // The inner scope closes the socket but leaves its file behind. That is why this path is
        // refused with ECONNREFUSED, while a path that never existed gives ENOENT.
        Listener gone(closedPath);
        ASSERT_TRUE(gone.bound());
    }
    std::string plainFile = (temp_.path() / "plain").string();
    std::ofstream(plainFile) << "not a socket";
    const std::vector<RefusingCase> cases{
        {"no such path", (temp_.path() / "missing").string(), true, strerror(ENOENT)},
        {"a socket nobody listens on", closedPath, true, strerror(ECONNREFUSED)},
        {"a path to a plain file", plainFile, true, strerror(ECONNREFUSED)},
        {"an abstract name nobody has", abstractName("nobody"), true, strerror(ECONNREFUSED)},
        {"a relative path", "run/notify", false, "not an absolute path or an abstract name after '@'"},
        {"a name too long", "/" + std::string(120, 'n'), false, "the name is too long for a socket"},
        {"a bare '@'", "@", false, "an empty abstract name"},
    };
    // No notifyClose runs between the cases, so notifyOpen must itself clear the failure of the
    // previous one; otherwise later cases would report "dropped" where "failed" is expected.
    for (const RefusingCase& refusing : cases) {
        SCOPED_TRACE(refusing.what);
        point(refusing.name);
        EXPECT_EQ(notifyOpen(), refusing.opens);
        if (refusing.opens) {
            // Opening does not contact the listener, so there is nothing to tell until the first
            // send has failed.
            EXPECT_EQ(notifyFailureLine(), nullptr);
            EXPECT_EQ(notifyReady(0), NotifyResult::failed);
        }
        // Fetching the line also uses it up: the second call below must give nullptr.
        const char* line = notifyFailureLine();
        ASSERT_NE(line, nullptr);
        // The line shows at most 64 bytes of the name. The long case has 121, so its first 64
        // appear, followed by "...".
        std::string shown = refusing.name.size() > 64 ? refusing.name.substr(0, 64) + "..." : refusing.name;
        EXPECT_EQ(std::string(line), "[WARNING] Cannot notify the service manager at " + shown + ": " +
                                         refusing.reason + "; no further notifications\n");
        EXPECT_EQ(notifyFailureLine(), nullptr);
        // Silent from now on, and nothing held that would wake the loop.
        EXPECT_EQ(notifyReady(0), NotifyResult::dropped);
        EXPECT_EQ(notifyReloading(0), NotifyResult::dropped);
        EXPECT_EQ(notifyStopping(0), NotifyResult::dropped);
        EXPECT_EQ(notifyStatus("x", 0), NotifyResult::dropped);
        EXPECT_EQ(notifyDueInMs(0), -1);
        EXPECT_EQ(notifyFailureLine(), nullptr);
    }
}

TEST_F(Notify, TheLineShowsNoControlBytesOfTheName) {
    // Contains ESC and BEL, which a terminal would act on if they reached it through the log. Each
    // becomes '?', while the printable bytes around them stay.
    point("relative\x1b]0;x\x07");
    EXPECT_FALSE(notifyOpen());
    const char* line = notifyFailureLine();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), "[WARNING] Cannot notify the service manager at relative?]0;x?: not an absolute "
                                 "path or an abstract name after '@'; no further notifications\n");
}

TEST_F(Notify, ALaterFailureIsToldOnceToo) {
    std::string path = (temp_.path() / "notify").string();
    // Held by pointer so that the receiving end can vanish in the middle of the test.
    auto listener = std::make_unique<Listener>(path);
    point(path);
    ASSERT_TRUE(notifyOpen());
    EXPECT_EQ(notifyStatus("a", 0), NotifyResult::sent);
    EXPECT_EQ(listener->next(), "STATUS=a");
    // "a" went out at 0, so "b" has to wait until 1000. By then the listener is gone, and the
    // failure happens inside notifyService, which gives no result here; the failure line is how it
    // becomes known.
    EXPECT_EQ(notifyStatus("b", 10), NotifyResult::held);
    listener.reset();
    notifyService(1000);
    ASSERT_NE(notifyFailureLine(), nullptr);
    EXPECT_EQ(notifyFailureLine(), nullptr);
    // The failed status is not kept for another try.
    EXPECT_EQ(notifyDueInMs(1000), -1);
    EXPECT_EQ(notifyReady(0), NotifyResult::dropped);
}

// One step of the status rule: a status given at a time, or the loop's
// service call at a time; what goes out, and when the next one is due.
struct StatusStep {
    bool service;
    int64_t atMs;
    const char* text;       // for a status step
    NotifyResult result;    // for a status step
    const char* datagram;   // what the listener has after the step; "" for nothing
    int dueInMs;            // notifyDueInMs right after the step
};

TEST_F(Notify, AStatusGoesOutAtMostOnceASecondAndOnlyWhenItChanged) {
    std::string name = abstractName("status");
    Listener listener(name);
    point(name);
    ASSERT_TRUE(notifyOpen());
    // The steps build on each other, so their order and times matter. "a" goes out at 0, which
    // makes the next status due at 1000: "b" at 200 has 800 ms left, and "c" at 500 replaces it
    // with 500 ms left. Service at 999 is 1 ms early and sends nothing; at 1000 it sends "c" and
    // never "b". The result in a service row is not checked.
    const std::vector<StatusStep> steps{
        {false, 0, "a", NotifyResult::sent, "STATUS=a", -1},
        {false, 100, "a", NotifyResult::unchanged, "", -1},
        {false, 200, "b", NotifyResult::held, "", 800},
        {false, 500, "c", NotifyResult::held, "", 500},
        {true, 999, nullptr, NotifyResult::sent, "", 1},
        {true, 1000, nullptr, NotifyResult::sent, "STATUS=c", -1},
        {true, 1500, nullptr, NotifyResult::sent, "", -1},
        // A change undone within its second tells nothing.
        {false, 1500, "d", NotifyResult::held, "", 500},
        {false, 1600, "c", NotifyResult::unchanged, "", -1},
        {true, 2000, nullptr, NotifyResult::sent, "", -1},
        // More than a second after the last one: at once.
        {false, 2500, "e", NotifyResult::sent, "STATUS=e", -1},
        {false, 3000, "f", NotifyResult::held, "", 500},
        // A late service call: the second counts from the send.
        {true, 3600, nullptr, NotifyResult::sent, "STATUS=f", -1},
        {false, 4000, "g", NotifyResult::held, "", 600},
        {false, 4100, "g", NotifyResult::held, "", 500},
        {true, 4600, nullptr, NotifyResult::sent, "STATUS=g", -1},
        {false, 5600, "h", NotifyResult::sent, "STATUS=h", -1},
    };
    for (const StatusStep& step : steps) {
        // Only the chosen branch is evaluated, which matters because text is null in a service
        // step and a string must not be built from that.
        SCOPED_TRACE((step.service ? "service at " : "status '" + std::string(step.text) + "' at ") +
                     std::to_string(step.atMs));
        if (step.service) {
            notifyService(step.atMs);
        } else {
            EXPECT_EQ(notifyStatus(step.text, step.atMs), step.result);
        }
        EXPECT_EQ(listener.queued(), step.datagram);
        // A second read shows that the step sent no more than one datagram.
        EXPECT_EQ(listener.queued(), "");
        EXPECT_EQ(notifyDueInMs(step.atMs), step.dueInMs);
    }
    // Other messages do not wait for the status's second.
    EXPECT_EQ(notifyStatus("i", 5700), NotifyResult::held);
    EXPECT_EQ(notifyStopping(5700), NotifyResult::sent);
    EXPECT_EQ(listener.queued(), "STOPPING=1");
    // "h" went out at 5600, so "i" is due at 6600, 900 ms from now. The stopping message neither
    // sent the held status nor moved its time.
    EXPECT_EQ(notifyDueInMs(5700), 900);
}

TEST_F(Notify, AStatusCannotCarryAssignmentsOfItsOwnAndALongOneIsCut) {
    std::string name = abstractName("clean");
    Listener listener(name);
    point(name);
    ASSERT_TRUE(notifyOpen());
    // A newline separates assignments in this protocol, so one let through would make "READY=1" a
    // message of its own. Each control byte, DEL included, becomes one space; that is why "\r\t"
    // leaves two.
    EXPECT_EQ(notifyStatus("up\nREADY=1\r\tx\x7f", 0), NotifyResult::sent);
    EXPECT_EQ(listener.queued(), "STATUS=up READY=1  x ");

    // The text is limited to 200 bytes. The two-byte character would take bytes 200 and 201, so it
    // is dropped whole and 199 remain. The calls are 1000 ms apart so that none of them is held.
    std::string longText = std::string(199, 'x') + "\xc3\xa9" + std::string(50, 'y');
    EXPECT_EQ(notifyStatus(longText.c_str(), 1000), NotifyResult::sent);
    // The two-byte character at the cut goes whole or not at all.
    EXPECT_EQ(listener.queued(), "STATUS=" + std::string(199, 'x'));
    // Here the character takes bytes 199 and 200 and just fits; only "tail" is cut.
    std::string exact = std::string(198, 'x') + "\xc3\xa9" + "tail";
    EXPECT_EQ(notifyStatus(exact.c_str(), 2000), NotifyResult::sent);
    EXPECT_EQ(listener.queued(), "STATUS=" + std::string(198, 'x') + "\xc3\xa9");
}

TEST_F(Notify, AFullQueueDelaysAStatusButLosesNothing) {
    std::string name = abstractName("full");
    Listener listener(name);
    point(name);
    ASSERT_TRUE(notifyOpen());
    ASSERT_GT(listener.fill(), 0);
    // A status that meets the full queue is tried again after its second.
    EXPECT_EQ(notifyStatus("waiting", 0), NotifyResult::busy);
    EXPECT_EQ(notifyDueInMs(0), 1000);
    // Making room sends nothing by itself; the waiting status goes out with the next service call
    // that is due.
    listener.drainFill();
    notifyService(1000);
    EXPECT_EQ(listener.queued(), "STATUS=waiting");
    EXPECT_EQ(notifyDueInMs(1000), -1);
    // A state message is not subject to the status interval, even in the same millisecond as a
    // status.
    EXPECT_EQ(notifyReady(1000), NotifyResult::sent);
    EXPECT_EQ(listener.queued(), "READY=1");
    EXPECT_EQ(notifyFailureLine(), nullptr);
}

TEST_F(Notify, StateChangesThatMeetAFullQueueAreKeptAndGoOutInOrderBeforeAnyStatus) {
    std::string name = abstractName("states");
    Listener listener(name);
    point(name);
    ASSERT_TRUE(notifyOpen());
    ASSERT_GT(listener.fill(), 0);
    EXPECT_EQ(notifyStatus("old ticks", 0), NotifyResult::busy);
    // The change that meets the full queue itself reports "busy"; those lining up behind it report
    // "held".
    EXPECT_EQ(notifyReady(0), NotifyResult::busy);
    // A status that comes with a change replaces the one held before it.
    int64_t before = monotonicMicroseconds();
    EXPECT_EQ(notifyReloading(10, "Restarting"), NotifyResult::held);
    int64_t after = monotonicMicroseconds();
    // Superseded by the status that comes with the next change, so it must never arrive. "new
    // ticks" below survives, because the stopping message after it brings no status.
    EXPECT_EQ(notifyStatus("older ticks", 15), NotifyResult::held);
    EXPECT_EQ(notifyReady(20, ""), NotifyResult::held);
    EXPECT_EQ(notifyStatus("new ticks", 25), NotifyResult::held);
    EXPECT_EQ(notifyStopping(30), NotifyResult::held);
    // The retry stays at 1000, a second after the first refusal at 0, and the later calls do not
    // push it back: 1000 - 30 = 970.
    EXPECT_EQ(notifyDueInMs(30), 970);
    notifyService(999);
    listener.drainFill();
    EXPECT_EQ(listener.queued(), "");
    // Still full at the first retry: kept for the next.
    ASSERT_GT(listener.fill(), 0);
    notifyService(1000);
    // A failed retry waits another full second, until 2000.
    EXPECT_EQ(notifyDueInMs(1000), 1000);
    listener.drainFill();
    // One service call delivers all four state changes, oldest first.
    notifyService(2000);
    EXPECT_EQ(listener.queued(), "READY=1");
    std::string reloading = listener.queued();
    // The status given with the change sits between the state and the stamp, all in one datagram.
    const std::string prefix = "RELOADING=1\nSTATUS=Restarting\nMONOTONIC_USEC=";
    ASSERT_EQ(reloading.substr(0, prefix.size()), prefix) << reloading;
    // The clock of the restart's beginning, not of the retry.
    int64_t stamp = std::stoll(reloading.substr(prefix.size()));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(listener.queued(), "READY=1\nSTATUS=");
    EXPECT_EQ(listener.queued(), "STOPPING=1");
    EXPECT_EQ(listener.queued(), "");
    // The status given after the changes follows them, a second after the
    // last status that went out with one.
    EXPECT_EQ(notifyDueInMs(2000), 1000);
    notifyService(3000);
    EXPECT_EQ(listener.queued(), "STATUS=new ticks");
    EXPECT_EQ(notifyDueInMs(3000), -1);
    EXPECT_EQ(notifyFailureLine(), nullptr);
}

TEST_F(Notify, AStatusThatComesWithAStateChangeIsCleanedAndCountsAsSent) {
    std::string name = abstractName("with");
    Listener listener(name);
    point(name);
    ASSERT_TRUE(notifyOpen());
    EXPECT_EQ(notifyStatus("ticks", 0), NotifyResult::sent);
    EXPECT_EQ(listener.queued(), "STATUS=ticks");
    EXPECT_EQ(notifyStatus("later ticks", 100), NotifyResult::held);
    // Goes out at 200 although a status went out at 0, because the state change takes its status
    // along without waiting. The newline is cleaned here too, so "MAINPID=1" stays part of the
    // status text.
    EXPECT_EQ(notifyReady(200, "up\nMAINPID=1"), NotifyResult::sent);
    EXPECT_EQ(listener.queued(), "READY=1\nSTATUS=up MAINPID=1");
    // The held status was older: nothing is due.
    EXPECT_EQ(notifyDueInMs(200), -1);
    // The comparison is with the cleaned text that was sent, and a status sent along with a state
    // change counts as the last one.
    EXPECT_EQ(notifyStatus("up MAINPID=1", 1500), NotifyResult::unchanged);
    // The second is counted from 200, when the ready message carried a status, so at 1500 nothing
    // needs to be held.
    EXPECT_EQ(notifyStatus("next", 1500), NotifyResult::sent);
    EXPECT_EQ(listener.queued(), "STATUS=next");
}

} // namespace
