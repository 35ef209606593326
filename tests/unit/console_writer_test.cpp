#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console_writer.h"
#include "platform.h"
#include "temp_dir.h"

namespace {

// Each test must end on its own: a call that blocks on the console ends the
// test binary instead of hanging it.
constexpr unsigned hangLimitSeconds = 120;

constexpr size_t kibibyte = 1024;
constexpr size_t mebibyte = 1024 * kibibyte;

const char* const sourceNames[consoleSourceCount] = {"MySQL", "EventSystem", "WebServer"};
const std::string errorColour = "\x1b[1;31m";
const std::string colourReset = "\x1b[0m";

void setNonBlocking(int descriptor) {
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}

// Everything the descriptor holds right now.
void readAvailable(int descriptor, std::string* out) {
    char chunk[64 * 1024];
    for (;;) {
        ssize_t count = read(descriptor, chunk, sizeof chunk);
        if (count > 0) {
            out->append(chunk, static_cast<size_t>(count));
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// ---------------------------------------------------------------- consoles

enum class ConsoleKind { pipe, pipeWithoutOwnDescription, socketPair, terminal, terminalWithoutOwnDescription };

const char* kindName(ConsoleKind kind) {
    switch (kind) {
    case ConsoleKind::pipe:
        return "Pipe";
    case ConsoleKind::pipeWithoutOwnDescription:
        return "PipeWithoutOwnDescription";
    case ConsoleKind::socketPair:
        return "SocketPair";
    case ConsoleKind::terminal:
        return "Terminal";
    case ConsoleKind::terminalWithoutOwnDescription:
        return "TerminalWithoutOwnDescription";
    }
    return "?";
}

// The console's end and the end that a test reads, which a test may also close.
struct Ends {
    int console = -1;
    int reader = -1;
};

// A pipe of one page: it stalls after a few kilobytes.
Ends smallPipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return {};
    }
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    setNonBlocking(ends[0]);
    return {ends[1], ends[0]};
}

Ends socketPair() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return {};
    }
    setNonBlocking(ends[1]);
    return {ends[0], ends[1]};
}

// A terminal that passes bytes unchanged; the test reads its master side.
Ends terminal() {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return {};
    }
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    tcgetattr(slave, &settings);
    cfmakeraw(&settings);
    tcsetattr(slave, TCSANOW, &settings);
    setNonBlocking(master);
    return {slave, master};
}

Ends makeConsole(ConsoleKind kind) {
    switch (kind) {
    case ConsoleKind::pipe:
    case ConsoleKind::pipeWithoutOwnDescription:
        return smallPipe();
    case ConsoleKind::socketPair:
        return socketPair();
    case ConsoleKind::terminal:
    case ConsoleKind::terminalWithoutOwnDescription:
        return terminal();
    }
    return {};
}

bool withoutOwnDescription(ConsoleKind kind) {
    return kind == ConsoleKind::pipeWithoutOwnDescription || kind == ConsoleKind::terminalWithoutOwnDescription;
}

// Another user may not open the launcher's pipe or root's terminal anew (as
// after su or runuser): the writer then has to do with the inherited
// description.
void openConsoleAs(ConsoleKind kind, int descriptor) {
    if (!withoutOwnDescription(kind)) {
        openConsole(descriptor);
        return;
    }
    ASSERT_EQ(seteuid(65534), 0);
    openConsole(descriptor);
    ASSERT_EQ(seteuid(0), 0);
}

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // As the launcher does: a console that goes away is seen as EPIPE.
        previousPipeHandler_ = signal(SIGPIPE, SIG_IGN);
        alarm(hangLimitSeconds);
        for (int source = 0; source < consoleSourceCount; ++source) {
            consoleNameSource(source, sourceNames[source]);
        }
    }
    void TearDown() override {
        closeConsoleForTests();
        alarm(0);
        signal(SIGPIPE, previousPipeHandler_);
        for (int descriptor : {ends_.console, ends_.reader}) {
            if (descriptor >= 0) {
                close(descriptor);
            }
        }
    }
    void use(Ends ends) {
        ends_ = ends;
        ASSERT_GE(ends_.console, 0);
    }
    void closeReader() {
        close(ends_.reader);
        ends_.reader = -1;
    }

    Ends ends_;

private:
    sighandler_t previousPipeHandler_ = SIG_DFL;
};

// ---------------------------------------------------------------- what is written

struct Event {
    enum Type { own, header, relay, title } type;
    int source;
    std::string bytes;
};

// The header of a section names the child; here the name also tells the
// section, so that a check can tell the sections apart.
std::string sectionName(int source, int section) {
    return std::string(sourceNames[source]) + " #" + std::to_string(section);
}

std::string sectionHeader(int source, int section) {
    return errorColour + sectionName(source, section) + ":\n" + colourReset;
}

// The writer keeps the name without copying it: names live as long as the test binary.
const char* keptName(const std::string& name) {
    static std::set<std::string>* names = new std::set<std::string>;
    return names->insert(name).first->c_str();
}

// The name from a header the test made.
std::string nameInHeader(const std::string& header) {
    return header.substr(errorColour.size(), header.size() - errorColour.size() - colourReset.size() - 2);
}

