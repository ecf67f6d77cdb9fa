// One usbmon event as Wireshark reads it under LINKTYPE_USB_LINUX_MMAPPED
// (220): the kernel's 64-byte binary header, little-endian, then the data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Usbmon {

inline constexpr std::uint32_t LinkType = 220;
inline constexpr std::size_t HeaderSize = 64;
// Every record fits this, header included.
inline constexpr std::uint32_t SnapLength = 65536;
inline constexpr std::size_t MaxData = SnapLength - HeaderSize;

inline constexpr char Submission = 'S';
inline constexpr char Completion = 'C';

inline constexpr std::uint8_t TransferControl = 2;
inline constexpr std::uint8_t TransferBulk = 3;

// Statuses as the kernel gives them.
inline constexpr std::int32_t InProgress = -115;  // -EINPROGRESS: every submission
inline constexpr std::int32_t NoDevice = -19;     // -ENODEV
inline constexpr std::int32_t Pipe = -32;         // -EPIPE: a stall
inline constexpr std::int32_t Overflow = -75;     // -EOVERFLOW: more than asked for
inline constexpr std::int32_t Protocol = -71;     // -EPROTO
inline constexpr std::int32_t Cancelled = -2;     // -ENOENT
inline constexpr std::int32_t AccessDenied = -13; // -EACCES
inline constexpr std::int32_t TimedOut = -110;    // -ETIMEDOUT

inline constexpr std::uint32_t DirInFlag = 0x0200; // URB_DIR_IN in xfer_flags

struct Time {
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;
};

struct Event {
    std::uint64_t id = 0; // pairs a completion with its submission
    char type = Submission;
    std::uint8_t transfer = TransferBulk;
    std::uint8_t endpoint = 0; // address, 0x80 set for IN
    std::uint8_t device = 0;
    std::uint16_t bus = 0;
    Time time;
    std::int32_t status = InProgress;
    std::uint32_t length = 0;           // submitted: asked for; completed: moved
    std::span<const std::uint8_t> data; // what the record carries
    bool hasSetup = false;
    std::uint8_t setup[8] = {};
};

// The status a completion shows for a library's failure code (UsbAPI::Error).
std::int32_t StatusOf(std::uint32_t windowsError);

// The record's bytes: header, then at most MaxData bytes of data.
std::vector<std::uint8_t> Encode(const Event& event);

Time Now();

} // namespace Usbmon
