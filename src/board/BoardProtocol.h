// The board's wire protocol on endpoint 1, shared by the window's operations,
// the virtual board's firmware and the tests.
//
// Every packet, in both directions: byte 0 the command code (a reply repeats
// its request's), byte 1 a count whose meaning depends on the command, then data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Board {

inline constexpr std::uint16_t VendorId = 0x04D8;
inline constexpr std::uint16_t ProductId = 0x000C;
inline constexpr std::uint8_t Interface = 0;
inline constexpr std::uint8_t EndpointNumber = 1;
inline constexpr std::uint8_t EndpointOut = EndpointNumber;        // 0x01
inline constexpr std::uint8_t EndpointIn = 0x80 | EndpointNumber;  // 0x81
inline constexpr std::size_t MaxPacketSize = 64;
inline constexpr std::uint8_t Configuration = 1;     // the one configuration's value
inline constexpr std::uint8_t InterfaceClass = 0xFF; // vendor class

inline constexpr std::size_t OffCommand = 0;
inline constexpr std::size_t OffCount = 1;
inline constexpr std::size_t OffData = 2;
inline constexpr std::size_t HeaderSize = 2;

// Every transfer gets the same time-out, in milliseconds.
inline constexpr std::uint16_t TimeoutMs = 1000;

// 0x00: read firmware version. Request {0x00, 2}; reply {0x00, -, minor, major}.
inline constexpr std::uint8_t CmdReadVersion = 0x00;
inline constexpr std::uint8_t VersionBytes = 2;
inline constexpr std::size_t VersionRequestLength = HeaderSize;
inline constexpr std::size_t VersionReplyLength = HeaderSize + VersionBytes;
inline constexpr std::size_t OffVersionMinor = 2;
inline constexpr std::size_t OffVersionMajor = 3;
inline constexpr std::size_t VersionBufferSize = 64;

// 0x04: write and read data. Request {0x04, 48, 0 .. 47}; the reply carries the
// same layout, its count byte saying how many data bytes follow.
inline constexpr std::uint8_t CmdWriteReadData = 0x04;
inline constexpr std::uint8_t TestDataBytes = 48;
inline constexpr std::size_t TestPacketLength = HeaderSize + TestDataBytes;
inline constexpr std::size_t DataBufferSize = HeaderSize + 64;

// 0x06: switch LED 3. Request {0x06, 3, state}; no reply. Its count byte is
// the request's own length.
inline constexpr std::uint8_t CmdSwitchLed = 0x06;
inline constexpr std::uint8_t LedRequestLength = 3;
inline constexpr std::size_t OffLedState = 2;
inline constexpr std::uint8_t LedOff = 0;
inline constexpr std::uint8_t LedOn = 1;

} // namespace Board
