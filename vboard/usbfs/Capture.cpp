// What the bus carries, recorded as usbmon would on it: each URB of each
// client as it is submitted and as it completes (when the bus gives it
// back, as usbmon sees it), control requests with their setup packets, the hub
// driver's enumeration of each board plugged in (and of those already
// plugged when the capture starts), and after a reset the device descriptor
// that the hub driver reads again.
#include "Core.h"
#include "Enumeration.h"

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

// Where the launcher tells a capture lost on the way.
void sayLost(const std::string& line) {
    std::fprintf(stderr, "vboard: %s\n", line.c_str());
}

} // namespace

bool Core::startCapture(const std::string& path, std::string* error) {
    capture_ = Capture::CreateWriter(path, error, sayLost);
    recordPlugged();
    return capture_ != nullptr;
}

void Core::startCapture(std::FILE* file, const std::string& name) {
    capture_ = Capture::CreateWriter(file, name, sayLost);
    recordPlugged();
}

// The boards already on the bus, as if plugged in as the capture started:
// without their enumeration nothing in the file says what they are.
void Core::recordPlugged() {
    for (const std::shared_ptr<Attachment>& a : byAddress_) {
        if (a && !a->gone) {
            recordPlug(*a);
        }
    }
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

Capture::RecordSink Core::kernelRecords() {
    return [this](Usbmon::Event& e) {
        if (e.type == Usbmon::Submission) {
            // The kernel's own URB: an id no client pointer has.
            e.id = ~std::uint64_t{0} - resetIds_++;
        }
        e.time = Usbmon::Now();
        capture_->Write(e.time, Usbmon::Encode(e));
    };
}

Capture::DeviceAnswer Core::descriptorsOf(Attachment& a) {
    return [this, &a](const Capture::SetupPacket& setup) {
        const usb::Setup su = usb::parseSetup(setup);
        std::vector<std::uint8_t> reply;
        // Only the descriptors are asked of the board: the rest of the hub
        // driver's requests set what plugging in already set.
        if (su.request == GetDescriptor && !boardRequest(a, su, reply)) {
            return std::optional<std::vector<std::uint8_t>>();
        }
        return std::optional(reply);
    };
}

void Core::recordReset(Attachment& a) {
    if (!capture_ || a.rootHub()) {
        return;
    }
    Capture::RecordControl(
        Bus, static_cast<std::uint8_t>(a.address),
        Capture::MakeSetup(0x80, GetDescriptor, DeviceDescriptor, 0, DeviceDescriptorLength),
        descriptorsOf(a), kernelRecords());
}

void Core::recordPlug(Attachment& a) {
    if (!capture_ || a.rootHub()) {
        return;
    }
    Capture::RecordEnumeration(Bus, static_cast<std::uint8_t>(a.address), descriptorsOf(a),
                               kernelRecords());
}

} // namespace vboard::detail
