// Control transfers on endpoint 0 as the devices answer them: the board's
// firmware the standard requests, the root hub what lsusb asks of a hub.
#include "Core.h"
#include "Endpoint.h"

#include "BoardProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vboard::detail {

// Answers one control URB in place. The setup packet at the head of its buffer is parsed and
// passed to the hub's or the board's handler, which returns true with any data in `reply`, or
// false for a stall, turned here into -EPIPE with no bytes. Requests that change state do so
// through the attachment's configured and halt flags, which Endpoint reads when bulk URBs are
// submitted. Completing the URB is left to the caller.
void Core::control(Attachment& a, Urb& urb) {
    const usb::Setup su =
        usb::parseSetup(std::span<const std::uint8_t, usb::SetupSize>(urb.data(), usb::SetupSize));
    std::vector<std::uint8_t> reply;
    const bool ok = a.rootHub() ? hubRequest(a, su, reply) : boardRequest(a, su, reply);
    if (!ok) {
        urb.status = -EPIPE;
        urb.actual = 0;
        return;
    }
    urb.status = 0;
    if ((su.requestType & 0x80) != 0) {
        // The shorter of what the device has and what the host asked for: an 18-byte reply to a
        // request for 8 copies 8. `actual` counts data bytes only, not the setup packet ahead of
        // them.
        const std::size_t n = std::min<std::size_t>(reply.size(), su.length);
        std::memcpy(urb.data() + usb::SetupSize, reply.data(), n);
        urb.actual = static_cast<int>(n);
    } else {
        urb.actual = su.length;
    }
}

namespace {
// The low five bits of the request type; a hub's ports are addressed as Other.
enum Recipient { Device = 0, Interface = 1, ToEndpoint = 2, Other = 3 };
enum Request {
    GetStatus = 0,
    ClearFeature = 1,
    SetFeature = 3,
    GetDescriptor = 6,
    GetConfiguration = 8,
    SetConfiguration = 9,
    GetInterface = 10,
    SetInterface = 11,
};
constexpr int TypeStandard = 0;
constexpr int TypeClass = 1;
} // namespace

// The board's firmware answers the standard requests only; false: it stalls.
bool Core::boardRequest(Attachment& a, const usb::Setup& su, std::vector<std::uint8_t>& reply) {
    // Direction is the top bit, kind the next two, recipient the low five: 0x80 is a standard read
    // from the device, 0x02 a standard write to an endpoint.
    const bool in = (su.requestType & 0x80) != 0;
    const int kind = (su.requestType >> 5) & 0x03;
    const int recipient = su.requestType & 0x1F;
    // Matches the full endpoint address, direction bit included, and gives null for one the board
    // lacks, so callers test before dereferencing. The pointer is to the attachment's own flag: a
    // write through it takes effect on the next bulk URB.
    auto halt = [&](unsigned ep) -> bool* {
        if (ep == Board::EndpointOut) {
            return &a.haltOut;
        }
        if (ep == Board::EndpointIn) {
            return &a.haltIn;
        }
        return nullptr;
    };
    const BoardState& b = *a.board;
    if (kind != TypeStandard) {
        return false;
    }
    // A replayed board describes itself as the recorded one did.
    if (su.request == GetDescriptor && in && recipient == Device) {
        // Looked up before the switch so that a recording wins; a descriptor it lacks falls
        // through to the built-in ones.
        if (auto recorded = b.firmware.recordedDescriptor(su.value, su.index)) {
            reply = *recorded;
            return true;
        }
    }
    switch (su.request) {
    case GetStatus:
        if (!in) {
            return false;
        }
        // The mask accepts endpoint 0 in either direction, 0x00 or 0x80; it has no halt flag and
        // always reads as not halted.
        if (recipient == Device || (recipient == Interface && su.index == Board::Interface) ||
            (recipient == ToEndpoint && (su.index & 0x7F) == 0)) {
            reply = {0, 0};
            return true;
        }
        if (recipient == ToEndpoint && halt(su.index) != nullptr) {
            // Halt is bit 0 of a two-byte little-endian status, so a halted endpoint answers 1, 0.
            reply = {static_cast<std::uint8_t>(*halt(su.index) ? 1 : 0), 0};
            return true;
        }
        return false;
    case ClearFeature:
    case SetFeature:
        if (!in && recipient == ToEndpoint && su.value == 0 /* ENDPOINT_HALT */) {
            // Accepted without effect, as endpoint 0 keeps no halt state.
            if ((su.index & 0x7F) == 0) {
                return true;
            }
            if (bool* h = halt(su.index)) {
                *h = su.request == SetFeature;
                return true;
            }
        }
        return false;
    case GetDescriptor:
        if (!in || recipient != Device) {
            return false;
        }
        reply = usb::getDescriptor(su, usb::deviceDescriptor(), usb::configDescriptor(),
                                   {usb::ManufacturerName, usb::ProductName, b.serial});
        // A full-speed-only device stalls the device qualifier, as USB 2.0 asks.
        return !reply.empty();
    case GetConfiguration:
        if (in && recipient == Device) {
            reply = {static_cast<std::uint8_t>(a.deviceConfigured ? Board::Configuration : 0)};
            return true;
        }
        return false;
    case SetConfiguration:
        // 0 leaves it in the address state, as USB 2.0 has it; either way its
        // endpoints start afresh, the reply buffers empty.
        if (!in && recipient == Device && (su.value == Board::Configuration || su.value == 0)) {
            // The flags change before the replies are dropped, because dropReplies() ends by
            // servicing the endpoint: waiting writes may reach the firmware at once, and with IN
            // still marked halted their replies would be lost.
            a.deviceConfigured = su.value != 0;
            a.haltOut = a.haltIn = false;
            endpoint(a).dropReplies();
            return true;
        }
        return false;
    case GetInterface:
        if (in && recipient == Interface && su.index == Board::Interface && a.deviceConfigured) {
            reply = {0};
            return true;
        }
        return false;
    case SetInterface:
        // Alternate setting 0 is the only one accepted, and only while configured.
        if (!in && recipient == Interface && su.index == Board::Interface && su.value == 0 &&
            a.deviceConfigured) {
            a.haltOut = a.haltIn = false;
            return true;
        }
        return false;
    default:
        return false;
    }
}