// The launcher's own text: a coloured message is handed over whole.
void playOwn(const std::string& bytes) {
    bool coloured = bytes.size() > errorColour.size() + colourReset.size() && bytes.rfind(errorColour, 0) == 0 &&
                    bytes.compare(bytes.size() - colourReset.size(), colourReset.size(), colourReset) == 0;
    if (!coloured) {
        writeConsole(bytes.data(), bytes.size());
        return;
    }
    std::string text = bytes.substr(errorColour.size(), bytes.size() - errorColour.size() - colourReset.size());
    writeConsoleMessage(errorColour.c_str(), text.data(), text.size());
}

std::string titleText(const std::string& text) {
    return "\x1b]0;" + text + "\x07";
}

// A piece whose text tells where it belongs; it ends in a newline or not.
std::string piece(int section, int index, size_t size, bool lineEnd) {
    std::string text = "<" + std::to_string(section) + "." + std::to_string(index) + ">";
    text.resize(size > text.size() ? size : text.size(), static_cast<char>('a' + index % 26));
    if (lineEnd) {
        text.back() = '\n';
    }
    return text;
}

// Sections of all three children in pieces small and large (the large ones
// go out without being copied when the console takes them), the launcher's
// own lines between them and a title now and then.
std::vector<Event> scenario(int sections, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<Event> events{{Event::own, 0, errorColour + "first line\n" + colourReset}};
    for (int section = 0; section < sections; ++section) {
        int source = static_cast<int>(random() % consoleSourceCount);
        events.push_back({Event::header, source, sectionHeader(source, section)});
        int pieces = 1 + static_cast<int>(random() % 5);
        for (int index = 0; index < pieces; ++index) {
            size_t size = random() % 3 == 0 ? 16 * kibibyte + random() % (48 * kibibyte) : 1 + random() % 3000;
            events.push_back({Event::relay, source, piece(section, index, size, random() % 2 == 0)});
        }
        if (random() % 3 == 0) {
            events.push_back({Event::own, 0, "own line " + std::to_string(section) + "\n"});
        }
        if (random() % 4 == 0) {
            events.push_back({Event::title, 0, titleText("title " + std::to_string(section))});
        }
    }
    events.push_back({Event::own, 0, "last line\n"});
    return events;
}

void play(const Event& event) {
    switch (event.type) {
    case Event::own:
        playOwn(event.bytes);
        break;
    case Event::header:
        consoleNameSource(event.source, keptName(nameInHeader(event.bytes)));
        consoleRelayHeader(event.source);
        break;
    case Event::relay:
        // Through the sink, as the relay hands its pieces over.
        consoleRelaySink(reinterpret_cast<void*>(static_cast<intptr_t>(event.source)),
                         reinterpret_cast<const unsigned char*>(event.bytes.data()), event.bytes.size());
        break;
    case Event::title:
        consoleTitle(event.bytes.data(), event.bytes.size());
        break;
    }
}

std::string expectedWarning(const uint64_t (&dropped)[consoleSourceCount + 1], bool afterLineEnd = true) {
    std::string text = afterLineEnd ? "" : "\n";
    text += "[WARNING] The console stalled: dropped ";
    const char* separator = "";
    for (int kind = 0; kind <= consoleSourceCount; ++kind) {
        if (dropped[kind] > 0) {
            text += separator + std::to_string(dropped[kind]) + " bytes of " +
                    (kind < consoleSourceCount ? sourceNames[kind] : "launcher") + " output";
            separator = ", ";
        }
    }
    return errorColour + text + "\n" + colourReset;
}

// Reads what the console writes, writing more whenever it takes output,
// until nothing waits and the output ends with the marker (a terminal passes
// the bytes on a little later) or nothing more comes for a second.
void readUntilDrained(int reader, std::string* out, const std::string& marker = "") {
    // Every header has been formed: the warnings name the children as such.
    for (int source = 0; source < consoleSourceCount; ++source) {
        consoleNameSource(source, sourceNames[source]);
    }
    for (;;) {
        flushConsole();
        readAvailable(reader, out);
        int waiting = consolePollDescriptor();
        bool complete = out->size() >= marker.size() && out->compare(out->size() - marker.size(), marker.size(), marker) == 0;
        if (waiting < 0 && complete) {
            return;
        }
        pollfd watched[2] = {{reader, POLLIN, 0}, {waiting, POLLOUT, 0}};
        if (poll(watched, waiting < 0 ? 1 : 2, 1000) == 0 && waiting < 0) {
            return;
        }
    }
}

// What a stalled console showed, checked against what was written: the
// launcher's own text complete and in order, every section either absent or
// its header with the first of its pieces (a piece once missing, the rest of
// the section missing too). Warnings and titles may stand between any two
// pieces: they are collected, and what the warnings report is added up.
struct Shown {
    uint64_t dropped[consoleSourceCount + 1] = {}; // by the test's account
    uint64_t reported[consoleSourceCount + 1] = {}; // by the warnings
    int warnings = 0;
    std::vector<std::string> titles;
    int sectionsShown = 0;
    int sectionsCut = 0; // shown in part
    int sectionsMissing = 0;
    size_t position = 0;
    size_t firstLossAt = std::string::npos; // where the first lost bytes were
    std::vector<size_t> warningEnds;
    std::string firstWarning;
};

