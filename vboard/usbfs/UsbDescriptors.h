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
inline constexpr const char* ManufacturerName = "Microchip Technology Inc.";
inline constexpr const char* ProductName = "PIC USB test board (virtual)";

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

// The answer to GET_DESCRIPTOR `su` of a device with these descriptors:
// itself, its configuration or a string; empty for any other, which stalls.
std::vector<std::uint8_t> getDescriptor(const Setup& su, std::vector<std::uint8_t> device,
                                        std::vector<std::uint8_t> config, const Strings& strings);

} // namespace vboard::usb

namespace vboard::usb::hub {

// The virtual bus's root hub, a USB 1.1 (full-speed) hub as the kernel's own.
inline constexpr std::uint16_t VendorId = 0x1D6B;  // Linux Foundation
inline constexpr std::uint16_t ProductId = 0x0001; // 1.1 root hub
inline constexpr std::uint16_t BcdUsb = 0x0110;
inline constexpr std::uint8_t Ep0PacketSize = 64;
inline constexpr std::uint8_t StatusEndpoint = 0x81;
inline constexpr std::uint8_t StatusInterval = 255;
// The kernel's hub driver takes no more ports than this.
inline constexpr int Ports = 31;
inline constexpr std::uint8_t StringSerial = 1;
inline constexpr std::uint8_t StringProduct = 2;
inline constexpr std::uint8_t StringManufacturer = 3;
inline constexpr const char* ProductName = "vboard host controller";
// The kernel names a root hub's serial after its controller.
inline constexpr const char* SerialName = "vboard_hcd.0";

std::vector<std::uint8_t> deviceDescriptor(std::uint16_t bcdDevice);
std::vector<std::uint8_t> configDescriptor();
// The hub class descriptor (type 0x29).
std::vector<std::uint8_t> hubDescriptor();
// The status endpoint's packet size: one bit per port and one for the hub.
inline constexpr std::uint16_t StatusPacketSize = (Ports + 1 + 7) / 8;

} // namespace vboard::usb::hub
