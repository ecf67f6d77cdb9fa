// usbboard's command line.
#pragma once

#include "BoardCommands.h"
#include "BoardProtocol.h"

#include <cstdint>
#include <string>

namespace Cli {

// Board: one row of the command table (BoardCommands.h), `boardCommand`.
enum class Command { List, Version, Board, Check };

// Exit statuses, as --help and usbboard(1) give them.
namespace Exit {
inline constexpr int Passed = 0;
inline constexpr int Failed = 1;  // a board failed a step
inline constexpr int Usage = 2;   // a usage error
inline constexpr int NoBoard = 3; // no board attached
} // namespace Exit

struct Options {
    Command command = Command::Check;
    const BoardOps::Command* boardCommand = nullptr;
    std::uint32_t board = 0;
    bool all = false;
    std::uint32_t timeoutMs = Board::TimeoutMs;
    std::uint32_t repeat = 1;
    bool json = false;
    std::string junit;   // empty: no JUnit report
    std::string capture; // empty: no capture file named on the command line
    bool quiet = false;
    bool verbose = false;
    bool help = false;
    bool version = false;
};

struct Parsed {
    Options options;
    std::string error; // empty when the command line is good
};

Parsed Parse(int argc, const char* const* argv);

// Both list the command table's rows.
extern const std::string UsageLine;
extern const std::string HelpText;

// "list", "version", the table's rows ("led on" as "led"), "check".
std::string CommandName(const Options& options);

} // namespace Cli
