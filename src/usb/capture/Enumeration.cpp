/*
 * Produces the capture records of a USB device's enumeration, with a callback playing the device
 * instead of a real bus. RecordEnumeration sets the order of the requests, in which descriptors
 * read early decide what is asked later. Ask performs one descriptor read, and RecordControl turns
 * a request into a submission and a completion for the sink.
 */
#include "Enumeration.h"

#include <algorithm>

namespace Capture {

namespace {

constexpr std::uint8_t DeviceToHost = 0x80;
constexpr std::uint8_t HostToDevice = 0x00;
constexpr std::uint8_t SetAddress = 5;
constexpr std::uint8_t GetDescriptor = 6;
constexpr std::uint8_t SetConfiguration = 9;
// Descriptor types sit in the high byte of the setup's value; the low byte is left for the
// descriptor's index.
constexpr std::uint16_t Device = 0x0100;
constexpr std::uint16_t Configuration = 0x0200;
constexpr std::uint16_t String = 0x0300;
constexpr std::uint16_t StringLength = 255; // as Linux asks for every string
constexpr std::uint16_t FirstRead = 8;      // a packet of the smallest endpoint 0
constexpr std::uint16_t DeviceLength = 18;
constexpr std::uint16_t ConfigurationHeader = 9;

// Returns what the device sent, cut to `length`, or nothing when it refused. The bytes are copied
// out inside the callback because RecordControl keeps the reply to itself.
std::vector<std::uint8_t> Ask(std::uint16_t bus, std::uint8_t device, std::uint16_t value,
                              std::uint16_t index, std::uint16_t length, const DeviceAnswer& answer,
                              const RecordSink& sink) {
    std::vector<std::uint8_t> got;
    RecordControl(
        bus, device, MakeSetup(DeviceToHost, GetDescriptor, value, index, length),
        [&](const SetupPacket& setup) {
            auto a = answer(setup);
            if (a) {
                a->resize(std::min<std::size_t>(a->size(), length));
                got = *a;
            }
            return a;
        },
        sink);
    return got;
}

} // namespace

// USB sends 16-bit fields low byte first: reading the 18-byte device descriptor gives 80 06 00 01
// 00 00 12 00.
SetupPacket MakeSetup(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                      std::uint16_t index, std::uint16_t length) {
    return {requestType,
            request,
            static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8)};
}

void RecordControl(std::uint16_t bus, std::uint8_t device, const SetupPacket& setup,
                   const DeviceAnswer& answer, const RecordSink& sink) {
    const bool in = (setup[0] & DeviceToHost) != 0;
    const std::uint16_t length = static_cast<std::uint16_t>(setup[6] | setup[7] << 8);
    Usbmon::Event e;
    e.transfer = Usbmon::TransferControl;
    e.endpoint = in ? 0x80 : 0x00;
    e.device = device;
    e.bus = bus;
    e.hasSetup = true;
    std::copy(setup.begin(), setup.end(), e.setup);
    e.length = length;
    sink(e);
    // The submission has gone to the sink by now, so the records keep bus order. An empty optional
    // means a stall, recorded with the Pipe status and length 0.
    std::optional<std::vector<std::uint8_t>> reply = answer(setup);
    e.type = Usbmon::Completion;
    e.hasSetup = false;
    e.status = reply ? 0 : Usbmon::Pipe;
    if (reply && in) {
        reply->resize(std::min<std::size_t>(reply->size(), length));
        e.length = static_cast<std::uint32_t>(reply->size());
        // The event views the reply, so the sink has to use the data before it returns.
        e.data = *reply;
    } else {
        // An accepted OUT request reports the setup's full length as moved, without data.
        e.length = reply ? length : 0;
        e.data = {};
    }
    sink(e);
}

void RecordEnumeration(std::uint16_t bus, std::uint8_t address, const DeviceAnswer& answer,
                       const RecordSink& sink) {
    // Asked at address 0, where a device answers until it is given its own. The reply goes into
    // the record and is otherwise dropped.
    Ask(bus, 0, Device, 0, FirstRead, answer, sink);
    // The address is the host's to give; the device takes it.
    RecordControl(
        bus, 0, MakeSetup(HostToDevice, SetAddress, address, 0, 0),
        [](const SetupPacket&) { return std::vector<std::uint8_t>(); }, sink);
    const std::vector<std::uint8_t> device =
        Ask(bus, address, Device, 0, DeviceLength, answer, sink);
    const std::vector<std::uint8_t> header =
        Ask(bus, address, Configuration, 0, ConfigurationHeader, answer, sink);
    std::vector<std::uint8_t> configuration;
    // Bytes 2 and 3 hold the total length of the configuration with its interfaces and endpoints:
    // 20 00 makes the second read ask for 32 bytes.
    if (header.size() >= 4) {
        configuration = Ask(bus, address, Configuration, 0,
                            static_cast<std::uint16_t>(header[2] | header[3] << 8), answer, sink);
    }
    // The string indexes are at offsets 14 to 16, so a short device descriptor skips the strings.
    if (device.size() >= DeviceLength) {
        const std::vector<std::uint8_t> languages =
            Ask(bus, address, String, 0, StringLength, answer, sink);
        if (languages.size() >= 4) {
            // The first language the device lists, after the two header bytes: 09 04 gives 0x0409.
            const auto language = static_cast<std::uint16_t>(languages[2] | languages[3] << 8);
            // iProduct, iManufacturer, iSerialNumber: the order Linux reads them in.
            for (const std::size_t at : {15u, 14u, 16u}) {
                // Index 0 means the device has no such string. Index 2 is asked for as 0x0302.
                if (device[at] != 0) {
                    Ask(bus, address, static_cast<std::uint16_t>(String | device[at]), language,
                        StringLength, answer, sink);
                }
            }
        }
    }
    // Byte 5 is the value that selects this configuration. Without it the enumeration ends
    // unconfigured.
    if (configuration.size() >= 6) {
        RecordControl(bus, address,
                      MakeSetup(HostToDevice, SetConfiguration, configuration[5], 0, 0), answer,
                      sink);
    }
}

} // namespace Capture