// Whether the position starts a line; titles and the reset at the end of a
// message are no text.
bool atLineStart(const std::string& out, size_t position) {
    for (;;) {
        if (position == 0 || out[position - 1] == '\n') {
            return true;
        }
        if (position >= colourReset.size() &&
            out.compare(position - colourReset.size(), colourReset.size(), colourReset) == 0) {
            position -= colourReset.size();
        } else if (out[position - 1] == '\x07' && out.rfind("\x1b]0;", position) != std::string::npos) {
            position = out.rfind("\x1b]0;", position);
        } else {
            return false;
        }
    }
}

void addReported(Shown* shown, const std::string& warning) {
    std::istringstream items(warning.substr(warning.find("dropped ") + 8));
    std::string item;
    while (std::getline(items, item, ',')) {
        std::istringstream words(item);
        uint64_t count = 0;
        std::string bytes, of, name;
        // A name that tells the section ends in " #N": the child's name is its first word.
        words >> count >> bytes >> of >> name;
        for (int kind = 0; kind <= consoleSourceCount; ++kind) {
            if (name == (kind < consoleSourceCount ? sourceNames[kind] : "launcher")) {
                shown->reported[kind] += count;
            }
        }
    }
}

// Passes over the warnings and titles at the position.
void skipInserted(const std::string& out, Shown* shown) {
    const std::string warningStart = errorColour + "[WARNING]";
    const std::string warningAfterText = errorColour + "\n[WARNING]";
    for (;;) {
        size_t at = shown->position;
        if (out.compare(at, 4, "\x1b]0;") == 0 && out.find('\x07', at) != std::string::npos) {
            size_t end = out.find('\x07', at) + 1;
            shown->titles.push_back(out.substr(at, end - at));
            shown->position = end;
        } else if (out.compare(at, warningStart.size(), warningStart) == 0 ||
                   out.compare(at, warningAfterText.size(), warningAfterText) == 0) {
            size_t end = out.find(colourReset, at);
            if (end == std::string::npos) {
                return;
            }
            addReported(shown, out.substr(at, end - at));
            if (shown->warnings++ == 0) {
                shown->firstWarning = out.substr(at, end + colourReset.size() - at);
            }
            EXPECT_TRUE(out.compare(at, warningAfterText.size(), warningAfterText) == 0 || atLineStart(out, at))
                << "a warning inside a line at offset " << at;
            shown->position = end + colourReset.size();
            shown->warningEnds.push_back(shown->position);
        } else {
            return;
        }
    }
}

// The output from its last warning on.
std::string tail(const std::string& out) {
    size_t warning = out.rfind("[WARNING]");
    if (warning == std::string::npos) {
        return "";
    }
    size_t start = out.rfind(errorColour, warning);
    return start == std::string::npos ? "" : out.substr(start);
}

Shown checkShown(const std::string& out, const std::vector<Event>& events) {
    Shown shown;
    bool present[consoleSourceCount] = {};
    int piecesShown[consoleSourceCount] = {};
    bool cut[consoleSourceCount] = {};
    auto at = [&](const std::string& bytes) { return out.compare(shown.position, bytes.size(), bytes) == 0; };
    bool lostSinceShown = false;
    auto lost = [&] {
        lostSinceShown = true;
        if (shown.firstLossAt == std::string::npos) {
            shown.firstLossAt = shown.position;
        }
    };
    auto closeSection = [&](int source) {
        if (present[source]) {
            EXPECT_GT(piecesShown[source], 0) << "a header without its text before offset " << shown.position;
            ++(cut[source] ? shown.sectionsCut : shown.sectionsShown);
        }
    };
    int lastSource = -1;
    for (const Event& event : events) {
        if (event.type != Event::title) {
            skipInserted(out, &shown);
        }
        switch (event.type) {
        case Event::own:
            if (!at(event.bytes)) {
                ADD_FAILURE() << "own text missing at offset " << shown.position << ": " << event.bytes;
                return shown;
            }
            shown.position += event.bytes.size();
            lostSinceShown = false;
            break;
        case Event::header:
            if (lastSource >= 0) {
                closeSection(lastSource);
            }
            lastSource = event.source;
            // After a line that lost its rest the header begins a line of its own.
            if (at("\n" + event.bytes) && !atLineStart(out, shown.position)) {
                ++shown.position;
            }
            present[event.source] = at(event.bytes);
            piecesShown[event.source] = 0;
            cut[event.source] = false;
            if (present[event.source]) {
                // Where bytes were lost, the header does not continue a line cut short.
                EXPECT_TRUE(!lostSinceShown || atLineStart(out, shown.position))
                    << "a header inside a line at offset " << shown.position;
                lostSinceShown = false;
                shown.position += event.bytes.size();
            } else {
                lost();
                ++shown.sectionsMissing;
            }
            break;
        case Event::relay:
            if (present[event.source] && !cut[event.source] && at(event.bytes)) {
                shown.position += event.bytes.size();
                lostSinceShown = false;
                ++piecesShown[event.source];
            } else {
                lost();
                cut[event.source] = present[event.source];
                shown.dropped[event.source] += event.bytes.size();
            }
            break;
        case Event::title:
            break;
        }
    }
    if (lastSource >= 0) {
        closeSection(lastSource);
    }
    skipInserted(out, &shown);
    EXPECT_EQ(shown.position, out.size()) << "more than was written";
    return shown;
}

// ---------------------------------------------------------------- a stalled console

using ConsoleStalls = ConsoleTest;

