// What the bus carries, recorded as usbmon would on it: each URB of each
// client as it is submitted and as it completes (at its reap, when usbfs
// hands it back), control requests with their setup packets, and after a
// reset the device descriptor that the hub driver reads again.
#include "Core.h"

#include <algorithm>
#include <cstdio>

namespace vboard::detail {

namespace {

constexpr std::uint8_t GetDescriptor = 6;
constexpr std::uint16_t DeviceDescriptor = 0x0100;
constexpr std::uint16_t DeviceDescriptorLength = 18;

Usbmon::Event EventOf(const Attachment& a, const Urb& urb, char type) {
    Usbmon::Event e;
    e.id = urb.address;
    e.type = type;
    e.transfer = urb.type; // usbfs numbers the types as usbmon does
    e.endpoint = urb.endpoint;
    e.device = static_cast<std::uint8_t>(a.address);
    e.bus = Core::Bus;
    e.time = Usbmon::Now();
    return e;
}

} // namespace

bool Core::startCapture(const std::string& path, std::string* error) {
    capture_ = Capture::CreateWriter(path, error, [](const std::string& line) {
        std::fprintf(stderr, "vboard: %s\n", line.c_str());
    });
    return capture_ != nullptr;
}

void Core::recordSubmitted(const Attachment& a, const Urb& urb) {
    if (!capture_) {
        return;
    }
    Usbmon::Event e = EventOf(a, urb, Usbmon::Submission);
    const std::uint8_t* data = urb.data();
    const auto length = static_cast<std::size_t>(std::max(urb.length, 0));
    if (urb.type == Usbmon::TransferControl) {
        // The setup packet apart, as the kernel holds it, and the direction
        // from its request type.
        const usb::Setup su =
            usb::parseSetup(std::span<const std::uint8_t, usb::SetupSize>(data, usb::SetupSize));
        e.hasSetup = true;
        std::copy_n(data, usb::SetupSize, e.setup);
        const bool in = (su.requestType & 0x80) != 0;
        e.endpoint = static_cast<std::uint8_t>(urb.endpoint | (in ? 0x80 : 0));
        e.length = su.length;
        if (!in) {
            e.data = {data + usb::SetupSize, su.length};
        }
    } else {
        e.length = static_cast<std::uint32_t>(length);
        if ((urb.endpoint & 0x80) == 0 && data != nullptr) {
            e.data = {data, length};
        }
    }
    capture_->Write(e.time, Usbmon::Encode(e));
}

void Core::recordCompleted(const Attachment& a, const Urb& urb) {
    if (!capture_) {
        return;
    }
    Usbmon::Event e = EventOf(a, urb, Usbmon::Completion);
    e.status = urb.status;
    e.length = static_cast<std::uint32_t>(std::max(urb.actual, 0));
    const std::uint8_t* data = urb.data();
    if (urb.type == Usbmon::TransferControl) {
        const usb::Setup su =
            usb::parseSetup(std::span<const std::uint8_t, usb::SetupSize>(data, usb::SetupSize));
        if ((su.requestType & 0x80) != 0) {
            e.endpoint |= 0x80;
            e.data = {data + usb::SetupSize, std::min<std::size_t>(e.length, su.length)};
        }
    } else if ((urb.endpoint & 0x80) != 0 && data != nullptr) {
        e.data = {data, std::min<std::size_t>(e.length, static_cast<std::size_t>(urb.length))};
    }
    capture_->Write(e.time, Usbmon::Encode(e));
}

void Core::recordReset(Attachment& a) {
    if (!capture_ || a.rootHub()) {
        return;
    }
    const usb::Setup su{0x80, GetDescriptor, DeviceDescriptor, 0, DeviceDescriptorLength};
    std::vector<std::uint8_t> reply;
    boardRequest(a, su, reply);
    Usbmon::Event e;
    // The kernel's own URB: an id no client pointer has.
    e.id = ~std::uint64_t{0} - resetIds_++;
    e.transfer = Usbmon::TransferControl;
    e.endpoint = 0x80;
    e.device = static_cast<std::uint8_t>(a.address);
    e.bus = Bus;
    e.hasSetup = true;
    const std::uint8_t setup[usb::SetupSize] = {
        su.requestType, su.request, 0x00, 0x01, 0x00, 0x00, DeviceDescriptorLength, 0x00};
    std::copy_n(setup, usb::SetupSize, e.setup);
    e.length = DeviceDescriptorLength;
    e.time = Usbmon::Now();
    capture_->Write(e.time, Usbmon::Encode(e));
    e.type = Usbmon::Completion;
    e.hasSetup = false;
    e.status = 0;
    e.length =
        static_cast<std::uint32_t>(std::min<std::size_t>(reply.size(), DeviceDescriptorLength));
    e.data = {reply.data(), e.length};
    e.time = Usbmon::Now();
    capture_->Write(e.time, Usbmon::Encode(e));
}

} // namespace vboard::detail
