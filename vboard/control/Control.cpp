#include "Control.h"

#include "Lines.h"

#include <charconv>
#include <cstdio>
#include <vector>

namespace vboard::launcher {

namespace {

// Splits at blanks, tabs and carriage returns, so a line with a CRLF ending parses alike. The
// words are views into `line` and must not outlive its text.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            ++i;
        }
        // Trailing blanks leave an empty word here, which is dropped.
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

std::optional<int> parseNumber(std::string_view text, int max) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing `end` rejects trailing text such as "12x"; `ec` covers empty text and numbers too
    // large for an int.
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
        return std::nullopt;
    }
    return value;
}

// An optional leading board selector: a number, or "all".
bool takeBoard(std::vector<std::string_view>& args, Command& c) {
    if (args.empty()) {
        return true;
    }
    if (args.front() == "all") {
        // Leaves c.board as it was, so "plug all" and plain "plug" give the same command.
        args.erase(args.begin());
        return true;
    }
    if (auto n = parseNumber(args.front(), 1 << 20)) {
        c.board = *n;
        args.erase(args.begin());
        return true;
    }
    // Not a selector: a word such as "1.0" or "stall-in" stays in `args` for the caller to read.
    // Only a word made of digits alone fails here, being a board number above the limit.
    return args.front().find_first_not_of("0123456789") != std::string_view::npos;
}

} // namespace

// Splits at the first dot, so "1.2.3" fails because "2.3" is not a whole number. The limit of 255
// lets both parts fit their bytes without loss.
std::optional<FirmwareVersion> parseVersion(std::string_view text) {
    std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    auto major = parseNumber(text.substr(0, dot), 255);
    auto minor = parseNumber(text.substr(dot + 1), 255);
    if (!major || !minor) {
        return std::nullopt;
    }
    return FirmwareVersion{static_cast<std::uint8_t>(*major), static_cast<std::uint8_t>(*minor)};
}

std::variant<Command, std::string> parseCommand(std::string_view line) {
    std::vector<std::string_view> args = words(line);
    if (args.empty()) {
        return std::string("empty command");
    }
    const std::string_view verb = args.front();
    args.erase(args.begin());
    Command c;
    auto usage = [&](const char* form) { return std::string("usage: ") + form; };

    if (verb == "plug" || verb == "unplug") {
        c.verb = verb == "plug" ? Command::Verb::Plug : Command::Verb::Unplug;
        // Words left after the selector are an error, so "plug 1 2" gets the usage text.
        if (!takeBoard(args, c) || !args.empty()) {
            return usage(verb == "plug" ? "plug [N|all]" : "unplug [N|all]");
        }
        return c;
    }
    if (verb == "add") {
        c.verb = Command::Verb::Add;
        if (args.size() == 1) {
            auto v = parseVersion(args[0]);
            if (!v) {
                return usage("add [MAJOR.MINOR]");
            }
            c.version = *v;
        } else if (!args.empty()) {
            return usage("add [MAJOR.MINOR]");
        }
        return c;
    }
    if (verb == "version") {
        c.verb = Command::Verb::Version;
        // The selector goes first: "version 2 1.0" sets board 2 and leaves "1.0", while in
        // "version 1.0" the only word is no whole number and stays as the version.
        if (!takeBoard(args, c) || args.size() != 1) {
            return usage("version [N|all] MAJOR.MINOR");
        }
        auto v = parseVersion(args[0]);
        if (!v) {
            return usage("version [N|all] MAJOR.MINOR");
        }
        c.version = *v;
        return c;
    }
    if (verb == "fault") {
        c.verb = Command::Verb::Fault;
        if (!takeBoard(args, c) || args.size() != 2) {
            return usage("fault [N|all] KIND once|always|off");
        }
        auto f = parseFault(args[0]);
        if (!f) {
            return "unknown fault '" + excerpt(args[0]) + "'";
        }
        auto m = parseFaultMode(args[1]);
        if (!m) {
            return "unknown fault mode '" + excerpt(args[1]) + "' (once, always or off)";
        }
        c.fault = *f;
        c.mode = *m;
        return c;
    }
    if (verb == "clear") {
        c.verb = Command::Verb::Clear;
        if (!takeBoard(args, c) || !args.empty()) {
            return usage("clear [N|all]");
        }
        return c;
    }
    if (verb == "verbose") {
        c.verb = Command::Verb::Verbose;
        if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) {
            return usage("verbose on|off");
        }
        c.on = args[0] == "on";
        return c;
    }
    // With further words this does not match, and the line ends up as an unknown command.
    if (verb == "status" && args.empty()) {
        c.verb = Command::Verb::Status;
        return c;
    }
    if (verb == "help" && args.empty()) {
        c.verb = Command::Verb::Help;
        return c;
    }
    return "unknown command '" + excerpt(line) + "' (try: help)";
}

