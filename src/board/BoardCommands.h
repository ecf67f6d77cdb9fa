// The board's commands, one row each: what goes out, what comes back, when
// a reply is accepted, what is shown of it, and what usbboard and the
// dissector call it. The window's operations, usbboard's parser, help,
// steps and report, and its bash completion read this table, and a test
// holds the Wireshark dissector's codes and names to it.
#pragma once

#include "BoardProtocol.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace BoardOps {

struct Command {
    std::uint8_t code;
    // The request, as sent.
    std::vector<std::uint8_t> (*request)();
    // The reply's length; 0 for a command that is only written.
    std::uint32_t replyLength;
    // nullptr when the outcome is accepted, else the line it gets: for a
    // command with a reply, `done` says the exchange brought exactly
    // replyLength bytes and `reply` holds them; for one without, `done` says
    // the write went through and `moved` is the count it reports.
    const char* (*check)(const std::vector<std::uint8_t>& request, bool done,
                         const std::uint8_t* reply, std::uint32_t moved);
    // The lines an accepted reply gets (none for a command without a reply).
    std::vector<std::string> (*lines)(const std::uint8_t* reply, std::size_t length);
    // What usbboard keeps of an accepted reply for its report (nullptr: nothing).
    std::string (*value)(const std::uint8_t* reply);
    // The reply repeats the request's data: usbboard checks each byte.
    bool echoes;
    // usbboard's words for it, which are also its step's name in reports:
    // "firmware", "led on". Rows that share a first word take its second as
    // an argument ("led on|off").
    std::string_view name;
    // usbboard --help's words for it.
    std::string_view help;
    // What the Wireshark dissector calls its packets.
    std::string_view wireName;
};

// Room for the reply of any row.
inline constexpr std::size_t ReplyBufferSize = Board::DataBufferSize;

namespace Commands {
extern const Command Firmware; // 0x00
extern const Command Data;     // 0x04
extern const Command LedOn;    // 0x06, on
extern const Command LedOff;   // 0x06, off
} // namespace Commands

// Every row, in the order usbboard's check runs them.
std::span<const Command* const> AllCommands();

// The first and the second word of a row's name ("led", "on"; "data", "").
std::string_view Verb(const Command& command);
std::string_view Argument(const Command& command);

// What an outcome shows: the check's line when it was not accepted, else
// the command's lines.
std::vector<std::string> AnswerLines(const Command& command,
                                     const std::vector<std::uint8_t>& request, bool done,
                                     const std::uint8_t* reply, std::uint32_t moved);

} // namespace BoardOps
