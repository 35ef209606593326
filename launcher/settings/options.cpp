#include "options.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#ifndef ZARVO_VERSION
#error "the build names the version: ZARVO_VERSION"
#endif

namespace {

enum class OptionId { help, version, json, force, onCrash, tickTimeout, noTitle, noPrompt, log, logSize, logKeep };

struct OptionSpec {
    const char* name;
    OptionId id;
    bool takesValue;
    bool forRun; // belongs to a run of the installation, not to a command for it
};

constexpr OptionSpec optionTable[] = {
    {"--help", OptionId::help, false, false},
    {"-h", OptionId::help, false, false},
    {"--version", OptionId::version, false, false},
    {"--json", OptionId::json, false, false},
    {"--force", OptionId::force, false, false},
    {"--on-crash", OptionId::onCrash, true, true},
    {"--tick-timeout", OptionId::tickTimeout, true, true},
    {"--no-title", OptionId::noTitle, false, true},
    {"--no-prompt", OptionId::noPrompt, false, true},
    {"--log", OptionId::log, true, true},
    {"--log-size", OptionId::logSize, true, true},
    {"--log-keep", OptionId::logKeep, true, true},
};

struct CommandName {
    const char* word;
    Command command;
};

constexpr CommandName commandTable[] = {
    {"status", Command::status},
    {"stop", Command::stop},
    {"restart", Command::restart},
};

// A path the system could not take anyway is refused before anything starts.
constexpr size_t longestLogPath = 4095;
// Enough of a quoted word to recognise it; the rest is cut.
constexpr size_t quotedWordLimit = 40;

struct ParseState {
    LauncherOptions* options;
    UsageError* error;
    unsigned seen;              // one bit per OptionId
    const char* firstRunOption; // as written, for the message when a command follows
    const char* commandWord;    // null until a command was named
};

unsigned optionBit(OptionId id) {
    return 1u << static_cast<unsigned>(id);
}

// Appends at most limit bytes of text, keeping the terminating zero.
void appendText(UsageError* error, size_t* used, const char* text, size_t limit) {
    size_t room = sizeof error->text - 1 - *used;
    size_t length = strnlen(text, limit);
    size_t taken = length < room ? length : room;
    memcpy(error->text + *used, text, taken);
    *used += taken;
    error->text[*used] = '\0';
}

// A word from the command line goes to a terminal: cut, and without bytes
// that a terminal could take as a control sequence.
void appendQuoted(UsageError* error, size_t* used, const char* word) {
    char shown[quotedWordLimit + 4];
    size_t length = 0;
    while (word[length] != '\0' && length < quotedWordLimit) {
        unsigned char byte = static_cast<unsigned char>(word[length]);
        shown[length] = byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '?';
        ++length;
    }
    if (word[length] != '\0') {
        memcpy(shown + length, "...", 3);
        length += 3;
    }
    shown[length] = '\0';
    appendText(error, used, "'", 1);
    appendText(error, used, shown, sizeof shown);
    appendText(error, used, "'", 1);
}

// Writes "zarvo: BEFORE'WORD'AFTER'SECOND'REST; see 'zarvo --help'"; the
// quoted parts are left out when null. Always returns false, for the callers'
// return statements.
bool fail(ParseState* state, const char* before, const char* word, const char* after = "",
          const char* second = nullptr, const char* rest = "") {
    UsageError* error = state->error;
    size_t used = 0;
    error->text[0] = '\0';
    appendText(error, &used, "zarvo: ", sizeof error->text);
    appendText(error, &used, before, sizeof error->text);
    if (word != nullptr) {
        appendQuoted(error, &used, word);
    }
    appendText(error, &used, after, sizeof error->text);
    if (second != nullptr) {
        appendQuoted(error, &used, second);
    }
    appendText(error, &used, rest, sizeof error->text);
    appendText(error, &used, "; see 'zarvo --help'", sizeof error->text);
    return false;
}

// Digits only (no sign, no space), at most limit.
bool parseDecimal(const char* text, size_t length, uint64_t limit, uint64_t* value) {
    if (length == 0) {
        return false;
    }
    uint64_t result = 0;
    for (size_t index = 0; index < length; ++index) {
        char digit = text[index];
        if (digit < '0' || digit > '9') {
            return false;
        }
        result = result * 10 + static_cast<uint64_t>(digit - '0');
        if (result > limit) {
            return false;
        }
    }
    *value = result;
    return true;
}

uint64_t sizeMultiplier(char suffix) {
    switch (suffix) {
    case 'k':
    case 'K':
        return 1024;
    case 'm':
    case 'M':
        return 1024 * 1024;
    case 'g':
    case 'G':
        return 1024 * 1024 * 1024;
    default:
        return 0;
    }
}

bool parseByteSize(const char* text, uint64_t* bytes) {
    size_t length = strlen(text);
    uint64_t multiplier = length > 0 ? sizeMultiplier(text[length - 1]) : 0;
    if (multiplier != 0) {
        --length;
    } else {
        multiplier = 1;
    }
    uint64_t count = 0;
    if (!parseDecimal(text, length, largestLogSizeBytes / multiplier, &count)) {
        return false;
    }
    uint64_t total = count * multiplier;
    if (total < smallestLogSizeBytes) {
        return false;
    }
    *bytes = total;
    return true;
}

bool applyOnCrash(ParseState* state, const char* value) {
    if (strcmp(value, "report") == 0) {
        state->options->onCrash = CrashPolicy::report;
    } else if (strcmp(value, "restart") == 0) {
        state->options->onCrash = CrashPolicy::restart;
    } else if (strcmp(value, "exit") == 0) {
        state->options->onCrash = CrashPolicy::exit;
    } else {
        return fail(state, "bad value ", value, " for --on-crash (report, restart or exit)");
    }
    return true;
}

bool applyTickTimeout(ParseState* state, const char* value) {
    uint64_t seconds = 0;
    if (!parseDecimal(value, strlen(value), tickTimeoutLimitSeconds, &seconds) || seconds == 0) {
        return fail(state, "bad value ", value, " for --tick-timeout (whole seconds, 1 to 86400)");
    }
    state->options->tickTimeoutSeconds = static_cast<int>(seconds);
    return true;
}

bool applyLog(ParseState* state, const char* value) {
    if (strlen(value) > longestLogPath) {
        return fail(state, "the file for --log is longer than 4095 bytes", nullptr);
    }
    state->options->logFile = value;
    return true;
}

bool applyLogSize(ParseState* state, const char* value) {
    if (!parseByteSize(value, &state->options->logSizeBytes)) {
        return fail(state, "bad value ", value, " for --log-size (bytes, or with k, M or G; 4k to 1024G)");
    }
    return true;
}

bool applyLogKeep(ParseState* state, const char* value) {
    uint64_t keep = 0;
    if (!parseDecimal(value, strlen(value), largestLogKeep, &keep)) {
        return fail(state, "bad value ", value, " for --log-keep (0 to 99)");
    }
    state->options->logKeep = static_cast<int>(keep);
    return true;
}

bool applyValue(ParseState* state, OptionId id, const char* value) {
    switch (id) {
    case OptionId::onCrash:
        return applyOnCrash(state, value);
    case OptionId::tickTimeout:
        return applyTickTimeout(state, value);
    case OptionId::log:
        return applyLog(state, value);
    case OptionId::logSize:
        return applyLogSize(state, value);
    case OptionId::logKeep:
        return applyLogKeep(state, value);
    default:
        return true;
    }
}

void applyFlag(ParseState* state, OptionId id) {
    switch (id) {
    case OptionId::json:
        state->options->json = true;
        break;
    case OptionId::force:
        state->options->force = true;
        break;
    case OptionId::noTitle:
        state->options->noTitle = true;
        break;
    case OptionId::noPrompt:
        state->options->noPrompt = true;
        break;
    default:
        break;
    }
}

const OptionSpec* findOption(const char* name, size_t length) {
    for (const OptionSpec& spec : optionTable) {
        if (strlen(spec.name) == length && strncmp(spec.name, name, length) == 0) {
            return &spec;
        }
    }
    return nullptr;
}

// The value of an option: behind '=' in the same word, or else the next word
// unless that is missing or looks like an option itself.
bool takeValue(ParseState* state, const OptionSpec* spec, const char* inlineValue, int argc,
               const char* const* argv, int* index, const char** value) {
    if (inlineValue != nullptr) {
        *value = inlineValue;
    } else if (*index + 1 < argc && argv[*index + 1][0] != '-') {
        *value = argv[++*index];
    } else {
        return fail(state, "", spec->name, " needs a value");
    }
    if ((*value)[0] == '\0') {
        return fail(state, "", spec->name, " needs a value");
    }
    return true;
}

bool parseOption(ParseState* state, int argc, const char* const* argv, int* index) {
    const char* word = argv[*index];
    const char* equals = word[1] == '-' ? strchr(word, '=') : nullptr;
    size_t nameLength = equals != nullptr ? static_cast<size_t>(equals - word) : strlen(word);
    const OptionSpec* spec = findOption(word, nameLength);
    if (spec == nullptr) {
        char name[quotedWordLimit + 1];
        size_t shown = nameLength < quotedWordLimit ? nameLength : quotedWordLimit;
        memcpy(name, word, shown);
        name[shown] = '\0';
        return fail(state, "unknown option ", nameLength > quotedWordLimit ? word : name);
    }
    if (spec->id == OptionId::help || spec->id == OptionId::version) {
        return fail(state, "", spec->name, " goes alone");
    }
    if ((state->seen & optionBit(spec->id)) != 0) {
        return fail(state, "", spec->name, " given twice");
    }
    state->seen |= optionBit(spec->id);
    if (spec->forRun && state->firstRunOption == nullptr) {
        state->firstRunOption = spec->name;
    }
    if (!spec->takesValue) {
        if (equals != nullptr) {
            return fail(state, "", spec->name, " takes no value");
        }
        applyFlag(state, spec->id);
        return true;
    }
    const char* value = nullptr;
    if (!takeValue(state, spec, equals != nullptr ? equals + 1 : nullptr, argc, argv, index, &value)) {
        return false;
    }
    return applyValue(state, spec->id, value);
}

bool parseCommandWord(ParseState* state, const char* word) {
    if (state->commandWord != nullptr) {
        return fail(state, "unexpected word ", word, " after ", state->commandWord);
    }
    for (const CommandName& name : commandTable) {
        if (strcmp(name.word, word) == 0) {
            state->commandWord = name.word;
            state->options->command = name.command;
            return true;
        }
    }
    return fail(state, "unknown command ", word);
}

// What single words cannot tell: options that only go together.
bool checkCombinations(ParseState* state) {
    const LauncherOptions* options = state->options;
    if (options->json && options->command != Command::status) {
        return fail(state, "", "--json", " goes only with ", "status");
    }
    if (options->force && options->command != Command::stop) {
        return fail(state, "", "--force", " goes only with ", "stop");
    }
    if (state->commandWord != nullptr && state->firstRunOption != nullptr) {
        return fail(state, "", state->firstRunOption, " does not go with ", state->commandWord);
    }
    if (options->logFile == nullptr && (state->seen & optionBit(OptionId::logSize)) != 0) {
        return fail(state, "", "--log-size", " needs ", "--log");
    }
    if (options->logFile == nullptr && (state->seen & optionBit(OptionId::logKeep)) != 0) {
        return fail(state, "", "--log-keep", " needs ", "--log");
    }
    return true;
}

bool parseAloneWord(const char* word, LauncherOptions* options) {
    if (strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0) {
        options->command = Command::help;
        return true;
    }
    if (strcmp(word, "--version") == 0) {
        options->command = Command::version;
        return true;
    }
    return false;
}

bool parseWords(ParseState* state, int argc, const char* const* argv) {
    if (argc == 2 && parseAloneWord(argv[1], state->options)) {
        return true;
    }
    for (int index = 1; index < argc; ++index) {
        const char* word = argv[index];
        bool isOption = word[0] == '-' && word[1] != '\0';
        if (!(isOption ? parseOption(state, argc, argv, &index) : parseCommandWord(state, word))) {
            return false;
        }
    }
    return checkCombinations(state);
}

} // namespace

