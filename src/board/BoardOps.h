// What both programs, the window and usbboard, say about the board and
// check in its replies: the log texts word for word, the requests, and the
// verdict on a reply. Standard C++ only, no toolkit.
#pragma once

#include "BoardProtocol.h"
#include "UsbAPI.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace BoardOps {

namespace Text {
inline constexpr char NoDevice[] = "No device found";
inline constexpr char PipesNotOpen[] = "Failed to open data pipes.";
inline constexpr char OutPipeNotOpen[] = "Failed to open out data pipe";
inline constexpr char InPipeNotOpen[] = "Failed to open in data pipe";
inline constexpr char OperationFailed[] = "USB Operation Failed";
inline constexpr char WrongCode[] = "upper cerita is error!";
inline constexpr char LedNotSent[] = "Failure on sending command LED ON/OFF";
} // namespace Text

// "Error Code N" for the library's last-error code after a failed transfer.
std::string ErrorCodeLine(std::uint32_t code);
// "a.b.c.d", least significant byte of `packed` first, and the window's
// "USB Driver Version a.b.c.d".
std::string DriverVersion(std::uint32_t packed);
std::string DriverVersionLine(std::uint32_t packed);
// "N device(s) with vid_04d8&pid_000c currently attached".
std::string AttachedLine(std::uint32_t count);
// "Instance Index i".
std::string InstanceLine(std::uint32_t instance);

// A failed transfer with this code means the pipes are gone (closed under
// us, or the board was pulled): they are given back without an error line.
inline bool PipesGone(std::uint32_t code) {
    return code == UsbAPI::Error::InvalidHandle;
}

// Requests, as the board expects them.
std::array<std::uint8_t, Board::VersionRequestLength> VersionRequest();
std::array<std::uint8_t, Board::TestPacketLength> DataRequest(); // 0x04, 48, 0 .. 47
std::array<std::uint8_t, Board::LedRequestLength> LedRequest(bool on);

// The line an exchange's outcome gets when its reply is not the answer to
// `command`: the exchange failed (no reply, or not of the length asked for),
// or byte 0 does not repeat the command. nullptr when the reply is good.
const char* ReplyFault(bool exchanged, const std::uint8_t* reply, std::uint8_t command);

// "X.Y" from a good version reply: major, then minor.
std::string FirmwareVersion(const std::uint8_t* reply);
// "USB Demo Firmware Version X.Y".
std::string FirmwareVersionLine(const std::uint8_t* reply);

// The data test's lines for a good reply of `replyLength` bytes: "Read N
// bytes from Pic ", an empty line, then the values that really arrived, ten
// to a row. N is the board's count byte as it came; the rows stop at what
// arrived.
std::vector<std::string> DataLines(const std::uint8_t* reply, std::size_t replyLength);

} // namespace BoardOps
