/*
 * Turns argv into an Options value or one error message, and builds the usage and help texts. The
 * board commands in all of these come from the table in BoardOps, grouped by first word, so a new
 * row there reaches the parser and the texts together. Parse first walks every argument, storing
 * options and collecting the other words, then resolves the words to a command, and last rejects
 * combinations that do not fit it. Options may therefore stand before or after the command. The
 * first problem found ends the parse.
 */
#include "Options.h"

#include "UsbAPI.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace Cli {

namespace {

// The table's rows by their first word, in order: "firmware", "data",
// "led on|off", each with its help.
struct Verb {
    // Only a view: the text behind it has to outlive the Verb.
    std::string_view verb;
    std::vector<const BoardOps::Command*> rows;
    // The first row's argument follows a space and later ones a bar, so rows with "on" and "off"
    // give "led on|off". A row without an argument adds nothing.
    std::string Words() const {
        std::string words(verb);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string_view argument = BoardOps::Argument(*rows[i]);
            if (!argument.empty()) {
                words += (i == 0 ? " " : "|") + std::string(argument);
            }
        }
        return words;
    }
};

// Each row is compared with the last group only, so rows sharing a first word have to be
// neighbours in the table. Split apart, they would form two groups, and Parse, which takes the
// first match, would not find the arguments of the second.
std::vector<Verb> Verbs() {
    std::vector<Verb> verbs;
    for (const BoardOps::Command* c : BoardOps::AllCommands()) {
        const std::string_view verb = BoardOps::Verb(*c);
        if (verbs.empty() || verbs.back().verb != verb) {
            verbs.push_back({verb, {}});
        }
        verbs.back().rows.push_back(c);
    }
    return verbs;
}

// The board commands' first words, "firmware, data, led".
std::string VerbList() {
    std::string list;
    for (const Verb& v : Verbs()) {
        list += (list.empty() ? "" : ", ") + std::string(v.verb);
    }
    return list;
}

// Each verb brings its own trailing bar, which is why "check" can follow without one.
std::string MakeUsageLine() {
    std::string line = "usage: usbboard [OPTIONS] list|version|";
    for (const Verb& v : Verbs()) {
        line += v.Words() + "|";
    }
    return line + "check";
}

// A command's line of the help: its words, then what it does.
constexpr std::size_t HelpColumn = 18;
std::string HelpLine(const std::string& words, std::string_view help) {
    std::string line = "  " + words;
    // Pads the words to the help column: "list" gets 14 spaces. Words that fill the column or
    // overrun it still get one space, so the help never runs into them.
    line.append(words.size() < HelpColumn ? HelpColumn - words.size() : 1, ' ');
    return line + std::string(help) + "\n";
}

std::string MakeHelpText() {
    std::string commands =
        HelpLine("list", "the attached boards: index, bus and port, serial, opens") +
        HelpLine("version", "the driver library's version");
    for (const Verb& v : Verbs()) {
        // A group shows one help text, its first row's, so that text has to speak for all rows of
        // the verb.
        commands += HelpLine(v.Words(), v.rows.front()->help);
    }
    commands += HelpLine("check", "open, firmware version, data test, LED 3 on and off");
    // The raw literal is cut twice to splice in table text. At the --all line, the opening
    // parenthesis belongs to the help and the closing one ends the literal.
    return R"(usage: usbboard [OPTIONS] COMMAND

Checks the USB test boards (04d8:000c) from a script: prints a report and
sets the exit status.

Commands:
)" + commands +
           R"(
Options:
  --board N         the board's instance index (default 0)
  --all             every attached board, side by side ()" +
           VerbList() + R"(, check)
  --repeat N        run the check N times, N from 1 to 1000000 (check only)
  --timeout MS      time-out of each transfer in milliseconds (default 1000)
  --json            one JSON document on stdout instead of text
  --junit FILE      also write a JUnit XML report to FILE
  --capture FILE    record every USB operation, of every board, into FILE as a
                    pcap capture for Wireshark (USBBOARDTEST_CAPTURE=FILE when
                    not given); one that cannot be created is told on stderr
  --quiet           no text report on stdout (--json still prints its document)
  --verbose         every step of every run, with its time
  --help            this text
  --version         usbboard's own version

Exit status:
  0  everything passed
  1  a board failed a step, or a report or capture was not written
  2  a usage error
  3  no board is attached
  130, 143  interrupted (SIGINT, SIGTERM): no report
)";
}

constexpr std::uint32_t MaxTimeoutMs = 3'600'000;
constexpr std::uint32_t MaxRepeat = 1'000'000;

// Plain decimal digits only: a sign, a space or a hex prefix gives nullopt, while leading zeros
// pass. The limit of ten characters keeps the sum at or below 9,999,999,999, which fits 64 bits,
// and the range check comes before the narrowing to 32.
std::optional<std::uint32_t> Number(std::string_view text, std::uint32_t low, std::uint32_t high) {
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n < low || n > high) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

} // namespace

// Both strings are built during static initialisation, so BoardOps::AllCommands() must already
// work then, without relying on another source file's globals being ready.
const std::string UsageLine = MakeUsageLine();
const std::string HelpText = MakeHelpText();

// With Command::Board, boardCommand must not be null; Parse sets the two together or reports an
// error.
std::string CommandName(const Options& options) {
    switch (options.command) {
    case Command::List:
        return "list";
    case Command::Version:
        return "version";
    case Command::Board:
        return std::string(BoardOps::Verb(*options.boardCommand));
    case Command::Check:
        return "check";
    }
    return "";
}