LauncherOptions defaultOptions() {
    LauncherOptions options{};
    options.command = Command::run;
    options.json = false;
    options.force = false;
    options.onCrash = CrashPolicy::report;
    options.tickTimeoutSeconds = 0;
    options.noTitle = false;
    options.noPrompt = false;
    options.logFile = nullptr;
    options.logSizeBytes = defaultLogSizeBytes;
    options.logKeep = defaultLogKeep;
    return options;
}

bool parseOptions(int argc, const char* const* argv, LauncherOptions* options, UsageError* error) {
    *options = defaultOptions();
    error->text[0] = '\0';
    ParseState state{options, error, 0, nullptr, nullptr};
    if (parseWords(&state, argc, argv)) {
        return true;
    }
    *options = defaultOptions();
    return false;
}

namespace {

// Everything before the exit statuses, which follow from their tables.
constexpr const char* helpHead = "Usage: zarvo [OPTION]...\n"
           "       zarvo status [--json]\n"
           "       zarvo stop [--force]\n"
           "       zarvo restart\n"
           "\n"
           "Without arguments zarvo starts the installation that holds it (the database, the\n"
           "game's event system and its web server) in the foreground, until Ctrl-C.\n"
           "\n"
           "Ctrl-C, SIGTERM, SIGHUP and 'zarvo stop' stop it: every child gets SIGTERM, and\n"
           "zarvo ends once all have ended. Another SIGTERM, SIGHUP or 'zarvo stop'\n"
           "meanwhile joins that stop. Only a second Ctrl-C or 'zarvo stop --force' forces\n"
           "it: SIGKILL to every child left.\n"
           "\n"
           "Options for a run (each at most once; a value also goes as the next word):\n"
           "  --on-crash=POLICY       what a child that ends while the installation runs\n"
           "                          leads to: report (the default) reports it; restart\n"
           "                          restarts the whole installation after a delay of 1 s,\n"
           "                          doubling up to 60 s, back to 1 s after 10 minutes\n"
           "                          without a crash, and gives up at the 5th crash in a\n"
           "                          row; exit stops everything and ends with status 6\n"
           "  --tick-timeout=SECONDS  an event system that reports no tick for that long\n"
           "                          counts as crashed (1 to 86400; off by default)\n"
           "  --no-title              no window-title sequences on the console\n"
           "  --no-prompt             a web port that cannot be bound ends the start\n"
           "                          instead of asking for another one\n"
           "  --log=FILE              also appends everything the console is given to FILE,\n"
           "                          each line with a time stamp (a relative FILE is under\n"
           "                          the installation root)\n"
           "  --log-size=BYTES        FILE is rotated before it grows beyond BYTES (with\n"
           "                          k, M or G, 1k = 1024; 4k to 1024G; default 10M)\n"
           "  --log-keep=N            rotated files kept as FILE.1 to FILE.N (0 to 99;\n"
           "                          default 5)\n"
           "  -h, --help              shows this text\n"
           "  --version               shows the version\n"
           "\n"
           "Commands for the launcher that runs this installation:\n"
           "  status [--json]         whether it runs: its pid and phase, the children,\n"
           "                          restarts and tick times (--json: one JSON object)\n"
           "  stop [--force]          stops it as Ctrl-C does and waits until all has ended\n"
           "                          (--force: SIGKILL to every child left, at once)\n"
           "  restart                 restarts the whole installation\n"
           "\n"
           "Environment:\n"
           "  NO_COLOR                set and not empty: no colour sequences\n"
           "  NOTIFY_SOCKET           the service manager's socket for readiness and status\n"
           "\n";

// The lines end before the last column of an 80-column terminal.
constexpr size_t helpWidth = 79;

struct HelpText {
    char text[6144];
    size_t length;
};

// A plain file-scope record, written once (the text is the same every time).
HelpText help{};

void append(HelpText* out, const char* text, size_t length) {
    if (length > sizeof out->text - 1 - out->length) {
        length = sizeof out->text - 1 - out->length;
    }
    std::memcpy(out->text + out->length, text, length);
    out->length += length;
    out->text[out->length] = '\0';
}

void append(HelpText* out, const char* text) {
    append(out, text, std::strlen(text));
}

void appendNumber(HelpText* out, int number, int width) {
    char digits[16];
    int length = std::snprintf(digits, sizeof digits, "%-*d", width, number);
    append(out, digits, static_cast<size_t>(length));
}

// "  2    the database ...": each line of the meaning under the first.
void appendRunStatuses(HelpText* out) {
    append(out, "Exit status:\n");
    for (const ExitStatus& status : runExitStatuses) {
        append(out, "  ");
        appendNumber(out, status.number, 5);
        for (const char* line = status.meaning;;) {
            const char* end = std::strchr(line, '\n');
            append(out, line, end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line));
            append(out, "\n");
            if (end == nullptr) {
                break;
            }
            append(out, "       ");
            line = end + 1;
        }
    }
}

