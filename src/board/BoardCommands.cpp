/*
 * Holds the board's commands as constant rows whose function pointers build a request, judge its
 * outcome and word the reply. A caller takes a row, calls request(), makes the transfer itself and
 * passes the result to AnswerLines, which asks the row's check first and its lines only for an
 * accepted, completed outcome. The code here does no USB work, so the same rows serve different
 * callers.
 */
#include "BoardCommands.h"

#include "BoardOps.h"

#include <array>

namespace BoardOps {

namespace {

// The requests are arrays of different sizes (2, 50 and 3 bytes); as vectors they fit one function
// pointer type.
template <std::size_t N> std::vector<std::uint8_t> Bytes(const std::array<std::uint8_t, N>& a) {
    return {a.begin(), a.end()};
}

// A command with a reply: the exchange went through, and byte 0 repeats the code.
const char* ReplyCheck(const std::vector<std::uint8_t>& request, bool done,
                       const std::uint8_t* reply, std::uint32_t /*moved*/) {
    return ReplyFault(done, reply, request[Board::OffCommand]);
}

// A command without one: as many bytes written as its count byte says. A
// failed write has said what it had to already.
const char* WrittenCheck(const std::vector<std::uint8_t>& request, bool done,
                         const std::uint8_t* /*reply*/, std::uint32_t moved) {
    // Fits only a request whose count byte is its whole length, as in {0x06, 3, state}: 3 bytes
    // moved pass, 2 give LedNotSent. The data request counts 48 for 50 bytes and would fail here.
    return done && moved != request[Board::OffCount] ? Text::LedNotSent : nullptr;
}

std::vector<std::string> VersionLines(const std::uint8_t* reply, std::size_t /*length*/) {
    return {FirmwareVersionLine(reply)};
}

// A row without lines needs this function, not nullptr: AnswerLines calls lines without testing
// it.
std::vector<std::string> NoLines(const std::uint8_t* /*reply*/, std::size_t /*length*/) {
    return {};
}

} // namespace

namespace Commands {
// The extern declarations in the header give these constexpr rows external linkage; otherwise
// other sources could not link to them.
constexpr Command Firmware{
    .code = Board::CmdReadVersion,
    .request = [] { return Bytes(VersionRequest()); },
    .replyLength = Board::VersionReplyLength,
    .check = ReplyCheck,
    .lines = VersionLines,
    .value = FirmwareVersion,
    .echoes = false,
    .name = "firmware",
    .help = "the firmware version of a board",
    .wireName = "Version",
};
constexpr Command Data{
    .code = Board::CmdWriteReadData,
    .request = [] { return Bytes(DataRequest()); },
    .replyLength = Board::TestPacketLength,
    .check = ReplyCheck,
    .lines = DataLines,
    .value = nullptr,
    .echoes = true,
    .name = "data",
    .help = "the 48-byte write-and-read test, and what differs",
    .wireName = "Data test",
};
constexpr Command LedOn{
    .code = Board::CmdSwitchLed,
    .request = [] { return Bytes(LedRequest(true)); },
    .replyLength = 0,
    .check = WrittenCheck,
    .lines = NoLines,
    .value = nullptr,
    .echoes = false,
    .name = "led on",
    .help = "switch LED 3",
    .wireName = "LED 3",
};
constexpr Command LedOff{
    .code = Board::CmdSwitchLed,
    .request = [] { return Bytes(LedRequest(false)); },
    .replyLength = 0,
    .check = WrittenCheck,
    .lines = NoLines,
    .value = nullptr,
    .echoes = false,
    .name = "led off",
    .help = "switch LED 3",
    .wireName = "LED 3",
};

// Replies are read into buffers of ReplyBufferSize, 66 bytes; a new row with a reply belongs in
// this check too.
static_assert(Firmware.replyLength <= ReplyBufferSize && Data.replyLength <= ReplyBufferSize);
} // namespace Commands

std::span<const Command* const> AllCommands() {
    // Static, because the returned span only points at the array.
    static const std::array<const Command*, 4> all{&Commands::Firmware, &Commands::Data,
                                                   &Commands::LedOn, &Commands::LedOff};
    return all;
}

std::string_view Verb(const Command& command) {
    return command.name.substr(0, command.name.find(' '));
}

std::string_view Argument(const Command& command) {
    const std::size_t space = command.name.find(' ');
    // Without the npos test, space + 1 would wrap to 0 and "data" would be its own argument. For
    // "led on" the space is at 3, so the rest from 4 is "on".
    return space == std::string_view::npos ? std::string_view{} : command.name.substr(space + 1);
}

std::vector<std::string> AnswerLines(const Command& command,
                                     const std::vector<std::uint8_t>& request, bool done,
                                     const std::uint8_t* reply, std::uint32_t moved) {
    if (const char* fault = command.check(request, done, reply, moved)) {
        return {fault};
    }
    // Reached when the check stays silent about a failure, as WrittenCheck does for a failed
    // write.
    if (!done) {
        return {};
    }
    return command.lines(reply, moved);
}

} // namespace BoardOps