// Nobody reads for a long time, then the reader comes back.
TEST_F(ConsoleStalls, PipeNobodyReadsKeepsOwnTextAndDropsWholeSections) {
    use(smallPipe());
    openConsole(ends_.console);
    std::vector<Event> events = scenario(400, 7);
    std::string lastTitle;
    size_t played = 0;
    for (const Event& event : events) {
        play(event);
        if (event.type == Event::title) {
            lastTitle = event.bytes;
        }
        if (++played % 16 == 0) {
            flushConsole();
            int waiting = consolePollDescriptor();
            ASSERT_GE(waiting, 0);
            pollfd ready{waiting, POLLOUT, 0};
            ASSERT_EQ(poll(&ready, 1, 0), 0) << "the console takes output although nobody reads";
        }
    }
    flushConsole();
    ASSERT_FALSE(lastTitle.empty());

    std::string out;
    readUntilDrained(ends_.reader, &out, lastTitle);
    Shown shown = checkShown(out, events);
    EXPECT_GT(shown.sectionsShown, 10);
    EXPECT_GT(shown.sectionsMissing, 10);
    int droppingSources = 0;
    for (int source = 0; source < consoleSourceCount; ++source) {
        droppingSources += shown.dropped[source] > 0 ? 1 : 0;
    }
    EXPECT_EQ(droppingSources, consoleSourceCount);
    // The one warning stands where the first bytes were lost and counts all
    // that was lost; at the end only the latest title.
    EXPECT_EQ(shown.warnings, 1);
    ASSERT_EQ(shown.warningEnds.size(), 1u);
    EXPECT_EQ(shown.warningEnds[0], shown.firstLossAt);
    for (int kind = 0; kind <= consoleSourceCount; ++kind) {
        EXPECT_EQ(shown.reported[kind], shown.dropped[kind]) << "kind " << kind;
    }
    EXPECT_EQ(out.find("\x1b]0;"), out.size() - lastTitle.size());
    // What fitted: 4 MiB of children's output, give or take what the pipe took.
    EXPECT_GT(out.size(), 4 * mebibyte - 128 * kibibyte);
    EXPECT_LT(out.size(), 4 * mebibyte + 128 * kibibyte);
}

// The reader comes back but reads less than is written: the buffer fills and
// drains in part again and again, sections are lost whole, every warning
// counts what was lost since the one before, titles keep their order.
TEST_F(ConsoleStalls, SlowReaderLosesWholeSectionsAndHearsOfEachLoss) {
    use(smallPipe());
    openConsole(ends_.console);
    std::vector<Event> events = scenario(600, 5);
    std::vector<std::string> titlesPlayed;
    std::string out;
    for (const Event& event : events) {
        play(event);
        if (event.type == Event::title) {
            titlesPlayed.push_back(event.bytes);
        }
        char chunk[16 * 1024];
        ssize_t count = read(ends_.reader, chunk, sizeof chunk);
        if (count > 0) {
            out.append(chunk, static_cast<size_t>(count));
        }
        flushConsole();
    }
    readUntilDrained(ends_.reader, &out, titlesPlayed.back());
    Shown shown = checkShown(out, events);
    EXPECT_GT(shown.sectionsShown, 10);
    EXPECT_GT(shown.sectionsMissing, 10);
    EXPECT_GE(shown.warnings, 1);
    for (int kind = 0; kind <= consoleSourceCount; ++kind) {
        EXPECT_EQ(shown.reported[kind], shown.dropped[kind]) << "kind " << kind;
    }
    // The titles shown are those played, in order, the last among them.
    size_t next = 0;
    for (const std::string& title : shown.titles) {
        while (next < titlesPlayed.size() && titlesPlayed[next] != title) {
            ++next;
        }
        ASSERT_LT(next, titlesPlayed.size()) << "a title out of order: " << title;
    }
    ASSERT_FALSE(shown.titles.empty());
    EXPECT_EQ(shown.titles.back(), titlesPlayed.back());
}

// While the console takes output, what waits for it stays small and the
// children are held back instead of losing their bytes; a console that takes
// nothing for a while counts as stalled, and holds them again once it takes
// output. Nothing given to it was lost on the way.
TEST_F(ConsoleStalls, HoldsChildrenBackWhileTheConsoleTakesAndStallsWhenItTakesNothing) {
    use(smallPipe());
    openConsole(ends_.console);
    EXPECT_EQ(consoleFlow(), ConsoleFlow::flowing);
    EXPECT_EQ(consoleHoldEndsInMs(), -1);
    std::string piece(16 * kibibyte - 1, 'x');
    piece += '\n';
    std::string given = errorColour + "MySQL:\n" + colourReset;
    consoleNameSource(0, "MySQL");
    consoleRelayHeader(0);
    auto relayPiece = [&] {
        consoleRelay(0, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
        given += piece;
    };
    while (consoleFlow() == ConsoleFlow::flowing) {
        relayPiece();
        ASSERT_LT(given.size(), mebibyte) << "holds back only once a megabyte waits";
    }
    EXPECT_EQ(consoleFlow(), ConsoleFlow::holding);
    int left = consoleHoldEndsInMs();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 1000);

    // Nobody reads: the console stalls once the time is over.
    for (int waited = 0; consoleFlow() == ConsoleFlow::holding && waited < 50; ++waited) {
        poll(nullptr, 0, consoleHoldEndsInMs() + 1);
        flushConsole();
    }
    EXPECT_EQ(consoleFlow(), ConsoleFlow::stalled);
    EXPECT_EQ(consoleHoldEndsInMs(), -1);

    // It takes output again: it holds the children again until what waits is out.
    std::string out;
    readAvailable(ends_.reader, &out);
    flushConsole();
    EXPECT_EQ(consoleFlow(), ConsoleFlow::holding);
    readUntilDrained(ends_.reader, &out);
    EXPECT_EQ(consoleFlow(), ConsoleFlow::flowing);
    EXPECT_EQ(out, given);
}