// Word by word, with a line break where the next word would pass the width.
struct Filler {
    HelpText* out;
    size_t column;
    size_t indent;
};

void fillWord(Filler* filler, const char* word, size_t length, bool first) {
    if (!first && filler->column + 1 + length > helpWidth) {
        append(filler->out, "\n");
        for (filler->column = 0; filler->column < filler->indent; ++filler->column) {
            append(filler->out, " ");
        }
    } else if (!first) {
        append(filler->out, " ");
        ++filler->column;
    }
    append(filler->out, word, length);
    filler->column += length;
}

void fillWords(Filler* filler, const char* text, bool first) {
    while (*text != '\0') {
        size_t length = std::strcspn(text, " ");
        fillWord(filler, text, length, first);
        first = false;
        text += length;
        text += std::strspn(text, " ");
    }
}

// "  stop     0 all has ended, 1 ...": one line per command, filled.
void appendCommandStatuses(HelpText* out) {
    append(out, "Exit status of the commands (each waits at most 5 s for an answer):\n");
    const char* command = nullptr;
    Filler filler{out, 0, 11};
    for (const CommandExitStatus& row : commandExitStatuses) {
        bool first = command == nullptr || std::strcmp(command, row.command) != 0;
        if (first) {
            if (command != nullptr) {
                append(out, "\n");
            }
            command = row.command;
            char start[32];
            int length = std::snprintf(start, sizeof start, "  %-9s", command);
            append(out, start, static_cast<size_t>(length));
            filler.column = static_cast<size_t>(length);
        } else {
            append(out, ",");
            ++filler.column;
        }
        char number[16];
        int length = std::snprintf(number, sizeof number, "%d", row.status.number);
        fillWord(&filler, number, static_cast<size_t>(length), first);
        fillWords(&filler, row.status.meaning, false);
    }
    append(out, "\n  ");
    appendNumber(out, exitUsage, 0);
    append(out, " for a usage error, as above.\n");
}

} // namespace

const char* helpText() {
    if (help.length == 0) {
        append(&help, helpHead);
        appendRunStatuses(&help);
        appendCommandStatuses(&help);
    }
    return help.text;
}

const char* versionText() {
    return "zarvo " ZARVO_VERSION "\n";
}
