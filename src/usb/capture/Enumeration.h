// What a hub driver asks of a device just plugged in, as usbmon records it on
// the bus: GET_DESCRIPTOR(device) for 8 bytes at address 0, SET_ADDRESS, the
// device descriptor in full at the new address, the configuration (9 bytes,
// then all of it), the language list, the product, manufacturer and serial
// strings, and SET_CONFIGURATION. A capture that holds it tells Wireshark
// the device's ids and class, and a replay its descriptors.
#pragma once

#include "Usbmon.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace Capture {

using SetupPacket = std::array<std::uint8_t, 8>;

SetupPacket MakeSetup(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                      std::uint16_t index, std::uint16_t length);

// The device's answer to a request: the data of an IN request (cut to its
// length here), empty for an OUT one; nothing when it stalls.
using DeviceAnswer = std::function<std::optional<std::vector<std::uint8_t>>(const SetupPacket&)>;
// Takes each record: a submission, then the same event made its completion
// (a writer that numbers submissions keeps the id for the completion).
using RecordSink = std::function<void(Usbmon::Event&)>;

// One control request of the host to `device` on endpoint 0.
void RecordControl(std::uint16_t bus, std::uint8_t device, const SetupPacket& setup,
                   const DeviceAnswer& answer, const RecordSink& sink);

// The enumeration of a device plugged in, which gets `address`.
void RecordEnumeration(std::uint16_t bus, std::uint8_t address, const DeviceAnswer& answer,
                       const RecordSink& sink);

} // namespace Capture