Parsed Parse(int argc, const char* const* argv) {
    Parsed out;
    Options& o = out.options;
    std::vector<std::string_view> words;
    bool repeatGiven = false;
    bool boardGiven = false;
    // Returns a copy of the result, so the options read before the error are still in it.
    auto fail = [&out](std::string message) {
        out.error = std::move(message);
        return out;
    };

    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // A single dash does not make an option: "-h" is taken as a word and fails later as an
        // unknown command.
        if (arg.size() < 2 || arg.substr(0, 2) != "--") {
            words.push_back(arg);
            continue;
        }
        std::optional<std::string_view> inlineValue;
        // Splits at the first equals sign, so "--junit=a=b" names the file "a=b". "--board=" has
        // an inline value, an empty one, and does not reach for the next argument.
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            inlineValue = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // Without an inline value the next argument is consumed whatever it looks like: "--junit
        // --json" names a file "--json". Advancing i keeps the loop from reading it again.
        auto value = [&](std::string_view& v) {
            if (inlineValue) {
                v = *inlineValue;
                return true;
            }
            if (i + 1 >= argc) {
                return false;
            }
            v = argv[++i];
            return true;
        };
        auto flag = [&](bool& f) {
            if (inlineValue) {
                return false;
            }
            f = true;
            return true;
        };
        std::string_view v;
        const std::string option(arg);
        if (arg == "--board" || arg == "--timeout" || arg == "--repeat" || arg == "--junit" ||
            arg == "--capture") {
            if (!value(v)) {
                return fail(option + " needs a value");
            }
            if (arg == "--board") {
                const auto n = Number(v, 0, UsbAPI::MaxInstances - 1);
                if (!n) {
                    return fail("--board: not an instance index 0 .. " +
                                std::to_string(UsbAPI::MaxInstances - 1) + ": '" + std::string(v) +
                                "'");
                }
                o.board = *n;
                // The default index is 0 too, so only this flag tells "--board 0" from no --board
                // when --all is checked.
                boardGiven = true;
            } else if (arg == "--timeout") {
                const auto n = Number(v, 0, MaxTimeoutMs);
                if (!n) {
                    return fail("--timeout: not a number of milliseconds 0 .. " +
                                std::to_string(MaxTimeoutMs) + ": '" + std::string(v) + "'");
                }
                o.timeoutMs = *n;
            } else if (arg == "--repeat") {
                const auto n = Number(v, 1, MaxRepeat);
                if (!n) {
                    return fail("--repeat: not a number of runs 1 .. " + std::to_string(MaxRepeat) +
                                ": '" + std::string(v) + "'");
                }
                o.repeat = *n;
                repeatGiven = true;
            } else if (v.empty()) {
                // In Options an empty name means no file was asked for, so accepting one would
                // silently drop the report or capture.
                return fail(option + " needs a file name");
            } else if (arg == "--junit") {
                o.junit = v;
            } else {
                o.capture = v;
            }
            continue;
        }
        bool ok = false;
        if (arg == "--all") {
            ok = flag(o.all);
        } else if (arg == "--json") {
            ok = flag(o.json);
        } else if (arg == "--quiet") {
            ok = flag(o.quiet);
        } else if (arg == "--verbose") {
            ok = flag(o.verbose);
        } else if (arg == "--help") {
            ok = flag(o.help);
        } else if (arg == "--version") {
            ok = flag(o.version);
        } else {
            // Quotes argv[i] because arg has already lost any "=value" part.
            return fail("unknown option '" + std::string(argv[i]) + "'");
        }
        if (!ok) {
            return fail(option + " takes no value");
        }
    }
    // Help and version need no command, so they return before the words are looked at. A bad
    // option anywhere on the line has still been reported by then.
    if (o.help || o.version) {
        return out;
    }

    if (words.empty()) {
        return fail("no command given");
    }
    // How many words the command takes; words[wanted] is then the first surplus one.
    std::size_t wanted = 1;
    if (words[0] == "list") {
        o.command = Command::List;
    } else if (words[0] == "version") {
        o.command = Command::Version;
    } else if (words[0] == "check") {
        o.command = Command::Check;
    } else {
        const std::vector<Verb> verbs = Verbs();
        const auto verb = std::find_if(verbs.begin(), verbs.end(),
                                       [&](const Verb& v) { return v.verb == words[0]; });
        if (verb == verbs.end()) {
            return fail("unknown command '" + std::string(words[0]) + "'");
        }
        o.command = Command::Board;
        // The first row decides whether the verb takes an argument. If it has none, that row is
        // the command and a second word is surplus.
        if (BoardOps::Argument(*verb->rows.front()).empty()) {
            o.boardCommand = verb->rows.front();
        } else {
            // "led: say on or off"
            std::string say;
            // The loop runs on after a match, since it also gathers the choices for the message.
            // With "led" alone, or "led" and an unknown argument, boardCommand stays null and the
            // message lists them.
            for (const BoardOps::Command* c : verb->rows) {
                if (words.size() >= 2 && words[1] == BoardOps::Argument(*c)) {
                    o.boardCommand = c;
                }
                say += (say.empty() ? "" : " or ") + std::string(BoardOps::Argument(*c));
            }
            if (o.boardCommand == nullptr) {
                return fail(std::string(verb->verb) + ": say " + say);
            }
            wanted = 2;
        }
    }
    if (words.size() > wanted) {
        return fail("unexpected argument '" + std::string(words[wanted]) + "'");
    }
    if (o.all && (o.command == Command::List || o.command == Command::Version)) {
        return fail("--all: only for " + VerbList() + " and check");
    }
    if (o.all && boardGiven) {
        return fail("--board and --all: one or the other");
    }
    // Tests the flag rather than the count, so "--repeat 1" is refused here as well.
    if (repeatGiven && o.command != Command::Check) {
        return fail("--repeat: only for check");
    }
    if (o.quiet && o.verbose) {
        return fail("--quiet and --verbose: one or the other");
    }
    return out;
}

} // namespace Cli
