#include "UsbDescriptors.h"

#include "BoardProtocol.h"

#include <algorithm>

namespace vboard::usb {

namespace {
constexpr std::uint8_t DescDevice = 1;
constexpr std::uint8_t DescConfig = 2;
constexpr std::uint8_t DescString = 3;
constexpr std::uint8_t DescInterface = 4;
constexpr std::uint8_t DescEndpoint = 5;
constexpr std::uint8_t DescHub = 0x29;
constexpr std::uint8_t TransferBulk = 0x02;
constexpr std::uint8_t TransferInterrupt = 0x03;
constexpr std::uint8_t AttrBusPowered = 0x80;
constexpr std::uint8_t AttrSelfPowered = 0x40;
constexpr std::uint8_t AttrRemoteWakeup = 0x20;
constexpr std::uint8_t ClassHub = 9;

std::uint8_t lo(unsigned v) {
    return static_cast<std::uint8_t>(v & 0xFF);
}
std::uint8_t hi(unsigned v) {
    return static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

// Appends one bulk endpoint of seven bytes; the interface descriptor before it must count every
// endpoint added this way.
void endpoint(std::vector<std::uint8_t>& d, std::uint8_t address) {
    d.insert(d.end(), {7, DescEndpoint, address, TransferBulk, lo(Board::MaxPacketSize),
                       hi(Board::MaxPacketSize), 0});
}
} // namespace

std::vector<std::uint8_t> deviceDescriptor() {
    return {18,
            DescDevice,
            lo(BcdUsb),
            hi(BcdUsb),
            0, // class, subclass, protocol: per interface
            0,
            0,
            Ep0PacketSize,
            lo(Board::VendorId),
            hi(Board::VendorId),
            lo(Board::ProductId),
            hi(Board::ProductId),
            lo(BcdDevice),
            hi(BcdDevice),
            StringManufacturer,
            StringProduct,
            StringSerial,
            1};
}

std::vector<std::uint8_t> configDescriptor() {
    std::vector<std::uint8_t> d{9, DescConfig,     0,          0, 1, Board::Configuration,
                                0, AttrBusPowered, MaxPower2mA};
    d.insert(d.end(), {9, DescInterface, Board::Interface, 0, 2, Board::InterfaceClass, 0, 0, 0});
    endpoint(d, Board::EndpointOut);
    endpoint(d, Board::EndpointIn);
    // The total length covers all the descriptors, so it is filled in last: 9 + 9 + 7 + 7 = 32
    // gives bytes 32 and 0. A host may read just the first 9 bytes to learn it.
    d[2] = lo(static_cast<unsigned>(d.size()));
    d[3] = hi(static_cast<unsigned>(d.size()));
    return d;
}

// The index picks a slot by number, whatever the field is called: the root hub numbers its serial
// 1, so its caller passes the serial as `manufacturer`. An empty text still gives a two-byte
// descriptor, whereas an unknown index gives an empty vector, which stalls the request.
std::vector<std::uint8_t> stringDescriptor(std::uint8_t index, const Strings& strings) {
    if (index == 0) {
        return {4, DescString, lo(LangEnglishUS), hi(LangEnglishUS)};
    }
    const std::string* text = nullptr;
    switch (index) {
    case StringManufacturer:
        text = &strings.manufacturer;
        break;
    case StringProduct:
        text = &strings.product;
        break;
    case StringSerial:
        text = &strings.serial;
        break;
    default:
        return {};
    }
    // ASCII only, so UTF-16LE is each byte and a zero; a descriptor holds at most 126 characters.
    std::size_t chars = std::min<std::size_t>(text->size(), 126);
    // The length must fit one byte: 126 characters give 254, while 127 would give 256 and wrap to
    // 0.
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * chars), DescString};
    for (std::size_t i = 0; i < chars; ++i) {
        d.push_back(static_cast<std::uint8_t>((*text)[i]));
        d.push_back(0);
    }
    return d;
}

// Words are assembled low byte first whatever the host's byte order: 0x00, 0x01 at offset 2 give
// value 0x0100, descriptor type 1, index 0.
Setup parseSetup(std::span<const std::uint8_t, SetupSize> b) {
    auto word = [&](std::size_t at) {
        return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
    };
    return {b[0], b[1], word(2), word(4), word(6)};
}

std::vector<std::uint8_t> getDescriptor(const Setup& su, std::vector<std::uint8_t> device,
                                        std::vector<std::uint8_t> config, const Strings& strings) {
    const int type = su.value >> 8;
    const int index = su.value & 0xFF;
    if (type == DescDevice) {
        return device;
    }
    if (type == DescConfig && index == 0) {
        return config;
    }
    if (type == DescString) {
        return stringDescriptor(static_cast<std::uint8_t>(index), strings);
    }
    return {};
}

} // namespace vboard::usb

namespace vboard::usb::hub {

// Inside this namespace BcdUsb, VendorId, Ep0PacketSize and the string numbers are the hub's own,
// hiding the board's of the same name.
std::vector<std::uint8_t> deviceDescriptor(std::uint16_t bcdDevice) {
    return {18,
            DescDevice,
            lo(BcdUsb),
            hi(BcdUsb),
            ClassHub,
            0,
            0,
            Ep0PacketSize,
            lo(VendorId),
            hi(VendorId),
            lo(ProductId),
            hi(ProductId),
            lo(bcdDevice),
            hi(bcdDevice),
            StringManufacturer,
            StringProduct,
            StringSerial,
            1};
}

std::vector<std::uint8_t> configDescriptor() {
    std::vector<std::uint8_t> d{
        9, DescConfig, 0, 0, 1, 1, 0, AttrBusPowered | AttrSelfPowered | AttrRemoteWakeup, 0};
    d.insert(d.end(), {9, DescInterface, 0, 0, 1, ClassHub, 0, 0, 0});
    d.insert(d.end(), {7, DescEndpoint, StatusEndpoint, TransferInterrupt, lo(StatusPacketSize),
                       hi(StatusPacketSize), StatusInterval});
    // Here 9 + 9 + 7 = 25 bytes.
    d[2] = lo(static_cast<unsigned>(d.size()));
    d[3] = hi(static_cast<unsigned>(d.size()));
    return d;
}

std::vector<std::uint8_t> hubDescriptor() {
    // Per-port power switching and over-current reporting; every port removable;
    // the port power mask is all ones, as USB 2.0 keeps it for 1.0 software.
    std::vector<std::uint8_t> d{0, DescHub, Ports, 0x09, 0x00, 1, 0};
    // Both bitmaps need a bit for each port plus bit 0, so their size follows Ports: 31 ports take
    // 4 bytes each, 15 in all with the 7 before them.
    d.insert(d.end(), StatusPacketSize, 0x00);
    d.insert(d.end(), StatusPacketSize, 0xFF);
    d[0] = static_cast<std::uint8_t>(d.size());
    return d;
}

} // namespace vboard::usb::hub