// Reads KIND[:MODE][@BOARD], cutting suffixes from the right. "stall-in:once@2" first gives board
// 2, then mode Once, and leaves the name "stall-in"; plain "late" means Always, with no board
// chosen.
std::variant<Command, std::string> parseFaultOption(std::string_view option) {
    Command c;
    c.verb = Command::Verb::Fault;
    c.mode = FaultMode::Always;
    // The board has to come last: in "late@1:once" the text after '@' is "1:once", which is
    // refused as a number.
    if (std::size_t at = option.find('@'); at != std::string_view::npos) {
        auto n = parseNumber(option.substr(at + 1), 1 << 20);
        if (!n) {
            return "bad board in --fault " + excerpt(option);
        }
        c.board = *n;
        option = option.substr(0, at);
    }
    if (std::size_t colon = option.find(':'); colon != std::string_view::npos) {
        auto m = parseFaultMode(option.substr(colon + 1));
        if (!m) {
            return "bad mode in --fault " + excerpt(option) + " (once, always or off)";
        }
        c.mode = *m;
        option = option.substr(0, colon);
    }
    auto f = parseFault(option);
    if (!f) {
        return "unknown fault '" + excerpt(option) + "'";
    }
    c.fault = *f;
    return c;
}

std::string packetText(std::span<const std::uint8_t> packet) {
    std::string s;
    // Room for a space, two hex digits and the terminating null.
    char buf[4];
    for (std::uint8_t b : packet) {
        // Only the first byte goes without a leading space: bytes 1 and 171 give "01 ab".
        std::snprintf(buf, sizeof buf, s.empty() ? "%02x" : " %02x", b);
        s += buf;
    }
    return s.empty() ? "(empty)" : s;
}

std::string versionText(FirmwareVersion version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor);
}

namespace {
// Where a fault's help starts in the help's list of them.
constexpr std::size_t FaultColumn = 16;
static_assert(
    [] {
        for (const FaultInfo& f : FaultTable) {
            if (f.name.size() + 2 >= FaultColumn) {
                return false;
            }
        }
        return true;
    }(),
    "a fault's name runs into its help");
} // namespace

std::string commandHelp() {
    std::string kinds;
    for (const FaultInfo& f : FaultTable) {
        kinds += "  " + std::string(f.name);
        kinds.append(FaultColumn - 2 - f.name.size(), ' ');
        kinds += std::string(f.help) + "\n";
    }
    return "plug [N|all]                         put a board (back) on the bus\n"
           "unplug [N|all]                       take a board off the bus\n"
           "add [MAJOR.MINOR]                    plug in a further board\n"
           "version [N|all] MAJOR.MINOR          set the firmware version\n"
           "fault [N|all] KIND once|always|off   switch a fault\n"
           "clear [N|all]                        switch every fault off\n"
           "verbose on|off                       print each packet\n"
           "status                               one line per board\n"
           "help                                 this list\n"
           "fault kinds:\n" +
           kinds;
}

bool isBlankOrComment(std::string_view line) {
    // The first test is true for an empty line, so front() is not reached on one. A '#' counts
    // only as the very first character, not after blanks.
    return line.find_first_not_of(" \t\r") == std::string_view::npos || line.front() == '#';
}

std::variant<std::vector<int>, std::string> boardsOf(const Command& c, int count) {
    std::vector<int> boards;
    if (c.board) {
        if (*c.board >= count) {
            return "no board " + std::to_string(*c.board) + " (there are " + std::to_string(count) +
                   ")";
        }
        boards.push_back(*c.board);
    } else {
        for (int i = 0; i < count; ++i) {
            boards.push_back(i);
        }
    }
    return boards;
}

std::string acknowledgement(const Command& c) {
    switch (c.verb) {
    case Command::Verb::Version:
        return "firmware " + versionText(c.version);
    case Command::Verb::Fault:
        return "fault " + std::string(faultName(c.fault)) + " " +
               std::string(faultModeName(c.mode));
    case Command::Verb::Clear:
        return "faults off";
    case Command::Verb::Verbose:
        return std::string("verbose ") + (c.on ? "on" : "off");
    default:
        return {};
    }
}

std::string faultsText(const std::function<FaultMode(Fault)>& modeOf) {
    std::string faults;
    for (Fault f : AllFaults) {
        if (const FaultMode m = modeOf(f); m != FaultMode::Off) {
            // Each entry brings its own leading space, as " none" does, so the result can directly
            // follow a label: " gone:once late:always".
            faults += " " + std::string(faultName(f)) + ":" + std::string(faultModeName(m));
        }
    }
    return faults.empty() ? " none" : faults;
}

// Joins the help lines so that each one after the first starts with `continuation`: "a", "b" and a
// continuation of "> " give "a", then "> b".
std::string helpAnswer(std::string_view continuation) {
    const std::string help = commandHelp();
    std::string out;
    for (std::size_t start = 0; start < help.size();) {
        const std::size_t end = help.find('\n', start);
        if (!out.empty()) {
            out += "\n";
            out += continuation;
        }
        out += help.substr(start, end - start);
        // The help text ends in a newline, so `start` reaches its size and no empty last line is
        // added. Without a final newline, the other branch ends the loop.
        start = end == std::string::npos ? help.size() : end + 1;
    }
    return out;
}

} // namespace vboard::launcher