// The root hub as the kernel's answers lsusb: its descriptors, its hub
// descriptor, and each port's status (connected where a board is plugged).
bool Core::hubRequest(Attachment&, const usb::Setup& su, std::vector<std::uint8_t>& reply) {
    const bool in = (su.requestType & 0x80) != 0;
    const int kind = (su.requestType >> 5) & 0x03;
    const int recipient = su.requestType & 0x1F;
    if (kind == TypeStandard) {
        switch (su.request) {
        case GetStatus:
            if (in && recipient == Device) {
                reply = {1, 0}; // self-powered
                return true;
            }
            if (in && (recipient == Interface || recipient == ToEndpoint)) {
                reply = {0, 0};
                return true;
            }
            return false;
        case GetDescriptor:
            if (!in || recipient != Device) {
                return false;
            }
            // The kernel's root hubs number their strings serial 1, product 2, manufacturer 3.
            reply = usb::getDescriptor(
                su, usb::hub::deviceDescriptor(hubBcd_), usb::hub::configDescriptor(),
                {usb::hub::SerialName, usb::hub::ProductName, hubManufacturer_});
            return !reply.empty();
        case GetConfiguration:
            if (in && recipient == Device) {
                reply = {1};
                return true;
            }
            return false;
        default:
            return false;
        }
    }
    // Class requests that write, such as setting a port feature, stall: the hub can only be read.
    if (kind != TypeClass || !in) {
        return false;
    }
    // The descriptor type is the high byte of the value; 0x29 is the hub descriptor.
    if (su.request == GetDescriptor && recipient == Device && (su.value >> 8) == 0x29) {
        reply = usb::hub::hubDescriptor();
        return true;
    }
    if (su.request == GetStatus && recipient == Device) {
        reply = {0, 0, 0, 0};
        return true;
    }
    // Ports count from 1, so index 0 stalls like one past the last port.
    if (su.request == GetStatus && recipient == Other && su.index >= 1 &&
        su.index <= usb::hub::Ports) {
        bool connected = false;
        // Slots may be empty and an attachment may have no board; one marked gone no longer
        // counts, so its port reads as disconnected.
        for (const auto& other : byAddress_) {
            if (other && !other->gone && other->board && other->board->port == su.index) {
                connected = true;
            }
        }
        // PORT_POWER, and CONNECTION and ENABLE with a board: a full-speed one.
        const std::uint16_t status = 0x0100 | (connected ? 0x0003 : 0);
        // Status goes out low byte first, then two zero bytes of change bits: a port with a board,
        // 0x0103, is sent as 03 01 00 00.
        reply = {static_cast<std::uint8_t>(status & 0xFF), static_cast<std::uint8_t>(status >> 8),
                 0, 0};
        return true;
    }
    return false;
}

} // namespace vboard::detail
