/*
 * Builds the board's request packets and the log lines, and judges replies, without touching the
 * device itself. A caller sends a request array, passes the outcome to ReplyFault, and only on
 * nullptr hands the same buffer to FirmwareVersionLine or DataLines. Nothing is kept between
 * calls.
 */
#include "BoardOps.h"

#include <algorithm>

namespace BoardOps {

namespace {
// The data dump shows this many values per row.
constexpr std::size_t ValuesPerRow = 10;

std::string Num(std::uint32_t n) {
    return std::to_string(n);
}
} // namespace

std::string ErrorCodeLine(std::uint32_t code) {
    return "Error Code " + Num(code);
}

std::string DriverVersion(std::uint32_t packed) {
    // Least significant byte first: that is the order the library packs it in.
    return Num(packed & 0xFF) + "." + Num((packed >> 8) & 0xFF) + "." + Num((packed >> 16) & 0xFF) +
           "." + Num((packed >> 24) & 0xFF);
}

std::string DriverVersionLine(std::uint32_t packed) {
    return "USB Driver Version " + DriverVersion(packed);
}

std::string AttachedLine(std::uint32_t count) {
    return Num(count) + " device(s) with " + UsbAPI::DeviceId + " currently attached";
}

std::string InstanceLine(std::uint32_t instance) {
    return "Instance Index " + Num(instance);
}

std::array<std::uint8_t, Board::VersionRequestLength> VersionRequest() {
    return {Board::CmdReadVersion, Board::VersionBytes};
}

std::array<std::uint8_t, Board::TestPacketLength> DataRequest() {
    std::array<std::uint8_t, Board::TestPacketLength> request{};
    request[Board::OffCommand] = Board::CmdWriteReadData;
    request[Board::OffCount] = Board::TestDataBytes;
    for (std::size_t i = 0; i < Board::TestDataBytes; ++i) {
        request[Board::OffData + i] = static_cast<std::uint8_t>(i);
    }
    return request;
}

// The second byte is the request's own length, which SetLedState compares with the count written.
std::array<std::uint8_t, Board::LedRequestLength> LedRequest(bool on) {
    return {Board::CmdSwitchLed, Board::LedRequestLength, on ? Board::LedOn : Board::LedOff};
}

// The exchange is tested first, so after a failed one `reply` is not read at all.
const char* ReplyFault(bool exchanged, const std::uint8_t* reply, std::uint8_t command) {
    if (!exchanged) {
        return Text::OperationFailed;
    }
    if (reply[Board::OffCommand] != command) {
        return Text::WrongCode;
    }
    return nullptr;
}

std::string FirmwareVersion(const std::uint8_t* reply) {
    return Num(reply[Board::OffVersionMajor]) + "." + Num(reply[Board::OffVersionMinor]);
}

std::string FirmwareVersionLine(const std::uint8_t* reply) {
    return "USB Demo Firmware Version " + FirmwareVersion(reply);
}

std::vector<std::string> DataLines(const std::uint8_t* reply, std::size_t replyLength) {
    // A count above the data bytes that arrived lists those, and a count of
    // 0 lists none, leaving the "Read" line and the empty line after it.
    const unsigned count = reply[Board::OffCount];
    std::vector<std::string> lines{"Read " + Num(count) + " bytes from Pic "};
    // The sizes are unsigned: without the test, a reply shorter than the header would wrap to a
    // huge number and cap nothing.
    const std::size_t arrived =
        replyLength > Board::HeaderSize ? replyLength - Board::HeaderSize : 0;
    const std::size_t shown = std::min<std::size_t>(count, arrived);
    std::string line;
    for (std::size_t i = 0; i < shown; ++i) {
        if (i % ValuesPerRow == 0) {
            // At i = 0 this pushes the still empty line, the blank one after "Read". With 48
            // values, full rows follow at 10, 20, 30 and 40; the last 8 values are pushed after
            // the loop.
            lines.push_back(line);
            line.clear();
        }
        const unsigned b = reply[Board::OffData + i];
        // Pads to two digits: 7 becomes "  07", 123 becomes "  123".
        line += (b < 10 ? "  0" : "  ") + Num(b);
    }
    lines.push_back(line);
    return lines;
}

} // namespace BoardOps
