/*
 * Exercises the command-line parser and its companion texts with GoogleTest. Each parser test
 * builds a null-terminated argument vector, runs parseOptions into a LauncherOptions record and a
 * UsageError, then checks either the record or the error line. Two tables carry the fixed cases:
 * accepted lines are described by how they differ from defaultOptions, refused lines by the
 * message they produce. expectSameOptions is the shared comparison, so a field added to the record
 * has to be added there to be covered. The later tests check the help text against the exit status
 * constants and tables, the version text, and random lines for properties that hold whatever the
 * input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "options.h"

namespace {

// Outcome of one parse, returned by value. The error is a std::string because the UsageError it
// comes from is local to parse. options.logFile points into the caller's words, so those strings
// must outlive the use of the record.
struct Parsed {
    bool ok;
    LauncherOptions options;
    std::string error;
};

// Mimics what main receives: the program name first, a null pointer last, and an argc that leaves
// the null out. For parse({"stop"}) the vector holds three entries and argc is 2.
Parsed parse(std::initializer_list<const char*> words) {
    std::vector<const char*> argv{"zarvo"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back(nullptr);
    Parsed parsed{};
    // Zeroed, so that the empty error text expected after a successful parse does not depend on
    // stack contents.
    UsageError error{};
    // Garbage in the record shows a field that parsing forgot to set.
    memset(&parsed.options, 0xA5, sizeof parsed.options);
    parsed.ok = parseOptions(static_cast<int>(argv.size() - 1), argv.data(), &parsed.options, &error);
    parsed.error = error.text;
    return parsed;
}

// Compares field by field rather than with memcmp, because padding bytes may differ and logFile
// has to be compared by content.
void expectSameOptions(const LauncherOptions& actual, const LauncherOptions& expected) {
    EXPECT_EQ(actual.command, expected.command);
    EXPECT_EQ(actual.json, expected.json);
    EXPECT_EQ(actual.force, expected.force);
    EXPECT_EQ(actual.onCrash, expected.onCrash);
    EXPECT_EQ(actual.tickTimeoutSeconds, expected.tickTimeoutSeconds);
    EXPECT_EQ(actual.noTitle, expected.noTitle);
    EXPECT_EQ(actual.noPrompt, expected.noPrompt);
    // The expected path is usually a literal while the actual one points into an argument word, so
    // the texts are compared and not the addresses. A null path means no log file and must match
    // null exactly.
    if (expected.logFile == nullptr) {
        EXPECT_EQ(actual.logFile, nullptr);
    } else {
        // A failed ASSERT leaves only this helper: the two log fields below go unchecked, and the
        // calling test carries on.
        ASSERT_NE(actual.logFile, nullptr);
        EXPECT_STREQ(actual.logFile, expected.logFile);
    }
    EXPECT_EQ(actual.logSizeBytes, expected.logSizeBytes);
    EXPECT_EQ(actual.logKeep, expected.logKeep);
}

// Pins the default values by number, which the other tests rely on when they use defaultOptions as
// their baseline.
TEST(Options, WithoutArgumentsEverythingIsAsBefore) {
    Parsed parsed = parse({});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.command, Command::run);
    EXPECT_FALSE(parsed.options.json);
    EXPECT_EQ(parsed.options.onCrash, CrashPolicy::report);
    EXPECT_EQ(parsed.options.tickTimeoutSeconds, 0);
    EXPECT_FALSE(parsed.options.noTitle);
    EXPECT_FALSE(parsed.options.noPrompt);
    EXPECT_EQ(parsed.options.logFile, nullptr);
    EXPECT_EQ(parsed.options.logSizeBytes, 10u * 1024 * 1024);
    EXPECT_EQ(parsed.options.logKeep, 5);
    // Ties defaultOptions to the values asserted above. The force field is covered only by this
    // comparison.
    expectSameOptions(defaultOptions(), parsed.options);
}

// One accepted line. The words are string literals, so rows can be copied freely; adjust is a
// plain function pointer, which means the lambdas in the table must not capture anything.
struct AcceptedCase {
    std::vector<const char*> words;
    void (*adjust)(LauncherOptions*); // what differs from the defaults
};

// Besides the plain forms, the rows fix some finer rules. A value may follow '=' or stand in the
// next word. Only the first '=' separates, so --log=a=b names the file "a=b". A value that looks
// like a command, as in --log=status, stays a value.
std::vector<AcceptedCase> acceptedCases() {
    return {
        {{"--help"}, [](LauncherOptions* o) { o->command = Command::help; }},
        {{"-h"}, [](LauncherOptions* o) { o->command = Command::help; }},
        {{"--version"}, [](LauncherOptions* o) { o->command = Command::version; }},
        {{"status"}, [](LauncherOptions* o) { o->command = Command::status; }},
        {{"status", "--json"},
         [](LauncherOptions* o) {
             o->command = Command::status;
             o->json = true;
         }},
        {{"--json", "status"},
         [](LauncherOptions* o) {
             // With --json ahead of its command, the parser cannot judge the pairing when it meets
             // the option; it has to wait until the command is known.
             o->command = Command::status;
             o->json = true;
         }},
        {{"stop"}, [](LauncherOptions* o) { o->command = Command::stop; }},
        {{"stop", "--force"},
         [](LauncherOptions* o) {
             o->command = Command::stop;
             o->force = true;
         }},
        {{"--force", "stop"},
         [](LauncherOptions* o) {
             o->command = Command::stop;
             o->force = true;
         }},
        {{"restart"}, [](LauncherOptions* o) { o->command = Command::restart; }},
        {{"--on-crash=report"}, [](LauncherOptions* o) { o->onCrash = CrashPolicy::report; }},
        {{"--on-crash=restart"}, [](LauncherOptions* o) { o->onCrash = CrashPolicy::restart; }},
        {{"--on-crash=exit"}, [](LauncherOptions* o) { o->onCrash = CrashPolicy::exit; }},
        {{"--on-crash", "exit"}, [](LauncherOptions* o) { o->onCrash = CrashPolicy::exit; }},
        {{"--tick-timeout=1"}, [](LauncherOptions* o) { o->tickTimeoutSeconds = 1; }},
        {{"--tick-timeout=30"}, [](LauncherOptions* o) { o->tickTimeoutSeconds = 30; }},
        {{"--tick-timeout", "86400"}, [](LauncherOptions* o) { o->tickTimeoutSeconds = 86400; }},
        {{"--no-title"}, [](LauncherOptions* o) { o->noTitle = true; }},
        {{"--no-prompt"}, [](LauncherOptions* o) { o->noPrompt = true; }},
        {{"--log=lib/zarvo.log"}, [](LauncherOptions* o) { o->logFile = "lib/zarvo.log"; }},
        {{"--log", "/var/log/zarvo.log"}, [](LauncherOptions* o) { o->logFile = "/var/log/zarvo.log"; }},
        {{"--log=a=b"}, [](LauncherOptions* o) { o->logFile = "a=b"; }},
        {{"--log=status"}, [](LauncherOptions* o) { o->logFile = "status"; }},
        {{"--log=x", "--log-size=4096"},
         [](LauncherOptions* o) {
             o->logFile = "x";
             // The smallest size accepted; the refused table holds its neighbour 4095.
             o->logSizeBytes = 4096;
         }},
        {{"--log=x", "--log-size=4k"},
         [](LauncherOptions* o) {
             o->logFile = "x";
             // Suffixes count in powers of 1024: 4k is 4 * 1024 = 4096. The rows around this one
             // show that either letter case works.
             o->logSizeBytes = 4096;
         }},
        {{"--log=x", "--log-size=4K"},
         [](LauncherOptions* o) {
             o->logFile = "x";
             o->logSizeBytes = 4096;
         }},
        {{"--log=x", "--log-size", "3M"},
         [](LauncherOptions* o) {
             o->logFile = "x";
             o->logSizeBytes = 3u * 1024 * 1024;
         }},
        {{"--log=x", "--log-size=2g"},
         [](LauncherOptions* o) {
             o->logFile = "x";
             // The first factor is 64 bits wide so that the whole product is computed that way: 2
             // * 1024^3 = 2147483648 is already one more than a 32-bit int can hold.
             o->logSizeBytes = uint64_t{2} * 1024 * 1024 * 1024;
         }},
        {{"--log=x", "--log-size=1024G"},
         [](LauncherOptions* o) {
             o->logFile = "x";
             // The largest size accepted, 1024 * 2^30 = 2^40 bytes. Its neighbour 1025G is in the
             // refused table.
             o->logSizeBytes = uint64_t{1024} * 1024 * 1024 * 1024;
         }},
        {{"--log=x", "--log-keep=0"},
         [](LauncherOptions* o) {
             o->logFile = "x";
             // Zero is a legal count, distinct from leaving the option out, which gives 5.
             o->logKeep = 0;
         }},
        {{"--log-keep=99", "--log=x"},
         [](LauncherOptions* o) {
             // --log-keep needs --log, yet may come before it, so that dependency too can be
             // judged only after the last word.
             o->logFile = "x";
             o->logKeep = 99;
         }},
        {{"--no-prompt", "--on-crash=exit", "--no-title", "--tick-timeout=60", "--log=run.log", "--log-size=1M",
          "--log-keep=3"},
         [](LauncherOptions* o) {
             o->noPrompt = true;
             o->onCrash = CrashPolicy::exit;
             o->noTitle = true;
             o->tickTimeoutSeconds = 60;
             o->logFile = "run.log";
             o->logSizeBytes = 1024 * 1024;
             o->logKeep = 3;
         }},
    };
}

TEST(Options, AcceptedCommandLines) {
    for (const AcceptedCase& accepted : acceptedCases()) {
        std::string shown;
        for (const char* word : accepted.words) {
            shown += std::string(" ") + word;
        }
        // All rows share one test, so the trace is what tells which command line a failure belongs
        // to.
        SCOPED_TRACE("zarvo" + shown);
        std::vector<const char*> argv{"zarvo"};
        argv.insert(argv.end(), accepted.words.begin(), accepted.words.end());
        argv.push_back(nullptr);
        LauncherOptions options{};
        memset(&options, 0xA5, sizeof options);
        UsageError error{};
        // ASSERT ends the whole test at the first row that is wrongly refused, since the record
        // would then hold nothing worth comparing; the rows after it do not run.
        ASSERT_TRUE(parseOptions(static_cast<int>(argv.size() - 1), argv.data(), &options, &error)) << error.text;
        EXPECT_STREQ(error.text, "");
        LauncherOptions expected = defaultOptions();
        // Starting from the defaults means each row also checks that the fields it does not
        // mention kept their default values.
        accepted.adjust(&expected);
        expectSameOptions(options, expected);
    }
}

// Compares addresses, not text: logFile must be argv[1] plus the 6 characters of "--log=". The
// parser makes no copy, so the record is usable only as long as the argument strings live.
TEST(Options, TheLogFilePointsIntoTheArgumentVector) {
    const char* argv[] = {"zarvo", "--log=run.log", nullptr};
    LauncherOptions options{};
    UsageError error{};
    ASSERT_TRUE(parseOptions(2, argv, &options, &error));
    EXPECT_EQ(options.logFile, argv[1] + strlen("--log="));
}

// One refused line. The prefix and the pointer to the help are the same for all rows and are added
// by the test.
struct RefusedCase {
    std::vector<const char*> words;
    const char* what; // the line without "zarvo: " and "; see 'zarvo --help'"
};

// Many rows settle which message wins. An unknown option is quoted without its value, so --bogus=1
// names '--bogus'. An empty value counts as a missing one. A following word that begins with '-'
// is not taken as a value: "--tick-timeout -5" lacks a value, while --tick-timeout=-5 has a bad
// one. Both spellings of an option count towards "given twice".
std::vector<RefusedCase> refusedCases() {
    // Two size rows probe 64-bit overflow. 18446744073709551616 is 2^64, one past the largest
    // uint64_t, so reading the digits must notice it. 17179869184G is 2^34 * 2^30 = 2^64: the
    // digits fit, but the multiplication would wrap to 0, so the range has to be checked without
    // relying on the wrapped product.
    return {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--bogus=1"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--"}, "unknown option '--'"},
        {{"--on-crash-restart"}, "unknown option '--on-crash-restart'"},
        {{"--Help"}, "unknown option '--Help'"},
        {{"-"}, "unknown command '-'"},
        {{""}, "unknown command ''"},
        {{"run"}, "unknown command 'run'"},
        {{"Status"}, "unknown command 'Status'"},
        {{"status", "stop"}, "unexpected word 'stop' after 'status'"},
        {{"stop", "now"}, "unexpected word 'now' after 'stop'"},
        {{"--help", "status"}, "'--help' goes alone"},
        {{"status", "--help"}, "'--help' goes alone"},
        {{"--version", "--version"}, "'--version' goes alone"},
        {{"--no-title", "-h"}, "'-h' goes alone"},
        {{"--json"}, "'--json' goes only with 'status'"},
        {{"stop", "--json"}, "'--json' goes only with 'status'"},
        {{"restart", "--json"}, "'--json' goes only with 'status'"},
        {{"status", "--json", "--json"}, "'--json' given twice"},
        {{"--force"}, "'--force' goes only with 'stop'"},
        {{"status", "--force"}, "'--force' goes only with 'stop'"},
        {{"restart", "--force"}, "'--force' goes only with 'stop'"},
        {{"stop", "--force", "--force"}, "'--force' given twice"},
        {{"stop", "--force=yes"}, "'--force' takes no value"},
        {{"status", "--no-title"}, "'--no-title' does not go with 'status'"},
        {{"--on-crash=restart", "restart"}, "'--on-crash' does not go with 'restart'"},
        {{"stop", "--log=x"}, "'--log' does not go with 'stop'"},
        {{"--no-title", "--no-title"}, "'--no-title' given twice"},
        {{"--on-crash=exit", "--on-crash=exit"}, "'--on-crash' given twice"},
        {{"--log=a", "--log", "b"}, "'--log' given twice"},
        {{"--no-title=yes"}, "'--no-title' takes no value"},
        {{"--no-prompt="}, "'--no-prompt' takes no value"},
        {{"--on-crash"}, "'--on-crash' needs a value"},
        {{"--on-crash="}, "'--on-crash' needs a value"},
        {{"--on-crash", "--no-title"}, "'--on-crash' needs a value"},
        {{"--on-crash=Restart"}, "bad value 'Restart' for --on-crash (report, restart or exit)"},
        {{"--on-crash=restarts"}, "bad value 'restarts' for --on-crash (report, restart or exit)"},
        {{"--on-crash", ""}, "'--on-crash' needs a value"},
        {{"--tick-timeout=0"}, "bad value '0' for --tick-timeout (whole seconds, 1 to 86400)"},
        {{"--tick-timeout=86401"}, "bad value '86401' for --tick-timeout (whole seconds, 1 to 86400)"},
        {{"--tick-timeout=-5"}, "bad value '-5' for --tick-timeout (whole seconds, 1 to 86400)"},
        {{"--tick-timeout=+5"}, "bad value '+5' for --tick-timeout (whole seconds, 1 to 86400)"},
        {{"--tick-timeout=5s"}, "bad value '5s' for --tick-timeout (whole seconds, 1 to 86400)"},
        {{"--tick-timeout= 5"}, "bad value ' 5' for --tick-timeout (whole seconds, 1 to 86400)"},
        {{"--tick-timeout=1.5"}, "bad value '1.5' for --tick-timeout (whole seconds, 1 to 86400)"},
        {{"--tick-timeout=99999999999999999999999"},
         "bad value '99999999999999999999999' for --tick-timeout (whole seconds, 1 to 86400)"},
        {{"--tick-timeout", "-5"}, "'--tick-timeout' needs a value"},
        {{"--log"}, "'--log' needs a value"},
        {{"--log="}, "'--log' needs a value"},
        {{"--log-size=1M"}, "'--log-size' needs '--log'"},
        {{"--log-keep=1"}, "'--log-keep' needs '--log'"},
        {{"--log=x", "--log-size=4095"}, "bad value '4095' for --log-size (bytes, or with k, M or G; 4k to 1024G)"},
        {{"--log=x", "--log-size=3k"}, "bad value '3k' for --log-size (bytes, or with k, M or G; 4k to 1024G)"},
        {{"--log=x", "--log-size=1025G"}, "bad value '1025G' for --log-size (bytes, or with k, M or G; 4k to 1024G)"},
        {{"--log=x", "--log-size=1T"}, "bad value '1T' for --log-size (bytes, or with k, M or G; 4k to 1024G)"},
        {{"--log=x", "--log-size=M"}, "bad value 'M' for --log-size (bytes, or with k, M or G; 4k to 1024G)"},
        {{"--log=x", "--log-size=10MB"}, "bad value '10MB' for --log-size (bytes, or with k, M or G; 4k to 1024G)"},
        {{"--log=x", "--log-size=18446744073709551616"},
         "bad value '18446744073709551616' for --log-size (bytes, or with k, M or G; 4k to 1024G)"},
        {{"--log=x", "--log-size=17179869184G"},
         "bad value '17179869184G' for --log-size (bytes, or with k, M or G; 4k to 1024G)"},
        {{"--log=x", "--log-keep=100"}, "bad value '100' for --log-keep (0 to 99)"},
        {{"--log=x", "--log-keep=-1"}, "bad value '-1' for --log-keep (0 to 99)"},
        {{"--log=x", "--log-keep=two"}, "bad value 'two' for --log-keep (0 to 99)"},
        {{"--no-title", "extra"}, "unknown command 'extra'"},
        {{"--on-crash=restart", "--tick-timeout=0"}, "bad value '0' for --tick-timeout (whole seconds, 1 to 86400)"},
    };
}

TEST(Options, RefusedCommandLinesGetOneClearLine) {
    for (const RefusedCase& refused : refusedCases()) {
        std::string shown;
        for (const char* word : refused.words) {
            // Each word is quoted in the trace so that an empty word, or one with a leading space,
            // can be seen.
            shown += std::string(" '") + word + "'";
        }
        SCOPED_TRACE("zarvo" + shown);
        std::vector<const char*> argv{"zarvo"};
        argv.insert(argv.end(), refused.words.begin(), refused.words.end());
        argv.push_back(nullptr);
        LauncherOptions options{};
        // With the record filled beforehand, the comparison with the defaults below shows that a
        // refusal writes the record too, instead of leaving it untouched.
        memset(&options, 0xA5, sizeof options);
        UsageError error{};
        // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rest.
        EXPECT_FALSE(parseOptions(static_cast<int>(argv.size() - 1), argv.data(), &options, &error));
        EXPECT_EQ(std::string(error.text), std::string("zarvo: ") + refused.what + "; see 'zarvo --help'");
        // A refused line leaves nothing half-applied.
        expectSameOptions(options, defaultOptions());
    }
}

TEST(Options, AQuotedWordIsCutAndCannotDriveTheTerminal) {
    std::string longWord = "--" + std::string(300, 'a');
    Parsed parsed = parse({longWord.c_str()});
    EXPECT_FALSE(parsed.ok);
    // A quoted word is cut to 40 bytes and marked with three dots: the two dashes and 38 of the
    // 300 letters remain.
    EXPECT_EQ(parsed.error, "zarvo: unknown option '--" + std::string(38, 'a') + "...'; see 'zarvo --help'");
    // Strictly less, because size() leaves out the terminating zero that the text also has to
    // hold.
    EXPECT_LT(parsed.error.size(), static_cast<size_t>(usageErrorSize));

    // Each byte outside printable ASCII becomes one '?'. The escape byte gives the first; the
    // bell, the newline and the two bytes of the UTF-8 letter give the four at the end.
    // Replacement goes by byte, so one accented letter yields two marks.
    Parsed control = parse({"--on-crash=\x1b]0;owned\x07\n\xc3\xa9"});
    EXPECT_FALSE(control.ok);
    EXPECT_EQ(control.error,
              "zarvo: bad value '?]0;owned" + std::string(4, '?') +
                  "' for --on-crash (report, restart or exit); see 'zarvo --help'");
}

TEST(Options, AnOverlongLogPathIsRefused) {
    // The limit applies to the path alone, without the "--log=" in front: 4096 bytes are refused,
    // and after pop_back the remaining 4095 are accepted.
    std::string path(4096, 'p');
    std::string option = "--log=" + path;
    Parsed parsed = parse({option.c_str()});
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.error, "zarvo: the file for --log is longer than 4095 bytes; see 'zarvo --help'");
    path.pop_back();
    option = "--log=" + path;
    EXPECT_TRUE(parse({option.c_str()}).ok);
}

// The restart hands the same vector to the new image: the same answer twice.
TEST(Options, ParsingTheSameVectorTwiceGivesTheSameRecord) {
    // Mixes both spellings, so that a value from the next word and a value after '=' are each read
    // twice.
    const char* argv[] = {"zarvo", "--on-crash", "restart", "--log=l", "--log-keep", "7", nullptr};
    LauncherOptions first{};
    LauncherOptions second{};
    UsageError error{};
    ASSERT_TRUE(parseOptions(6, argv, &first, &error));
    ASSERT_TRUE(parseOptions(6, argv, &second, &error));
    expectSameOptions(first, second);
    // These two would fail if parsing altered the words, for instance by cutting one at its '='.
    EXPECT_STREQ(argv[1], "--on-crash");
    EXPECT_STREQ(argv[3], "--log=l");
}

TEST(Options, HelpNamesEveryOptionCommandAndExitStatus) {
    std::string help = helpText();
    // Fatal, because back() on an empty string is undefined.
    ASSERT_FALSE(help.empty());
    EXPECT_EQ(help.back(), '\n');
    // The spaces inside these strings matter: they tie a command to its place in the layout, so
    // that "  restart " is not satisfied by the same word inside a longer one such as an option's
    // value list.
    for (const char* word : {"--on-crash=POLICY", "--tick-timeout=SECONDS", "--no-title", "--no-prompt", "--log=FILE",
                             "--log-size=BYTES", "--log-keep=N", "-h, --help", "--version", "status [--json]",
                             "  stop [--force]", "  restart ", "NO_COLOR", "NOTIFY_SOCKET",
                             // Every status of every command.
                             "  status   0 it runs, 3 it does not, 4 unknown", "  stop     0 all has ended, 1 ",
                             "2 all has ended but the\n           stop was forced, 3 nothing runs, 4 another user's",
                             "  restart  0 under way, 1 no answer or refused, 3 nothing runs, 4 another"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
    for (int status : {exitNormal, exitDatabaseFailed, exitConfigLineBeginsWithEquals, exitEventSystemFailed,
                       exitInstallationTaken, exitChildCrashed, exitCrashRestartsGaveUp, exitWebServerFailed,
                       exitPortUnavailable, exitUsage, exitConfigUnreadable}) {
        // A line of its own: two spaces, the number, spaces, the description.
        std::string number = std::to_string(status);
        // The number is padded to a column of five: 0 is followed by four spaces, 64 by three.
        // This needs numbers of at most five digits, since the subtraction is unsigned.
        std::string listed = "\n  " + number + std::string(5 - number.size(), ' ');
        size_t at = help.find(listed);
        ASSERT_NE(at, std::string::npos) << status;
        char first = help[at + listed.size()];
        // A letter or dash right here proves the padding has exactly the expected width; one space
        // more in the help would put a space in this position.
        EXPECT_TRUE((first >= 'a' && first <= 'z') || first == '-') << status;
    }
    // Every line fits a terminal of 80 columns.
    size_t start = 0;
    // The loop needs the help to end in a newline: the last find then hits, and end + 1 equals
    // help.size(), which ends it. Width is counted in bytes, without the newline.
    while (start < help.size()) {
        size_t end = help.find('\n', start);
        EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
        start = end + 1;
    }
}

TEST(Options, TheExitStatusesAreDistinct) {
    // Kept by hand, like the list in the help test above, so a new status has to be added to both.
    // The table-driven test below picks up new rows by itself.
    std::vector<int> statuses{exitNormal,          exitDatabaseFailed,      exitConfigLineBeginsWithEquals,
                              exitEventSystemFailed, exitInstallationTaken, exitChildCrashed,
                              exitCrashRestartsGaveUp, exitWebServerFailed, exitPortUnavailable,
                              exitUsage,           exitConfigUnreadable};
    for (size_t i = 0; i < statuses.size(); ++i) {
        // Starting at i + 1 compares each pair once and no status with itself.
        for (size_t j = i + 1; j < statuses.size(); ++j) {
            EXPECT_NE(statuses[i], statuses[j]);
        }
    }
    // Being distinct would still allow renumbering, so the values that callers may depend on are
    // pinned.
    EXPECT_EQ(exitUsage, 64);
    EXPECT_EQ(controlDone, 0);
    EXPECT_EQ(controlNotRunning, 3);
}

// The help's statuses are printed from the tables: every row is there, its
// meaning after its number, and no number of the run twice.
TEST(Options, TheHelpListsEveryRowOfTheExitStatusTables) {
    std::string help = helpText();
    std::vector<int> seen;
    for (const ExitStatus& status : runExitStatuses) {
        std::string number = std::to_string(status.number);
        std::string meaning = status.meaning;
        // A meaning may span several lines, and only its first is searched for here. Without a
        // newline, find gives npos and substr takes the whole text.
        std::string firstLine = meaning.substr(0, meaning.find('\n'));
        // The newline at the end makes the match cover the complete first line, not just a
        // beginning of it.
        std::string listed = "\n  " + number + std::string(5 - number.size(), ' ') + firstLine + "\n";
        EXPECT_NE(help.find(listed), std::string::npos) << status.name;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), status.number), 0) << status.name;
        seen.push_back(status.number);
    }
    // Without this heading, find gives npos and substr throws std::out_of_range, which fails the
    // test.
    std::string commands = help.substr(help.find("Exit status of the commands"));
    // The help wraps long meanings and indents the continuation, while the table holds them
    // unwrapped. Turning newlines into spaces and squeezing runs of spaces undoes that: "but the\n
    // stop was forced" becomes "but the stop was forced". The order matters, as the squeezing has
    // to see the former newlines as spaces.
    std::replace(commands.begin(), commands.end(), '\n', ' ');
    // std::unique only moves the kept characters to the front; erase drops the leftovers behind
    // them.
    commands.erase(std::unique(commands.begin(), commands.end(),
                               [](char a, char b) { return a == ' ' && b == ' '; }),
                   commands.end());
    for (const CommandExitStatus& row : commandExitStatuses) {
        std::string listed = std::to_string(row.status.number) + " " + row.status.meaning;
        EXPECT_NE(commands.find(listed), std::string::npos) << row.command << ": " << row.status.name;
    }
}

TEST(Options, VersionIsTheProjectsVersion) {
    // The expected version comes from a macro that must expand to a string, so the program's text
    // is checked against a source outside options.h.
    EXPECT_EQ(std::string(versionText()), std::string("zarvo ") + ZARVO_TEST_PROJECT_VERSION + "\n");
    std::string version = std::string(versionText()).substr(strlen("zarvo "));
    EXPECT_EQ(version.find_first_not_of("0123456789.\n"), std::string::npos) << version;
    // Together with the character check above, two dots mean the form is like 1.2.3.
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
}

// Random command lines from the options' own pieces and stray bytes: every
// answer is a valid record or one well-formed line, never anything between.
TEST(Options, RandomCommandLinesGiveARecordOrOneLine) {
    // Values are shared among options on purpose: 30 suits --tick-timeout but lies below the
    // smallest --log-size, while 86401 and 3k fall just outside a range. "restart" is listed
    // twice, as policy and as command, and so is drawn twice as often.
    const std::vector<std::string> pieces{
        "--on-crash", "--on-crash=", "restart", "exit", "report", "--tick-timeout", "--tick-timeout=", "0", "30",
        "86401", "--no-title", "--no-prompt", "--log", "--log=", "run.log", "--log-size", "--log-size=", "4k",
        "10M", "1G", "3k", "--log-keep", "--log-keep=", "99", "100", "status", "stop", "restart", "--json",
        "--help", "-h", "--version", "-", "--", "=", "\x1b", "\xff", ""};
    // A fixed seed makes failures repeatable. The standard fixes the output of mt19937, and taking
    // remainders avoids the distribution classes, whose results may differ between libraries.
    std::mt19937 random(20261219);
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::string> words;
        int count = static_cast<int>(random() % 6);
        for (int index = 0; index < count; ++index) {
            std::string word = pieces[random() % pieces.size()];
            // About a third of the words get a second piece glued on, which is how forms like
            // --log-size=4k arise, next to nonsense such as "--json--".
            if (random() % 3 == 0) {
                word += pieces[random() % pieces.size()];
            }
            words.push_back(word);
        }
        // Pointers are taken only once words is complete. A push_back may move the strings to new
        // storage, and c_str() pointers taken earlier would then dangle.
        std::vector<const char*> argv{"zarvo"};
        for (const std::string& word : words) {
            argv.push_back(word.c_str());
        }
        argv.push_back(nullptr);
        int argc = static_cast<int>(argv.size() - 1);
        LauncherOptions options{};
        UsageError error{};
        bool ok = parseOptions(argc, argv.data(), &options, &error);
        LauncherOptions again{};
        UsageError secondError{};
        // The second parse gets fresh records, so equal answers cannot come from leftovers of the
        // first.
        EXPECT_EQ(parseOptions(argc, argv.data(), &again, &secondError), ok);
        EXPECT_STREQ(secondError.text, error.text);
        if (!ok) {
            std::string line = error.text;
            EXPECT_EQ(line.rfind("zarvo: ", 0), 0u) << line;
            const std::string tail = "; see 'zarvo --help'";
            // Fatal, because the unsigned subtraction below would wrap if the line were shorter
            // than the tail.
            ASSERT_GE(line.size(), tail.size());
            EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
            for (char byte : line) {
                // Admits 0x20 to 0x7e, which rules out newlines, escape bytes and bytes above
                // ASCII. Where char is signed, a byte like 0xff is negative and fails the first
                // comparison.
                EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << line;
            }
            expectSameOptions(options, defaultOptions());
            continue;
        }
        EXPECT_STREQ(error.text, "");
        expectSameOptions(options, again);
        // Zero passes here although --tick-timeout=0 is refused: it is the default when the option
        // is absent.
        EXPECT_TRUE(options.tickTimeoutSeconds >= 0 && options.tickTimeoutSeconds <= 86400);
        // The default of 10 MiB lies within these limits, so they hold with or without --log-size;
        // 2^40 is the 1024G maximum.
        EXPECT_TRUE(options.logSizeBytes >= 4096 && options.logSizeBytes <= (uint64_t{1} << 40));
        EXPECT_TRUE(options.logKeep >= 0 && options.logKeep <= 99);
        // Reads as "json implies status".
        EXPECT_TRUE(!options.json || options.command == Command::status);
        if (options.logFile != nullptr) {
            bool inside = false;
            for (int index = 1; index < argc; ++index) {
                // The path must start inside one of the words after the program name. The strict
                // upper bound excludes a pointer to a word's terminating zero, which is what an
                // empty value would give.
                inside = inside || (options.logFile >= argv[index] && options.logFile < argv[index] + strlen(argv[index]));
            }
            EXPECT_TRUE(inside);
            EXPECT_NE(options.logFile[0], '\0');
        }
    }
}

} // namespace
