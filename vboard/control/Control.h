// The launcher's command language, shared by its options and its control
// channel. Pure parsing, so it is tested on its own.
#pragma once

#include "Faults.h"
#include "Firmware.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vboard::launcher {

struct Command {
    enum class Verb { Plug, Unplug, Add, Version, Fault, Clear, Verbose, Status, Help };
    Verb verb = Verb::Help;
    std::optional<int> board; // nullopt: every board
    FirmwareVersion version;
    Fault fault = Fault::NoReply;
    FaultMode mode = FaultMode::Off;
    bool on = false;
};

// One line of the control channel, e.g. "unplug 0", "fault 1 stall-in once",
// "version 2.15". Returns the command or an error message.
std::variant<Command, std::string> parseCommand(std::string_view line);

// "MAJOR.MINOR", each 0 .. 255.
std::optional<FirmwareVersion> parseVersion(std::string_view text);

// The --fault option: "KIND[:MODE][@BOARD]", MODE defaulting to always.
std::variant<Command, std::string> parseFaultOption(std::string_view option);

// The control channel's help text, one command per line.
std::string commandHelp();

// What both the launcher and our MPUSBAPI.dll make of a parsed line, so
// that they answer alike.
// A line that carries no command: blank, or a # comment.
bool isBlankOrComment(std::string_view line);
// The boards `c` names out of `count`, or the message for one beyond them.
std::variant<std::vector<int>, std::string> boardsOf(const Command& c, int count);
// The answer of a command that only changes settings ("firmware 2.15",
// "fault stall-in once", "faults off", "verbose on"); empty for the others.
std::string acknowledgement(const Command& c);
// The faults a board has switched on, " no-reply:once stall-in:always", or " none".
std::string faultsText(const std::function<FaultMode(Fault)>& modeOf);
// The help text as answer lines, each after the first starting with `continuation`.
std::string helpAnswer(std::string_view continuation);

// How answers show a packet ("00 02 00 01", "(empty)") and a version ("2.15").
std::string packetText(std::span<const std::uint8_t> packet);
std::string versionText(FirmwareVersion version);

} // namespace vboard::launcher