// Beyond the reserve even the launcher's own text is lost, and counted.
TEST_F(ConsoleStalls, OwnTextBeyondTheReserveIsCountedAsLauncherOutput) {
    use(smallPipe());
    openConsole(ends_.console);
    std::vector<Event> events{{Event::header, 1, sectionHeader(1, 0)}};
    for (int index = 0; index < 90; ++index) {
        events.push_back({Event::relay, 1, piece(0, index, 64 * kibibyte, true)});
    }
    for (int line = 0; line < 400; ++line) {
        std::string text = "own " + std::to_string(line) + " ";
        text.resize(999, '.');
        events.push_back({Event::own, 0, text + "\n"});
    }
    size_t ownBytes = 0;
    for (const Event& event : events) {
        play(event);
        ownBytes += event.type == Event::own ? event.bytes.size() : 0;
    }

    std::string out;
    readUntilDrained(ends_.reader, &out);
    size_t warning = out.find("[WARNING]");
    ASSERT_NE(warning, std::string::npos);
    size_t warningStart = warning - errorColour.size();
    size_t warningEnd = out.find(colourReset, warningStart) + colourReset.size();
    EXPECT_EQ(out.find("[WARNING]", warningEnd), std::string::npos) << "more than one warning";
    // Without the warning: what was written, some of it missing.
    std::string shownText = out.substr(0, warningStart) + out.substr(warningEnd);
    Shown shown{};
    shown.dropped[1] = 90 * 64 * kibibyte;
    size_t ownShown = 0;
    size_t position = 0;
    size_t firstLossAt = std::string::npos;
    for (const Event& event : events) {
        if (shownText.compare(position, event.bytes.size(), event.bytes) == 0) {
            position += event.bytes.size();
            if (event.type == Event::relay) {
                shown.dropped[1] -= event.bytes.size();
            } else if (event.type == Event::own) {
                ownShown += event.bytes.size();
            }
        } else if (firstLossAt == std::string::npos) {
            firstLossAt = position;
        }
    }
    ASSERT_EQ(position, shownText.size());
    // The warning stands where children's output was first lost.
    EXPECT_EQ(firstLossAt, warningStart);
    // The reserve kept its 256 KiB of own text, to the last line that fitted;
    // the rest was counted.
    EXPECT_GT(ownShown + 1000, 256 * kibibyte);
    EXPECT_LT(ownShown, ownBytes);
    shown.dropped[consoleSourceCount] = ownBytes - ownShown;
    EXPECT_EQ(out.substr(warningStart, warningEnd - warningStart), expectedWarning(shown.dropped));
}

// The warning begins on a line of its own; colours and titles do not count
// as text. What comes after the last bytes that fit (64 pieces, less what
// the pipe took) is the case; then a piece that cannot fit.
struct LineEndCase {
    const char* name;
    bool piecesEndLine;
    std::vector<Event> after;
    bool warningAfterLineEnd;
};

class ConsoleWarningLineEnd : public ConsoleTest, public ::testing::WithParamInterface<LineEndCase> {};

TEST_P(ConsoleWarningLineEnd, WarningStartsOnItsOwnLine) {
    use(smallPipe());
    openConsole(ends_.console);
    const LineEndCase& testCase = GetParam();
    std::vector<Event> events{{Event::header, 2, sectionHeader(2, 0)}};
    for (int index = 0; index < 64; ++index) {
        events.push_back({Event::relay, 2, piece(0, index, 64 * kibibyte, testCase.piecesEndLine)});
    }
    events.insert(events.end(), testCase.after.begin(), testCase.after.end());
    events.push_back({Event::relay, 2, piece(0, 64, 128 * kibibyte, true)});
    std::string lastTitle;
    for (const Event& event : events) {
        play(event);
        lastTitle = event.type == Event::title ? event.bytes : lastTitle;
    }

    std::string out;
    readUntilDrained(ends_.reader, &out, lastTitle);
    Shown shown = checkShown(out, events);
    EXPECT_EQ(shown.warnings, 1);
    EXPECT_EQ(shown.dropped[2], 128 * kibibyte);
    EXPECT_EQ(tail(out), expectedWarning(shown.dropped, testCase.warningAfterLineEnd) + lastTitle);
}

