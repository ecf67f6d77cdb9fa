// The board's USB identity: a full-speed USB 2.0 device with one
// configuration, interface 0 of vendor class and the bulk pair 0x01 / 0x81.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vboard::usb {

inline constexpr std::uint16_t LangEnglishUS = 0x0409;
inline constexpr std::uint8_t StringManufacturer = 1;
inline constexpr std::uint8_t StringProduct = 2;
inline constexpr std::uint8_t StringSerial = 3;
inline constexpr std::uint8_t Ep0PacketSize = 8;
inline constexpr std::uint16_t BcdUsb = 0x0200;
inline constexpr std::uint16_t BcdDevice = 0x0100;
inline constexpr std::uint8_t MaxPower2mA = 50; // 100 mA, bus powered
inline constexpr int SpeedMbps = 12;

struct Strings {
    std::string manufacturer;
    std::string product;
    std::string serial;
};

std::vector<std::uint8_t> deviceDescriptor();
// The configuration with its interface and endpoint descriptors (wTotalLength bytes).
std::vector<std::uint8_t> configDescriptor();
// String descriptor `index` (0: the language list); empty when there is none.
std::vector<std::uint8_t> stringDescriptor(std::uint8_t index, const Strings& strings);

struct Setup {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
};
inline constexpr std::size_t SetupSize = 8;
Setup parseSetup(std::span<const std::uint8_t, SetupSize> bytes);

} // namespace vboard::usb
