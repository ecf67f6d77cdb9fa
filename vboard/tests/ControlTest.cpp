// The launcher's control language: lines in, commands or errors out.
#include "Control.h"

#include <gtest/gtest.h>

namespace {

using vboard::Fault;
using vboard::FaultMode;
using vboard::launcher::Command;
using Verb = Command::Verb;

// Rows fill this by position, so field order matters. When ok is false only line is used and the
// other values are filler. Of the accepted rows, fault and mode are compared for Verb::Fault
// alone, and version for Verb::Version and Verb::Add alone.
struct LineCase {
    const char* line;
    bool ok;
    Verb verb;
    // Empty when the line names no board: both "unplug" and "unplug all" expect std::nullopt,
    // while "unplug 3" expects 3.
    std::optional<int> board;
    Fault fault;
    FaultMode mode;
    vboard::FirmwareVersion version;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// LineCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << '"' << c.line << '"';
}

class ControlLines : public testing::TestWithParam<LineCase> {};

TEST_P(ControlLines, Parse) {
    const LineCase& c = GetParam();
    auto parsed = vboard::launcher::parseCommand(c.line);
    // Has to be an ASSERT: if the variant held the other alternative, the std::get calls below
    // would throw std::bad_variant_access.
    ASSERT_EQ(std::holds_alternative<Command>(parsed), c.ok) << c.line;
    if (!c.ok) {
        // Only the presence of a message is checked, so its wording can change without touching
        // the table.
        EXPECT_FALSE(std::get<std::string>(parsed).empty());
        return;
    }
    const Command& cmd = std::get<Command>(parsed);
    EXPECT_EQ(cmd.verb, c.verb);
    EXPECT_EQ(cmd.board, c.board);
    if (c.verb == Verb::Fault) {
        EXPECT_EQ(cmd.fault, c.fault);
        EXPECT_EQ(cmd.mode, c.mode);
    }
    // Add is included because a bare "add" must still yield a version: its row expects {1, 0}.
    if (c.verb == Verb::Version || c.verb == Verb::Add) {
        EXPECT_EQ(cmd.version, c.version);
    }
}

constexpr auto Off = FaultMode::Off;
// A filler, not a wildcard: it is an ordinary Fault value, and the rows using it have verbs or
// outcomes for which fault is never compared.
constexpr auto Any = Fault::NoReply;

// Cases are named by zero-based position, since test names cannot hold the spaces and dots of the
// lines; "add" is line4. A row inserted in the middle renames those after it. A board number comes
// before the other arguments, so "version 1 0.9" is board 1 with {0, 9}, while "version 2" is
// rejected for lacking a dotted version.
INSTANTIATE_TEST_SUITE_P(
    Lines, ControlLines,
    testing::Values(LineCase{"plug 0", true, Verb::Plug, 0, Any, Off, {}},
                    LineCase{"unplug 3", true, Verb::Unplug, 3, Any, Off, {}},
                    LineCase{"unplug", true, Verb::Unplug, std::nullopt, Any, Off, {}},
                    LineCase{"  unplug\tall \r", true, Verb::Unplug, std::nullopt, Any, Off, {}},
                    LineCase{"add", true, Verb::Add, std::nullopt, Any, Off, {1, 0}},
                    LineCase{"add 3.1", true, Verb::Add, std::nullopt, Any, Off, {3, 1}},
                    LineCase{"version 2.15", true, Verb::Version, std::nullopt, Any, Off, {2, 15}},
                    LineCase{"version 1 0.9", true, Verb::Version, 1, Any, Off, {0, 9}},
                    LineCase{"fault stall-in once",
                             true,
                             Verb::Fault,
                             std::nullopt,
                             Fault::StallIn,
                             FaultMode::Once,
                             {}},
                    LineCase{"fault 2 no-access always",
                             true,
                             Verb::Fault,
                             2,
                             Fault::NoAccess,
                             FaultMode::Always,
                             {}},
                    LineCase{
                        "fault 0 gone off", true, Verb::Fault, 0, Fault::Gone, FaultMode::Off, {}},
                    LineCase{"clear 1", true, Verb::Clear, 1, Any, Off, {}},
                    LineCase{"verbose on", true, Verb::Verbose, std::nullopt, Any, Off, {}},
                    LineCase{"status", true, Verb::Status, std::nullopt, Any, Off, {}},
                    LineCase{"help", true, Verb::Help, std::nullopt, Any, Off, {}},
                    LineCase{"", false, Verb::Help, std::nullopt, Any, Off, {}},
                    LineCase{"jump 0", false, Verb::Help, std::nullopt, Any, Off, {}},
                    LineCase{"plug 0 1", false, Verb::Help, std::nullopt, Any, Off, {}},
                    LineCase{"plug x", false, Verb::Help, std::nullopt, Any, Off, {}},
                    LineCase{"version 2", false, Verb::Help, std::nullopt, Any, Off, {}},
                    LineCase{"version 256.0", false, Verb::Help, std::nullopt, Any, Off, {}},
                    LineCase{"fault 0 stall once", false, Verb::Help, std::nullopt, Any, Off, {}},
                    LineCase{"fault 0 gone twice", false, Verb::Help, std::nullopt, Any, Off, {}},
                    LineCase{"fault gone", false, Verb::Help, std::nullopt, Any, Off, {}},
                    LineCase{"verbose maybe", false, Verb::Help, std::nullopt, Any, Off, {}}),
    [](const auto& info) { return "line" + std::to_string(info.index); });

TEST(ControlFaultOption, DefaultsToAlwaysOnEveryBoard) {
    auto parsed = vboard::launcher::parseFaultOption("short-reply");
    ASSERT_TRUE(std::holds_alternative<Command>(parsed));
    EXPECT_EQ(std::get<Command>(parsed).fault, Fault::ShortReply);
    EXPECT_EQ(std::get<Command>(parsed).mode, FaultMode::Always);
    EXPECT_EQ(std::get<Command>(parsed).board, std::nullopt);

    // Mode follows a colon and board an at sign, so this splits into stall-out, once and board 1.
    parsed = vboard::launcher::parseFaultOption("stall-out:once@1");
    ASSERT_TRUE(std::holds_alternative<Command>(parsed));
    EXPECT_EQ(std::get<Command>(parsed).fault, Fault::StallOut);
    EXPECT_EQ(std::get<Command>(parsed).mode, FaultMode::Once);
    EXPECT_EQ(std::get<Command>(parsed).board, 1);

    // One bad part each: an unknown fault name, an unknown mode, a board that is not a number, and
    // no text at all.
    for (const char* bad : {"short", "gone:sometimes", "gone@x", ""}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(vboard::launcher::parseFaultOption(bad)))
            << bad;
    }
}

// Whatever arrives on the FIFO, an error quotes a short, printable part of it.
class BadLines : public testing::TestWithParam<std::string> {};

TEST_P(BadLines, QuoteAShortEscapedPart) {
    auto parsed = vboard::launcher::parseCommand(GetParam());
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    const std::string& error = std::get<std::string>(parsed);
    // The longest input is 1 << 20, or 1048576, characters, so a message echoing the whole line
    // would fail here.
    EXPECT_LT(error.size(), 120u) << error;
    for (char c : error) {
        // Accepts 0x20 to 0x7E. Where char is signed, bytes from 0x80 up are negative and fail the
        // first comparison. The double cast prints the byte as a number from 0 to 255, so an
        // escape shows as 27.
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(static_cast<unsigned char>(c));
    }
}

// The explicit length 7 keeps the NUL inside "plug\0 0"; built from the literal alone, the string
// would stop at "plug".
INSTANTIATE_TEST_SUITE_P(Lines, BadLines,
                         testing::Values(std::string(1 << 20, 'z'), "bogus \x1b[2J\x07",
                                         "fault 0 \x1b[31mred once", "fault 0 gone \x01\x02",
                                         std::string("plug\0 0", 7)));

} // namespace
