// The command line as anyone can type it. The input is the argument vector
// after the program's name: each word ended by a zero byte, the last one also
// by the end of the input (at most 64 words). Each word lies in an allocation
// of its own, so a read past a word's end is a sanitizer report.
//
// Checks, for every vector:
//  - the outcome and every option, or the exact usage line, agree with a
//    model of the documented grammar written apart from the parser;
//  - a usage line is one line of printable ASCII, "zarvo: ...; see 'zarvo
//    --help'", within the record, and the options are then the defaults;
//  - an accepted vector has every value in its documented range, and the log
//    file points into the vector where the value was written;
//  - the parse is a pure function of the words: a second parse of a copy in
//    other memory gives the same, and the words are left as they were.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "options.h"

namespace {

// Words past this many are dropped before anything is parsed, so the parser and the model still
// see the same shortened list.
constexpr size_t wordLimit = 64;

// ---------------------------------------------------------------- the model

struct ModelOptions {
    // These initial values are the model's own statement of the defaults. A refusal also goes back
    // to them, and compareWithModel sets them against what the parser leaves for options that were
    // not given.
    Command command = Command::run;
    bool json = false;
    bool force = false;
    CrashPolicy onCrash = CrashPolicy::report;
    int tickTimeoutSeconds = 0;
    bool noTitle = false;
    bool noPrompt = false;
    // Counts from the first word after the program's name, so 0 is argv[1]. logPlace uses the same
    // numbering, which lets the two places be compared directly.
    std::optional<size_t> logWord;   // which word holds the log file's name
    size_t logOffset = 0;            // and where in it the name begins
    uint64_t logSizeBytes = 10 * 1024 * 1024;
    int logKeep = 5;
};

// A refused outcome has default options and a filled error; an accepted one has an empty error.
struct ModelOutcome {
    bool accepted;
    ModelOptions options;
    std::string error; // the whole usage line when not accepted
};

// How a word from the command line is shown in a usage line.
std::string quoted(const std::string& word) {
    // At most 40 bytes of the word are shown, each one outside printable ASCII as '?'. A word of
    // 41 bytes gives its first 40 and then "...", while one of exactly 40 is shown whole.
    std::string shown = "'";
    for (size_t i = 0; i < word.size() && i < 40; ++i) {
        unsigned char c = static_cast<unsigned char>(word[i]);
        shown += c >= 0x20 && c <= 0x7e ? static_cast<char>(c) : '?';
    }
    if (word.size() > 40) {
        shown += "...";
    }
    return shown + "'";
}

// Plain decimal digits as a number, saturated far above every limit; none
// when the text is empty or holds anything else.
std::optional<uint64_t> digits(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Once the value exceeds 2^50 it stops growing, but the loop goes on so that a later
        // non-digit still refuses the text. The largest value multiplied is 2^50, so the result
        // stays far below 2^64. Leading zeros are accepted: "007" is 7.
        value = value > (uint64_t{1} << 50) ? value : value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// Decides how option() treats a match: "alone" is refused there, "flag" refuses any "=", and
// "value" takes the rest of the word or the next word.
enum class Kind { alone, flag, value };

// "forRun" marks the options that cannot stand beside a command word. "bit" is the option's place
// in Model::seen, by which a repetition is found.
struct ModelOption {
    const char* name;
    Kind kind;
    bool forRun;
    int bit;
};

// combinations() tests bits 8 and 9 by number for --log-size and --log-keep, so renumbering those
// rows means changing it too.
const ModelOption modelOptions[] = {
    {"--help", Kind::alone, false, 0},      {"-h", Kind::alone, false, 0},
    {"--version", Kind::alone, false, 1},   {"--json", Kind::flag, false, 2},
    {"--force", Kind::flag, false, 10},     {"--on-crash", Kind::value, true, 3},
    {"--tick-timeout", Kind::value, true, 4}, {"--no-title", Kind::flag, true, 5},
    {"--no-prompt", Kind::flag, true, 6},   {"--log", Kind::value, true, 7},
    {"--log-size", Kind::value, true, 8},   {"--log-keep", Kind::value, true, 9},
};

// One use per vector: run() walks the words, option() and command() fill the outcome and the notes
// beside it, and combinations() judges them at the end. The first refusal stops the walk, so the
// order of the checks decides which usage line is expected.
struct Model {
    explicit Model(const std::vector<std::string>& vectorWords) : words(vectorWords) {}

    // A reference, so the vector of words has to outlive the model.
    const std::vector<std::string>& words;
    ModelOutcome outcome{true, {}, ""};
    unsigned seen = 0;
    std::string firstRunOption;
    std::string commandWord;

    // Returns false so that a caller can refuse and leave in one statement. Options already taken
    // from earlier words are discarded, as the parser is expected to do.
    bool refuse(const std::string& what) {
        outcome.accepted = false;
        outcome.options = ModelOptions{};
        outcome.error = "zarvo: " + what + "; see 'zarvo --help'";
        return false;
    }

    bool badValue(const std::string& value, const std::string& option, const char* accepted) {
        return refuse("bad value " + quoted(value) + " for " + option + " (" + accepted + ")");
    }

    // The value is never empty here, since option() refuses that first; the look at the last
    // character for --log-size relies on it. "word" and "offset" matter only to --log, which keeps
    // the place of the name instead of a copy.
    bool applyValue(const std::string& name, const std::string& value, size_t word, size_t offset) {
        ModelOptions& o = outcome.options;
        if (name == "--on-crash") {
            if (value == "report" || value == "restart" || value == "exit") {
                o.onCrash = value == "report" ? CrashPolicy::report
                            : value == "restart" ? CrashPolicy::restart : CrashPolicy::exit;
                return true;
            }
            return badValue(value, name, "report, restart or exit");
        }
        if (name == "--tick-timeout") {
            std::optional<uint64_t> seconds = digits(value);
            // Zero is refused when written out, although 0 is also the default that stands for an
            // option not given.
            if (!seconds || *seconds < 1 || *seconds > 86400) {
                return badValue(value, name, "whole seconds, 1 to 86400");
            }
            o.tickTimeoutSeconds = static_cast<int>(*seconds);
            return true;
        }
        if (name == "--log") {
            if (value.size() > 4095) {
                return refuse("the file for --log is longer than 4095 bytes");
            }
            o.logWord = word;
            o.logOffset = offset;
            return true;
        }
        if (name == "--log-size") {
            std::string number = value;
            uint64_t unit = 1;
            const std::string units = "kKmMgG";
            size_t at = units.find(number.back());
            if (at != std::string::npos) {
                // Upper and lower case of a unit are neighbours in the string, so halving the
                // position joins them: 'M' is at 3, 3 / 2 + 1 is 2, and the unit is 2^20. A lone
                // "k" leaves an empty number, which digits() refuses.
                unit = uint64_t{1} << (10 * (at / 2 + 1));
                number.pop_back();
            }
            std::optional<uint64_t> count = digits(number);
            // The upper bound is tested by division before the product is formed, so the product
            // cannot overflow. With G the bound is 2^40 / 2^30 = 1024, so "1024G" passes and
            // "1025G" does not; "4k" is exactly 4096 and passes, "3k" is 3072 and does not.
            if (!count || *count > (uint64_t{1} << 40) / unit || *count * unit < 4096) {
                return badValue(value, name, "bytes, or with k, M or G; 4k to 1024G");
            }
            o.logSizeBytes = *count * unit;
            return true;
        }
        // Reached by whatever name no branch above has taken, which today is --log-keep alone. A
        // new option with a value needs its own branch before this point.
        std::optional<uint64_t> keep = digits(value);
        if (!keep || *keep > 99) {
            return badValue(value, name, "0 to 99");
        }
        o.logKeep = static_cast<int>(*keep);
        return true;
    }

    // Handles the option at *index and moves *index forward when the value is the next word, so
    // that run() does not read that word again. The caller guarantees at least two characters.
    bool option(size_t* index) {
        const std::string& word = words[*index];
        // Only words with two dashes are split at "=". "-h=x" therefore stays whole and is an
        // unknown option, while "--help=x" is recognised as --help and refused because it goes
        // alone.
        size_t equals = word[1] == '-' ? word.find('=') : std::string::npos;
        std::string name = word.substr(0, equals);
        const ModelOption* known = nullptr;
        for (const ModelOption& candidate : modelOptions) {
            known = name == candidate.name ? &candidate : known;
        }
        if (known == nullptr) {
            return refuse("unknown option " + quoted(name.size() > 40 ? word : name));
        }
        // A lone --help, -h or --version was already answered in run(), so here it has company or
        // an attached value.
        if (known->kind == Kind::alone) {
            return refuse(quoted(name) + " goes alone");
        }
        // Tested before the value is looked at: "--json --json=1" is refused as given twice, not
        // for its value.
        if ((seen >> known->bit & 1) != 0) {
            return refuse(quoted(name) + " given twice");
        }
        seen |= 1u << known->bit;
        // Only the first such option is kept, because the usage line about a clash with a command
        // names just that one.
        if (known->forRun && firstRunOption.empty()) {
            firstRunOption = name;
        }
        if (known->kind == Kind::flag) {
            // Even "--json=" with nothing after the sign is refused. The conditional chain below
            // yields a reference to the chosen field, and its last arm takes the remaining flag,
            // --no-prompt.
            if (equals != std::string::npos) {
                return refuse(quoted(name) + " takes no value");
            }
            (name == "--json"       ? outcome.options.json
             : name == "--force"    ? outcome.options.force
             : name == "--no-title" ? outcome.options.noTitle
                                    : outcome.options.noPrompt) = true;
            return true;
        }
        // Assumes the form with "=": in "--log=a.txt" the sign is at 5, so the value begins at
        // offset 6 of the same word.
        size_t valueWord = *index;
        size_t offset = equals + 1;
        if (equals == std::string::npos) {
            // A following word that begins with a dash is not taken as a value, not even a lone
            // "-"; such a value has to be written with "=". An empty next word is taken, and then
            // refused below with the same message.
            bool nextIsValue = *index + 1 < words.size() &&
                               (words[*index + 1].empty() || words[*index + 1][0] != '-');
            if (!nextIsValue) {
                return refuse(quoted(name) + " needs a value");
            }
            valueWord = ++*index;
            offset = 0;
        }
        std::string value = words[valueWord].substr(offset);
        if (value.empty()) {
            return refuse(quoted(name) + " needs a value");
        }
        return applyValue(name, value, valueWord, offset);
    }

    bool command(const std::string& word) {
        // Comes before the test for known commands, so "stop foo" complains of an unexpected word,
        // not of an unknown command.
        if (!commandWord.empty()) {
            return refuse("unexpected word " + quoted(word) + " after " + quoted(commandWord));
        }
        if (word != "status" && word != "stop" && word != "restart") {
            return refuse("unknown command " + quoted(word));
        }
        commandWord = word;
        outcome.options.command = word == "status" ? Command::status
                                  : word == "stop" ? Command::stop : Command::restart;
        return true;
    }

    // Runs after the last word because these rules do not depend on order: "--json status" is as
    // good as "status --json". When several rules are broken the first one here gives the message,
    // so "stop --log-size 4k" is told of the clash with 'stop', not of the absent --log.
    bool combinations() {
        const ModelOptions& o = outcome.options;
        if (o.json && o.command != Command::status) {
            return refuse("'--json' goes only with 'status'");
        }
        if (o.force && o.command != Command::stop) {
            return refuse("'--force' goes only with 'stop'");
        }
        if (!commandWord.empty() && !firstRunOption.empty()) {
            return refuse(quoted(firstRunOption) + " does not go with " + quoted(commandWord));
        }
        for (const char* needsLog : {"--log-size", "--log-keep"}) {
            bool given = (seen >> (std::string(needsLog) == "--log-size" ? 8 : 9) & 1) != 0;
            if (given && !o.logWord) {
                return refuse(quoted(needsLog) + " needs '--log'");
            }
        }
        return true;
    }

    ModelOutcome run() {
        if (words.size() == 1 && (words[0] == "--help" || words[0] == "-h" || words[0] == "--version")) {
            outcome.options.command = words[0] == "--version" ? Command::version : Command::help;
            return outcome;
        }
        for (size_t i = 0; i < words.size(); ++i) {
            // An empty word and a lone "-" are not options; command() receives them and refuses
            // them.
            bool isOption = words[i].size() >= 2 && words[i][0] == '-';
            if (!(isOption ? option(&i) : command(words[i]))) {
                return outcome;
            }
        }
        // The result can be ignored, since a refusal is already recorded in the outcome.
        combinations();
        return outcome;
    }
};

// ---------------------------------------------------------------- the parser

struct Vector {
    // Owns the words that argv points to. The arrays stay where they are when a Vector is moved,
    // so the pointers remain valid on return from makeVector.
    std::vector<std::unique_ptr<char[]>> storage;
    std::vector<const char*> argv;
};

Vector makeVector(const std::vector<std::string>& words) {
    Vector vector;
    static const char programName[] = "zarvo";
    vector.argv.push_back(programName);
    for (const std::string& word : words) {
        // Exactly the word and its terminator, with no slack, so that reading one byte further
        // leaves the allocation.
        vector.storage.emplace_back(new char[word.size() + 1]);
        std::memcpy(vector.storage.back().get(), word.c_str(), word.size() + 1);
        vector.argv.push_back(vector.storage.back().get());
    }
    vector.argv.push_back(nullptr);
    return vector;
}

// options.logFile may point into the Vector that was parsed, so that Vector has to live as long as
// this record is used.
struct Parsed {
    bool accepted;
    LauncherOptions options;
    UsageError error;
};

Parsed parse(const Vector& vector) {
    Parsed parsed;
    // Garbage in the records shows a field that the parser forgot to set.
    std::memset(&parsed.options, 0xA5, sizeof parsed.options);
    std::memset(&parsed.error, 0xA5, sizeof parsed.error);
    // The count leaves out the closing null pointer: for the single word "stop", argv has three
    // entries and the count is 2.
    parsed.accepted = parseOptions(static_cast<int>(vector.argv.size() - 1), vector.argv.data(), &parsed.options,
                                   &parsed.error);
    return parsed;
}

[[noreturn]] void fault(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "%s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    // Aborting makes the fuzzer report the current input as a crash and keep it.
    std::abort();
}

// Where in the vector the log file's name begins: word and offset.
std::optional<std::pair<size_t, size_t>> logPlace(const Vector& vector, const char* logFile) {
    for (size_t word = 1; word + 1 < vector.argv.size(); ++word) {
        const char* begin = vector.argv[word];
        size_t length = std::strlen(begin);
        // The terminator's position counts as inside the word, so a pointer to an empty rest is
        // still found. The caller makes sure that logFile is not null.
        if (logFile >= begin && logFile <= begin + length) {
            return std::make_pair(word - 1, static_cast<size_t>(logFile - begin));
        }
    }
    return std::nullopt;
}

// The log file is compared by its text, since two parses of separate copies give different
// addresses. The test that both or neither are null comes first and keeps null from strcmp. A new
// field in LauncherOptions has to be added here to be checked.
bool sameOptions(const LauncherOptions& a, const LauncherOptions& b) {
    return a.command == b.command && a.json == b.json && a.force == b.force && a.onCrash == b.onCrash &&
           a.tickTimeoutSeconds == b.tickTimeoutSeconds && a.noTitle == b.noTitle && a.noPrompt == b.noPrompt &&
           (a.logFile == nullptr) == (b.logFile == nullptr) &&
           (a.logFile == nullptr || std::strcmp(a.logFile, b.logFile) == 0) && a.logSizeBytes == b.logSizeBytes &&
           a.logKeep == b.logKeep;
}

void checkUsageLine(const Parsed& parsed) {
    const char* text = parsed.error.text;
    // The length is bounded because a parser that wrote no terminator would otherwise send the
    // read past the record.
    size_t length = strnlen(text, sizeof parsed.error.text);
    if (length == sizeof parsed.error.text) {
        fault("the usage line has no end within its record");
    }
    std::string line(text, length);
    static const std::string prefix = "zarvo: ";
    static const std::string suffix = "; see 'zarvo --help'";
    // A line of only prefix and suffix fails as well: something has to stand between them.
    if (line.size() <= prefix.size() + suffix.size() || line.compare(0, prefix.size(), prefix) != 0 ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
        fault("a usage line without its frame", line);
    }
    for (unsigned char c : line) {
        if (c < 0x20 || c > 0x7e) {
            fault("a byte a terminal could act on in the usage line", line);
        }
    }
    LauncherOptions defaults = defaultOptions();
    if (!sameOptions(parsed.options, defaults)) {
        fault("a usage error that leaves options other than the defaults");
    }
}

void checkRanges(const Parsed& parsed, const Vector& vector) {
    const LauncherOptions& o = parsed.options;
    // The record was filled with 0xA5 before the call, so this holds only if the parser itself
    // cleared the text on success.
    if (parsed.error.text[0] != '\0') {
        fault("an accepted vector with a usage line", parsed.error.text);
    }
    bool inRange = (o.tickTimeoutSeconds == 0 || (o.tickTimeoutSeconds >= 1 && o.tickTimeoutSeconds <= 86400)) &&
                   o.logSizeBytes >= smallestLogSizeBytes && o.logSizeBytes <= largestLogSizeBytes &&
                   o.logKeep >= 0 && o.logKeep <= largestLogKeep && (!o.json || o.command == Command::status) &&
                   (!o.force || o.command == Command::stop) &&
                   (o.logFile == nullptr || (o.logFile[0] != '\0' && std::strlen(o.logFile) <= 4095));
    bool alone = o.command == Command::help || o.command == Command::version;
    // Three entries are the program's name, the single word and the closing null.
    if (!inRange || (alone && vector.argv.size() != 3)) {
        fault("an accepted value outside its range");
    }
    if (o.logFile != nullptr && !logPlace(vector, o.logFile)) {
        fault("the log file does not point into the argument vector");
    }
}

void compareWithModel(const Parsed& parsed, const ModelOutcome& expected, const Vector& vector) {
    if (parsed.accepted != expected.accepted) {
        fault(parsed.accepted ? "accepted where the model refuses" : "refused where the model accepts",
              parsed.accepted ? expected.error : std::string(parsed.error.text));
    }
    if (!parsed.accepted) {
        // Reading the text as a C string relies on checkUsageLine having found its end earlier.
        if (expected.error != parsed.error.text) {
            fault("another usage line", std::string(parsed.error.text) + "\n  the model: " + expected.error);
        }
        return;
    }
    const LauncherOptions& o = parsed.options;
    const ModelOptions& m = expected.options;
    // Comparing places tells apart what equal text would not: "--log=a" gives word 0, offset 6,
    // and "--log a" gives word 1, offset 0.
    std::optional<std::pair<size_t, size_t>> place =
        o.logFile == nullptr ? std::nullopt : logPlace(vector, o.logFile);
    std::optional<std::pair<size_t, size_t>> modelPlace =
        m.logWord ? std::make_optional(std::make_pair(*m.logWord, m.logOffset)) : std::nullopt;
    if (o.command != m.command || o.json != m.json || o.force != m.force || o.onCrash != m.onCrash ||
        o.tickTimeoutSeconds != m.tickTimeoutSeconds || o.noTitle != m.noTitle || o.noPrompt != m.noPrompt ||
        o.logSizeBytes != m.logSizeBytes || o.logKeep != m.logKeep || place != modelPlace) {
        fault("options other than the model's");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words;
    std::string input(reinterpret_cast<const char*>(data), size);
    // "stop", a zero byte, "--force" and a closing zero byte make two words, with no empty one
    // after them; two zero bytes in a row do make an empty word. Empty input gives no words at
    // all, and the parser is still called.
    for (size_t start = 0; start < input.size() && words.size() < wordLimit;) {
        size_t end = input.find('\0', start);
        end = end == std::string::npos ? input.size() : end;
        words.push_back(input.substr(start, end - start));
        start = end + 1;
    }

    Vector vector = makeVector(words);
    Parsed parsed = parse(vector);
    if (parsed.accepted) {
        checkRanges(parsed, vector);
    } else {
        // These checks need no model and come first, because the comparisons further down treat
        // the error text as terminated.
        checkUsageLine(parsed);
    }

    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] != vector.argv[i + 1]) {
            fault("the parser changed a word of the vector");
        }
    }
    // Built from the original words, not from the first vector, and both vectors stay alive
    // together so that their addresses differ.
    Vector copy = makeVector(words);
    Parsed again = parse(copy);
    if (again.accepted != parsed.accepted || std::strcmp(again.error.text, parsed.error.text) != 0 ||
        !sameOptions(again.options, parsed.options) ||
        (parsed.options.logFile != nullptr &&
         logPlace(vector, parsed.options.logFile) != logPlace(copy, again.options.logFile))) {
        fault("a second parse of the same words differs");
    }

    compareWithModel(parsed, Model{words}.run(), vector);
    return 0;
}