INSTANTIATE_TEST_SUITE_P(
    LastText, ConsoleWarningLineEnd,
    ::testing::Values(
        LineEndCase{"RelayedWithoutLineEnd", false, {}, false},
        LineEndCase{"RelayedLineEnd", true, {}, true},
        LineEndCase{"OwnWithoutLineEnd", true, {{Event::own, 0, errorColour + "no line end" + colourReset}}, false},
        LineEndCase{"OwnLineThenReset", false, {{Event::own, 0, errorColour + "a line\n" + colourReset}}, true},
        LineEndCase{"UncolouredLine", false, {{Event::own, 0, "a plain line\n"}}, true},
        LineEndCase{"TitleIsNoText", false, {{Event::title, 0, titleText("t\n")}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

void relay(int source, const std::string& bytes) {
    consoleRelay(source, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string childHeader(int source) {
    return errorColour + sourceNames[source] + ":\n" + colourReset;
}

// After a stall: the warning stands at the first loss, and a header that
// follows a line which lost its rest later does not continue that line.
TEST_F(ConsoleStalls, WarningAtTheGapAndHeadersStartLines) {
    use(smallPipe());
    openConsole(ends_.console);
    // All but 100 bytes of what may wait (and the pipe takes a little more).
    std::string expected = childHeader(1);
    consoleRelayHeader(1);
    for (int index = 0; index < 64; ++index) {
        std::string text = piece(0, index, 64 * kibibyte - (index == 63 ? 100 : 0), true);
        relay(1, text);
        expected += text;
    }
    std::string lost(128 * kibibyte, 'l');
    relay(1, lost);
    // A half line that fits, then its rest, which does not.
    consoleRelayHeader(0);
    relay(0, "L000044849 yyy");
    relay(0, lost);
    consoleRelayHeader(2);
    relay(2, "web\n");

    std::string out;
    readUntilDrained(ends_.reader, &out, "web\n");
    uint64_t dropped[consoleSourceCount + 1] = {lost.size(), lost.size(), 0, 0};
    expected += expectedWarning(dropped) + childHeader(0) + "L000044849 yyy" + "\n" + childHeader(2) + "web\n";
    EXPECT_EQ(out.size(), expected.size());
    size_t at = static_cast<size_t>(std::mismatch(out.begin(), out.end(), expected.begin()).first - out.begin());
    EXPECT_TRUE(out == expected) << "differs at " << at << "\nshown:    " << out.substr(at, 200)
                                 << "\nexpected: " << expected.substr(at, 200);
}

// A title that the console took only in part is completed before anything
// else; of those that waited only the latest is written.
TEST_F(ConsoleStalls, BegunTitleIsCompletedAndOnlyTheLatestWaits) {
    use(smallPipe());
    openConsole(ends_.console);
    std::string begun = titleText(std::string(200 * kibibyte, 'x'));
    consoleTitle(begun.data(), begun.size());
    ASSERT_GE(consolePollDescriptor(), 0) << "the pipe took the whole title";
    std::string replaced = titleText("replaced");
    std::string latest = titleText("latest");
    consoleTitle(replaced.data(), replaced.size());
    consoleTitle(latest.data(), latest.size());
    writeConsole("after\n", 6);

    std::string out;
    readUntilDrained(ends_.reader, &out, latest);
    EXPECT_EQ(out, begun + "after\n" + latest);
}

// Resident memory at rest stays small after a stall.
size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(ConsoleStalls, BufferIsGivenBackOnceDrained) {
    use(smallPipe());
    openConsole(ends_.console);
    std::string text = piece(0, 0, 64 * kibibyte, true);
    writeConsole("start\n", 6);
    flushConsole();
    size_t atRest = residentBytes();
    consoleRelayHeader(0);
    for (int index = 0; index < 100; ++index) {
        consoleRelay(0, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    size_t stalled = residentBytes();
    // Read and forget: the test itself must not hold the bytes.
    char chunk[4096];
    ssize_t count = 0;
    do {
        flushConsole();
        count = read(ends_.reader, chunk, sizeof chunk);
    } while (count > 0 || consolePollDescriptor() >= 0);
    size_t drained = residentBytes();
    EXPECT_GT(stalled, atRest + 3 * mebibyte) << "the measure shows nothing";
    EXPECT_LT(drained, atRest + mebibyte);
}

// ---------------------------------------------------------------- a console that takes everything

class ConsoleDelivers : public ConsoleTest, public ::testing::WithParamInterface<ConsoleKind> {};

// The reader keeps up: everything arrives, in order, titles included, and
// nothing is reported lost.
TEST_P(ConsoleDelivers, EverythingInOrderWhenRead) {
    ConsoleKind kind = GetParam();
    if (withoutOwnDescription(kind) && geteuid() != 0) {
        GTEST_SKIP() << "needs root to write as another user";
    }
    use(makeConsole(kind));
    openConsoleAs(kind, ends_.console);
    std::vector<Event> events = scenario(300, 11);
    std::string expected;
    std::string out;
    std::set<int> waitedOn;
    for (const Event& event : events) {
        play(event);
        expected += event.bytes;
        // Asked once a round: with a writer thread the answer changes when it is done.
        for (int waiting = consolePollDescriptor(); waiting >= 0; waiting = consolePollDescriptor()) {
            waitedOn.insert(waiting);
            pollfd watched[2] = {{ends_.reader, POLLIN, 0}, {waiting, POLLOUT, 0}};
            poll(watched, 2, 1000);
            readAvailable(ends_.reader, &out);
            flushConsole();
        }
    }
    const std::string marker = "END\n";
    writeConsole(marker.data(), marker.size());
    expected += marker;
    readUntilDrained(ends_.reader, &out, marker);
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected) << "the output differs from what was written";
    EXPECT_EQ(out.find("[WARNING]"), std::string::npos);
    if (kind == ConsoleKind::pipe || kind == ConsoleKind::pipeWithoutOwnDescription) {
        // The pipe stalls every few kilobytes; the writer never waits on the
        // shared description, which would block: it waits on its own
        // description, or without one on its writer thread.
        ASSERT_EQ(waitedOn.size(), 1u);
        EXPECT_NE(*waitedOn.begin(), ends_.console);
    }
}

INSTANTIATE_TEST_SUITE_P(Consoles, ConsoleDelivers,
                         ::testing::Values(ConsoleKind::pipe, ConsoleKind::pipeWithoutOwnDescription,
                                           ConsoleKind::socketPair, ConsoleKind::terminal,
                                           ConsoleKind::terminalWithoutOwnDescription),
                         [](const auto& info) { return std::string(kindName(info.param)); });

// The description shared with the shell and the terminal stays as it was.
class ConsoleSharedDescription : public ConsoleTest, public ::testing::WithParamInterface<ConsoleKind> {};

TEST_P(ConsoleSharedDescription, StaysBlocking) {
    if (withoutOwnDescription(GetParam()) && geteuid() != 0) {
        GTEST_SKIP() << "needs root to write as another user";
    }
    use(makeConsole(GetParam()));
    int before = fcntl(ends_.console, F_GETFL);
    openConsoleAs(GetParam(), ends_.console);
    // More than any of them holds: a blocking write would not return.
    std::string text(4 * mebibyte, 'z');
    writeConsole(text.data(), text.size());
    flushConsole();
    EXPECT_EQ(fcntl(ends_.console, F_GETFL), before);
    EXPECT_EQ(fcntl(ends_.console, F_GETFL) & O_NONBLOCK, 0);
}

INSTANTIATE_TEST_SUITE_P(Consoles, ConsoleSharedDescription,
                         ::testing::Values(ConsoleKind::pipe, ConsoleKind::pipeWithoutOwnDescription,
                                           ConsoleKind::socketPair, ConsoleKind::terminal,
                                           ConsoleKind::terminalWithoutOwnDescription),
                         [](const auto& info) { return std::string(kindName(info.param)); });

// ---------------------------------------------------------------- files

using ConsoleFiles = ConsoleTest;

// A regular file is written at the offset it shares with the other
// descriptions of it: the shell's, and the next image's after a restart.
TEST_F(ConsoleFiles, RegularFileIsWrittenAtItsSharedOffset) {
    TempDir directory;
    std::string path = (directory.path() / "out").string();
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "before\n", 7), 7);
    use({dup(file), -1});
    int flags = fcntl(ends_.console, F_GETFL);
    openConsole(ends_.console);
    std::vector<Event> events = scenario(40, 3);
    std::string expected = "before\n";
    for (const Event& event : events) {
        // A title not yet written gives way to the next one: not part of this test.
        if (event.type == Event::title) {
            continue;
        }
        play(event);
        expected += event.bytes;
    }
    flushConsole();
    EXPECT_EQ(consolePollDescriptor(), -1);
    ASSERT_EQ(write(file, "after\n", 6), 6);
    close(file);
    expected += "after\n";
    std::ifstream written(path, std::ios::binary);
    std::stringstream content;
    content << written.rdbuf();
    EXPECT_TRUE(content.str() == expected) << "the file differs from what was written";
    EXPECT_EQ(fcntl(ends_.console, F_GETFL), flags);
}

// A failed write loses what waited, counted where it came from, and the run
// goes on; once writes succeed again the warning says what was lost.
TEST_F(ConsoleFiles, FailedWriteIsCountedAndReportedLater) {
    TempDir directory;
    std::string path = (directory.path() / "out").string();
    use({open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), -1});
    openConsole(ends_.console);
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    sighandler_t previousHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    std::string own = std::string(59, 'o') + "\n";
    std::string relayed = std::string(199, 'r') + "\n";
    std::string ownAfter = std::string(49, 'p') + "\n";
    std::string header = errorColour + "MySQL:\n" + colourReset;
    std::string stream = own + header + relayed + ownAfter;
    writeConsole(own.data(), own.size());
    consoleRelayHeader(0);
    consoleRelay(0, reinterpret_cast<const unsigned char*>(relayed.data()), relayed.size());
    writeConsole(ownAfter.data(), ownAfter.size());
    flushConsole();
    EXPECT_FALSE(consoleGone());
    EXPECT_EQ(consolePollDescriptor(), -1);
    EXPECT_EQ(consoleRetryInMs(), -1) << "nothing waits, yet a try is due";
    // The child's bytes after a message of the launcher's own begin a section
    // of their own, with its header: they wait for the next try.
    consoleRelay(0, reinterpret_cast<const unsigned char*>("more\n"), 5);
    EXPECT_EQ(consolePollDescriptor(), -1);
    EXPECT_GE(consoleRetryInMs(), 0);

    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous), 0);
    signal(SIGXFSZ, previousHandler);
    writeConsole("after\n", 6);
    flushConsole();
    // The console is tried again after a pause, not at once.
    EXPECT_EQ(consolePollDescriptor(), -1);
    EXPECT_GE(consoleRetryInMs(), 0);
    while (consoleRetryInMs() >= 0) {
        poll(nullptr, 0, consoleRetryInMs());
        flushConsole();
    }
    EXPECT_EQ(consolePollDescriptor(), -1);
    std::ifstream written(path, std::ios::binary);
    std::stringstream content;
    content << written.rdbuf();
    // 100 bytes went out: the own line, the header, 22 relayed bytes; the
    // warning follows them, on a line of its own.
    uint64_t dropped[consoleSourceCount + 1] = {178, 0, 0, 50};
    EXPECT_EQ(content.str(), stream.substr(0, 100) + expectedWarning(dropped, false) + header + "more\n" + "after\n");
}

// While writes fail nothing is polled and the console is tried again later;
// a title that waited behind the failing warning goes out once writes
// succeed again.
TEST_F(ConsoleFiles, TitleWaitingBehindAFailingConsoleGoesOutOnceItWorks) {
    TempDir directory;
    std::string path = (directory.path() / "out").string();
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    use({open("/dev/full", O_WRONLY | O_CLOEXEC), -1});
    openConsole(ends_.console);
    writeConsole("lost\n", 5);
    flushConsole();
    EXPECT_EQ(consoleRetryInMs(), -1) << "a try is due with nothing to write";
    std::string title = titleText("waited");
    consoleTitle(title.data(), title.size());
    EXPECT_EQ(consolePollDescriptor(), -1);
    ASSERT_GE(consoleRetryInMs(), 0);
    // A few tries that fail again: each one leaves the next for later.
    for (int attempt = 0; attempt < 3; ++attempt) {
        poll(nullptr, 0, consoleRetryInMs());
        flushConsole();
        EXPECT_EQ(consolePollDescriptor(), -1);
        ASSERT_GE(consoleRetryInMs(), 0) << "the title was given up";
    }
    // The console works again.
    ASSERT_EQ(dup2(file, ends_.console), ends_.console);
    close(file);
    while (consoleRetryInMs() >= 0) {
        poll(nullptr, 0, consoleRetryInMs());
        flushConsole();
    }
    EXPECT_EQ(consolePollDescriptor(), -1);
    std::ifstream written(path, std::ios::binary);
    std::stringstream content;
    content << written.rdbuf();
    ASSERT_EQ(content.str().find(errorColour + "[WARNING] The console stalled: dropped "), 0u) << content.str();
    EXPECT_EQ(content.str().substr(content.str().size() - title.size()), title);
    EXPECT_EQ(content.str().find("\x1b]0;"), content.str().size() - title.size());
}

TEST_F(ConsoleFiles, FullDeviceNeverBlocks) {
    use({open("/dev/full", O_WRONLY | O_CLOEXEC), -1});
    openConsole(ends_.console);
    std::string text(1 * mebibyte, 'f');
    for (int round = 0; round < 20; ++round) {
        writeConsole(text.data(), 100);
        consoleRelayHeader(0);
        consoleRelay(0, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        consoleTitle("\x1b]0;t\x07", 6);
        flushConsole();
    }
    flushConsole();
    EXPECT_FALSE(consoleGone());
    EXPECT_EQ(consolePollDescriptor(), -1);
}

// ---------------------------------------------------------------- a console that goes away

struct GoneCase {
    const char* name;
    Ends (*make)(const TempDir& directory);
    bool closeReaderBeforeOpen;
    bool goneAtOpen; // a FIFO without reader cannot be opened for writing
};

Ends fifo(const TempDir& directory) {
    std::string path = (directory.path() / "fifo").string();
    if (mkfifo(path.c_str(), 0600) != 0) {
        return {};
    }
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    return {writer, reader};
}

class ConsoleGone : public ConsoleTest, public ::testing::WithParamInterface<GoneCase> {};

// Once the reader or the terminal is gone nothing is kept, nothing waits and
// no call blocks.
TEST_P(ConsoleGone, LaterOutputIsDiscardedWithoutBlocking) {
    TempDir directory;
    use(GetParam().make(directory));
    if (GetParam().closeReaderBeforeOpen) {
        closeReader();
    }
    openConsole(ends_.console);
    EXPECT_EQ(consoleGone(), GetParam().goneAtOpen);
    if (!GetParam().closeReaderBeforeOpen) {
        closeReader();
    }
    std::string text(1 * mebibyte, 'g');
    writeConsole("own\n", 4);
    consoleRelayHeader(1);
    consoleRelay(1, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    flushConsole();
    EXPECT_TRUE(consoleGone());
    EXPECT_EQ(consolePollDescriptor(), -1);
    for (int round = 0; round < 64; ++round) {
        writeConsole(text.data(), 200);
        consoleRelayHeader(1);
        consoleRelay(1, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        consoleTitle("\x1b]0;t\x07", 6);
        flushConsole();
    }
    flushConsole();
    EXPECT_TRUE(consoleGone());
    EXPECT_EQ(consolePollDescriptor(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Consoles, ConsoleGone,
    ::testing::Values(GoneCase{"PipeReaderClosed", [](const TempDir&) { return smallPipe(); }, false, false},
                      GoneCase{"PipeReaderClosedBeforeOpen", [](const TempDir&) { return smallPipe(); }, true, false},
                      GoneCase{"FifoWithoutReader", fifo, true, true},
                      GoneCase{"SocketPeerClosed", [](const TempDir&) { return socketPair(); }, false, false},
                      GoneCase{"TerminalMasterClosed", [](const TempDir&) { return terminal(); }, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
