// The virtual bus as the kernel lays it out: the root hub usb99 at device 1,
// the boards on its ports (99-1, 99-2, ...) with device addresses handed out
// round 2 .. 127, and in sysfs each device's attributes, its interface node
// (99-1:1.0) with its ep_* folders, power/ and the driver links.
#include "Core.h"
#include "Endpoint.h"

#include "BoardProtocol.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace vboard::detail {

namespace {

// The same number goes into E: MAJOR, the dev attribute and the /sys/dev/char link name that
// plug() clears, so the three have to stay in step.
constexpr int UsbMajor = 189;
// The host controller the root hub belongs to, as dummy_hcd's is.
constexpr const char* Controller = "/sys/devices/platform/vboard_hcd.0";

// Two lower-case digits per byte with nothing between them, the form an H: line takes: {0x12,
// 0x01} gives "1201". The buffer holds the two digits and the terminating NUL.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    char buf[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
    }
    return s;
}

// An attribute line; the value ends in a newline, as the kernel's do.
std::string attr(const std::string& name, const std::string& value) {
    // The escaped \\n reaches umockdev as a backslash and an n, which it turns into the value's
    // own newline; the real \n ends the record line. A bare newline inside the value would cut the
    // record in two.
    return "A: " + name + "=" + value + "\\n\n";
}

// A sysfs link target from `path` (below /sys) up to /sys itself.
std::string toSys(const std::string& path) {
    std::string up;
    // One "../" for each slash after the leading one, so /sys/devices/platform/vboard_hcd.0 gives
    // "../../../", which leads from a link inside that folder to /sys. A trailing slash in the
    // path would add one step too many.
    for (std::size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1)) {
        up += "../";
    }
    return up;
}

std::string hex2(unsigned v) {
    return formatted("%02x", static_cast<int>(v));
}

std::string hex4(unsigned v) {
    return formatted("%04x", static_cast<int>(v));
}

// Values as an endpoint descriptor holds them: bit 7 of the address is the direction (set for IN),
// and the low two bits of the attributes are the transfer type.
struct Endpoint {
    std::uint8_t address;
    std::uint8_t attributes;
    std::uint16_t maxPacket;
    std::uint8_t interval;
};

// ep_XX folder of a device or an interface: what usb-devices prints.
std::string endpointAttrs(const Endpoint& e) {
    static const char* const types[] = {"Control", "Isoc", "Bulk", "Interrupt"};
    // The folder is part of each attribute's name, so the ep_XX files belong to the record of the
    // device or interface that has the endpoint and need no record of their own.
    const std::string dir = "ep_" + hex2(e.address) + "/";
    // The mask keeps the index within the four names of types.
    const int type = e.attributes & 0x03;
    // Full speed: interrupt intervals are in frames, the rest has none.
    const int ms = type == 3 ? e.interval : 0;
    // Endpoint number 0 is tested before the direction bit, since a control endpoint goes both
    // ways: 0x00 is "both", 0x81 "in", 0x01 "out".
    return attr(dir + "bLength", "07") + attr(dir + "bEndpointAddress", hex2(e.address)) +
           attr(dir + "bmAttributes", hex2(e.attributes)) +
           attr(dir + "bInterval", hex2(e.interval)) +
           attr(dir + "wMaxPacketSize", hex4(e.maxPacket)) + attr(dir + "type", types[type]) +
           attr(dir + "direction", (e.address & 0x7F) == 0   ? "both"
                                   : (e.address & 0x80) != 0 ? "in"
                                                             : "out") +
           attr(dir + "interval", std::to_string(ms) + "ms") +
           attr(dir + "power/runtime_status", "unsupported");
}

std::string powerAttrs(bool hub) {
    return attr("power/control", hub ? "auto" : "on") +
           attr("power/autosuspend_delay_ms", hub ? "0" : "2000") + attr("power/level", "on") +
           attr("power/persist", "1") + attr("power/runtime_status", "active") +
           attr("power/async", "enabled") + attr("power/wakeup", "disabled");
}

// addRootHub() and boardRecords() both fill this by position, so a field added or moved here must
// be added or moved in both lists.
struct DeviceSpec {
    std::string path; // below /sys
    std::string node;
    // (bus - 1) * 128 + (devnum - 1), the kernel's numbering of usbfs nodes.
    int minor;
    int devnum;
    std::string devpath;
    std::uint16_t vendor, product, bcdDevice;
    // Padded on the left to five characters, as in " 2.00".
    std::string version; // bcdUSB as sysfs shows it
    std::uint8_t deviceClass;
    std::uint8_t maxPacket0;
    std::uint8_t configAttributes;
    // In milliamps, while the configuration descriptor counts in units of 2 mA; boardRecords()
    // doubles that value.
    unsigned maxPowerMa;
    // Number of ports. Above zero it also selects the hub's set of power/ values in
    // deviceRecord().
    int maxchild;
    std::string removable;
    std::string manufacturer, productName, serial;
    // The device descriptor followed directly by the configuration descriptor, as the kernel's
    // descriptors file has them.
    std::vector<std::uint8_t> descriptors;
};

// Builds one umockdev record: P: is the path, E: a uevent property, A: a text attribute, L: a link
// and H: a binary attribute in hex. It ends without an empty line, so a caller that appends
// another record has to put one between them.
std::string deviceRecord(const DeviceSpec& d) {
    char ids[32];
    // PRODUCT has no leading zeros, unlike idVendor and idProduct below: 0x04D8 and 0x000C give
    // "4d8/c" here but "04d8" and "000c" there.
    std::snprintf(ids, sizeof ids, "%x/%x/%x", d.vendor, d.product, d.bcdDevice);
    const std::string bus3 = formatted("%03d", Core::Bus);
    const std::string dev3 = formatted("%03d", d.devnum);
    const std::string majmin = std::to_string(UsbMajor) + ":" + std::to_string(d.minor);
    // Drops the leading "/sys", as umockdev wants paths from /devices on; addRecords() puts it
    // back for the uevents.
    std::string r = "P: " + d.path.substr(4) + "\n";
    r += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
    r += "E: DEVNAME=" + d.node + "\n";
    r += "E: BUSNUM=" + bus3 + "\nE: DEVNUM=" + dev3 + "\n";
    r += "E: MAJOR=" + std::to_string(UsbMajor) + "\nE: MINOR=" + std::to_string(d.minor) + "\n";
    r += std::string("E: PRODUCT=") + ids + "\nE: TYPE=" + std::to_string(d.deviceClass) + "/0/0\n";
    // "dev" without a newline: umockdev reads it back verbatim when it removes the device.
    r += "A: dev=" + majmin + "\n";
    r += attr("busnum", std::to_string(Core::Bus)) + attr("devnum", std::to_string(d.devnum)) +
         attr("devpath", d.devpath) + attr("speed", std::to_string(usb::SpeedMbps)) +
         attr("rx_lanes", "1") + attr("tx_lanes", "1") + attr("version", d.version) +
         attr("idVendor", hex4(d.vendor)) + attr("idProduct", hex4(d.product)) +
         attr("bcdDevice", hex4(d.bcdDevice)) + attr("bDeviceClass", hex2(d.deviceClass)) +
         attr("bDeviceSubClass", "00") + attr("bDeviceProtocol", "00") +
         attr("bMaxPacketSize0", std::to_string(d.maxPacket0)) + attr("bNumConfigurations", "1") +
         attr("bConfigurationValue", "1") + attr("bNumInterfaces", " 1") +
         attr("bmAttributes", hex2(d.configAttributes)) +
         attr("bMaxPower", std::to_string(d.maxPowerMa) + "mA") + attr("configuration", "") +
         attr("maxchild", std::to_string(d.maxchild)) + attr("authorized", "1") +
         attr("avoid_reset_quirk", "0") + attr("quirks", "0x0") + attr("ltm_capable", "no") +
         attr("removable", d.removable) + attr("manufacturer", d.manufacturer) +
         attr("product", d.productName) + attr("serial", d.serial) + powerAttrs(d.maxchild > 0) +
         endpointAttrs({0x00, 0x00, d.maxPacket0, 0});
    r += "L: driver=" + toSys(d.path) + "bus/usb/drivers/usb\n";
    r += "H: descriptors=" + hex(d.descriptors) + "\n";
    return r;
}

// Filled by position, like DeviceSpec.
struct InterfaceSpec {
    std::string path; // below /sys
    std::uint16_t vendor, product, bcdDevice;
    std::uint8_t deviceClass;
    std::uint8_t interfaceClass;
    std::vector<Endpoint> endpoints;
    std::string driver; // empty: none bound
};

std::string interfaceRecord(const InterfaceSpec& i) {
    char modalias[96];
    // Upper-case digits of fixed width, the form in which modalias patterns are matched. The same
    // text serves as uevent property and as attribute.
    std::snprintf(modalias, sizeof modalias,
                  "usb:v%04Xp%04Xd%04Xdc%02Xdsc00dp00ic%02Xisc00ip00in00", i.vendor, i.product,
                  i.bcdDevice, i.deviceClass, i.interfaceClass);
    char ids[32];
    std::snprintf(ids, sizeof ids, "%x/%x/%x", i.vendor, i.product, i.bcdDevice);
    std::string r = "P: " + i.path.substr(4) + "\n";
    r += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
    // With no driver bound, both this property and the driver link below are left out, not written
    // empty.
    if (!i.driver.empty()) {
        r += "E: DRIVER=" + i.driver + "\n";
    }
    r += std::string("E: PRODUCT=") + ids + "\nE: TYPE=" + std::to_string(i.deviceClass) + "/0/0\n";
    r += "E: INTERFACE=" + std::to_string(i.interfaceClass) + "/0/0\n";
    r += std::string("E: MODALIAS=") + modalias + "\n";
    // The endpoint count comes from the list that also yields the ep_ folders, so the two cannot
    // disagree.
    r += attr("bInterfaceNumber", "00") + attr("bAlternateSetting", " 0") +
         attr("bNumEndpoints", hex2(static_cast<unsigned>(i.endpoints.size()))) +
         attr("bInterfaceClass", hex2(i.interfaceClass)) + attr("bInterfaceSubClass", "00") +
         attr("bInterfaceProtocol", "00") + attr("authorized", "1") +
         attr("supports_autosuspend", "1") + attr("modalias", modalias) +
         attr("power/async", "enabled") + attr("power/runtime_status", "active");
    for (const Endpoint& e : i.endpoints) {
        r += endpointAttrs(e);
    }
    if (!i.driver.empty()) {
        r += "L: driver=" + toSys(i.path) + "bus/usb/drivers/" + i.driver + "\n";
    }
    return r;
}

// The kernel's root hubs say which kernel they belong to, in bcdDevice and
// in their manufacturer string.
std::pair<std::uint16_t, std::string> kernelRelease() {
    // Zeroed, so that if uname() fails the release is an empty string and both numbers come out as
    // 0.
    utsname u{};
    ::uname(&u);
    char* end = nullptr;
    const unsigned long major = std::strtoul(u.release, &end, 10);
    const unsigned long minor = *end == '.' ? std::strtoul(end + 1, nullptr, 10) : 0;
    // One byte each for major and minor: release "6.8.0-generic" gives 0x0608, and the string is
    // returned whole.
    return {static_cast<std::uint16_t>(((major & 0xFF) << 8) | (minor & 0xFF)), u.release};
}

} // namespace

// Adds the records in one call, then announces them. If umockdev refuses them it throws before a
// single uevent is sent; `what` only names the device in the message.
void Core::addRecords(const std::string& records, const std::string& what) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, records.c_str(), &error)) {
        // Copied before g_clear_error() frees the text.
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("vboard: cannot add " + what + ": " + message);
    }
    // Each device's "add", in the records' order, once all of them are there.
    std::istringstream lines(records);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("P: ", 0) == 0) {
            // Only "P: " is cut off, so the slash stays: "P: /devices/x" is announced as
            // /sys/devices/x.
            uevents_->send("/sys" + line.substr(3), "add");
        }
    }
}

// Has to run before the first plug(), which builds a board's syspath from rootHub_. Address 1 is
// taken here by hand; takeAddress() starts at 2 and so never gives it out.
void Core::addRootHub() {
    auto a = std::make_shared<Attachment>();
    a->address = 1;
    a->node = formatted("/dev/bus/usb/%03d/%03d", Bus, 1);
    a->syspath = Controller + formatted("/usb%d", Bus);
    a->ifpath = a->syspath + formatted("/%d-0:1.0", Bus);
    // The first of the bus's 128 minors: for bus 99, 98 * 128 = 12544.
    const int minor = (Bus - 1) * 128;
    makeNode(*a, minor);
    byAddress_[1] = a;
    rootHub_ = a;

    const auto [bcd, release] = kernelRelease();
    hubBcd_ = bcd;
    hubManufacturer_ = "Linux " + release + " vboard_hcd";
    std::vector<std::uint8_t> descriptors = usb::hub::deviceDescriptor(bcd);
    std::vector<std::uint8_t> config = usb::hub::configDescriptor();
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    DeviceSpec d{a->syspath,
                 a->node,
                 minor,
                 1,
                 "0",
                 usb::hub::VendorId,
                 usb::hub::ProductId,
                 bcd,
                 " 1.10",
                 9,
                 usb::hub::Ep0PacketSize,
                 0xE0,
                 0,
                 usb::hub::Ports,
                 "unknown",
                 hubManufacturer_,
                 usb::hub::ProductName,
                 usb::hub::SerialName,
                 descriptors};
    InterfaceSpec i{
        a->ifpath,
        usb::hub::VendorId,
        usb::hub::ProductId,
        bcd,
        9,
        9,
        {{usb::hub::StatusEndpoint, 0x03, usb::hub::StatusPacketSize, usb::hub::StatusInterval}},
        "hub"};
    // lsusb -t names the controller's driver, the root hub's parent's.
    const std::string controller = Controller;
    std::string records = "P: " + controller.substr(4) +
                          "\nE: SUBSYSTEM=platform\nE: DRIVER=vboard_hcd\n"
                          "E: MODALIAS=platform:vboard_hcd\n" +
                          attr("modalias", "platform:vboard_hcd") +
                          "L: driver=" + toSys(controller) + "bus/platform/drivers/vboard_hcd\n\n";
    // Controller, hub, interface: parents come first, and the "add" uevents follow that order. The
    // free interfaceRecord() needs its full name, because inside Core the member of the same name
    // hides it.
    records += deviceRecord(d) + "\n" + vboard::detail::interfaceRecord(i);
    addRecords(records, a->syspath);
}

// The driver is the one at the time of the call: usbfs if a claim is held, else none. Later claims
// and releases change only the link, through linkInterfaceDriver().
std::string Core::interfaceRecord(const Attachment& a) const {
    InterfaceSpec i{a.ifpath,
                    Board::VendorId,
                    Board::ProductId,
                    usb::BcdDevice,
                    0,
                    Board::InterfaceClass,
                    {{Board::EndpointOut, 0x02, Board::MaxPacketSize, 0},
                     {Board::EndpointIn, 0x02, Board::MaxPacketSize, 0}},
                    a.claims.held() ? "usbfs" : ""};
    return vboard::detail::interfaceRecord(i);
}

// Needs an attachment that has a board; the root hub's has none.
std::string Core::boardRecords(const Attachment& a, int minor) const {
    const BoardState& b = *a.board;
    std::vector<std::uint8_t> descriptors = usb::deviceDescriptor();
    std::vector<std::uint8_t> config = usb::configDescriptor();
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    DeviceSpec d{a.syspath,
                 a.node,
                 minor,
                 a.address,
                 std::to_string(b.port),
                 Board::VendorId,
                 Board::ProductId,
                 usb::BcdDevice,
                 " 2.00",
                 0,
                 usb::Ep0PacketSize,
                 0x80,
                 usb::MaxPower2mA * 2u,
                 0,
                 "removable",
                 usb::ManufacturerName,
                 usb::ProductName,
                 b.serial,
                 descriptors};
    return deviceRecord(d) + "\n" + interfaceRecord(a);
}

// Device addresses go round 2 .. 127 as the kernel hands them out, so a
// replugged board gets a new one; an address is reused only long after its
// last unplug.
int Core::takeAddress() {
    for (int i = 0; i < 126; ++i) {
        // Tries the address after the last one first and the last one itself at the end. From 5 it
        // gives 2 + 130 % 126 = 6, and from 127 it wraps to 2 + 252 % 126 = 2. The added 126 keeps
        // the sum from going negative while lastAddress_ is below 2.
        int address = 2 + (lastAddress_ - 2 + 1 + i + 126) % 126;
        auto& slot = byAddress_[static_cast<std::size_t>(address)];
        // An unplugged attachment stays in its slot, marked gone, until its address comes round
        // again; only a live one blocks it.
        if (slot && !slot->gone) {
            continue;
        }
        slot.reset();
        lastAddress_ = address;
        return address;
    }
    throw std::runtime_error("vboard: all 126 device addresses of the virtual bus are in use");
}

// Does nothing without a testbed or when the board is already plugged in.
void Core::plug(BoardState& b) {
    if (testbed_ == nullptr || b.attachment) {
        return;
    }
    const int address = takeAddress();
    // For bus 99 and address 2 this is 98 * 128 + 1 = 12545.
    const int minor = (Bus - 1) * 128 + (address - 1);
    auto a = std::make_shared<Attachment>();
    // The board must already be owned by a shared_ptr. From here board and attachment hold each
    // other; unplug() breaks the cycle by resetting b.attachment.
    a->board = b.shared_from_this();
    a->address = address;
    a->node = formatted("/dev/bus/usb/%03d/%03d", Bus, address);
    a->syspath = rootHub_->syspath + formatted("/%d-", Bus) + std::to_string(b.port);
    // Repeats the last part of the path: .../usb99/99-1 becomes .../usb99/99-1/99-1:1.0.
    a->ifpath = a->syspath + "/" + a->syspath.substr(a->syspath.rfind('/') + 1) + ":1.0";
    // Node first, then the device record whose "add" uevent
    // tells libusb it may open the node.
    makeNode(*a, minor);
    byAddress_[static_cast<std::size_t>(address)] = a;
    b.attachment = a;
    b.firmware.powerUp();
    writeAccessMarkers(b);

    // Stale links of an earlier device on this address would make umockdev abort.
    ::unlink((root_ + formatted("/dev/.node/bus_usb_%03d_%03d", Bus, address)).c_str());
    ::unlink((root_ + "/sys/dev/char/" + std::to_string(UsbMajor) + ":" + std::to_string(minor))
                 .c_str());
    addRecords(boardRecords(*a, minor), a->syspath);
    recordPlug(*a);
    queue(b, Event{EventKind::Plugged, b.index, {}, false});
}

// Returns false if the board was not plugged in. The order matters: URBs are given back first,
// then the sessions are told, then sysfs is cleared, and the board is free for another plug() only
// after that.
bool Core::unplug(BoardState& b) {
    std::shared_ptr<Attachment> a = b.attachment;
    if (!a) {
        return false;
    }
    syncAccessFault(b);
    ::unlink(markerPath(*a, false).c_str());
    ::unlink(markerPath(*a, true).c_str());
    // Set before the URBs are given back, so a vanish() reached from there returns at once and
    // does not unplug a second time.
    a->gone = true;
    a->dying = false;
    // usbfs gives pending URBs back with -ESHUTDOWN and answers -ENODEV from then on.
    endpoint(*a).failPendingIn(-ESHUTDOWN);
    endpoint(*a).failPendingOut(-ESHUTDOWN);
    for (auto& [channel, s] : a->sessions) {
        // The queue is moved out first, so the loop walks its own copy even if completing a URB
        // changes s.delayed.
        std::deque<Urb> delayed = std::exchange(s.delayed, {});
        for (Urb& u : delayed) {
            complete(*a, s, std::move(u));
        }
    }
    tellGone(*a);
    if (a->nodeFd >= 0) {
        ::close(a->nodeFd);
        a->nodeFd = -1;
    }
    a->replies.clear();
    if (testbed_ != nullptr) {
        // The interface goes first, as with the kernel; the uevents before the
        // removals, since they are built from the sysfs entries.
        if (a->configured) {
            // After setConfigured(false) the interface has already been announced as removed and
            // taken out, so it is skipped here.
            uevents_->send(a->ifpath, "remove");
            umockdev_testbed_remove_device(testbed_, a->ifpath.c_str());
        }
        uevents_->send(a->syspath, "remove");
        umockdev_testbed_remove_device(testbed_, a->syspath.c_str());
    }
    b.attachment.reset();
    // Without power the LED goes dark. A lit one is reset now and reported ahead of the Unplugged
    // event; a dark one causes no Led event.
    if (b.firmware.led3()) {
        b.firmware.powerUp();
        queue(b, Event{EventKind::Led, b.index, {}, false});
    }
    queue(b, Event{EventKind::Unplugged, b.index, {}, false});
    return true;
}

void Core::vanish(Attachment& a) {
    // The attachment must still be the board's current one: an old one kept after a replug must
    // not pull out the new connection. The root hub has no board and is left alone.
    if (!a.gone && a.board && a.board->attachment.get() == &a) {
        unplug(*a.board);
    }
}

// SET_CONFIGURATION through usbfs: unconfigured, the kernel drops the
// interface and shows no configuration value.
void Core::setConfigured(Attachment& a, bool configured) {
    a.deviceConfigured = configured;
    // With no change, a device already gone or no testbed, only the flag is stored and sysfs is
    // left as it is.
    if (a.configured == configured || a.gone || testbed_ == nullptr) {
        a.configured = configured;
        return;
    }
    a.configured = configured;
    if (configured) {
        // A real newline here, not the escaped one of attr(), since the value is set directly and
        // not parsed from a record.
        umockdev_testbed_set_attribute(testbed_, a.syspath.c_str(), "bConfigurationValue",
                                       (std::to_string(Board::Configuration) + "\n").c_str());
        // The record is built afresh, so the interface returns with the driver its present claims
        // call for and gets its own "add" uevent.
        addRecords(interfaceRecord(a), a.ifpath);
    } else {
        // Sent while the sysfs entry still exists, as in unplug(), because the uevent is built
        // from it.
        uevents_->send(a.ifpath, "remove");
        umockdev_testbed_remove_device(testbed_, a.ifpath.c_str());
        umockdev_testbed_set_attribute(testbed_, a.syspath.c_str(), "bConfigurationValue", "");
    }
}

// While a usbfs client holds the interface, its driver is usbfs.
void Core::linkInterfaceDriver(Attachment& a, bool claimed) {
    // Unconfigured, there is no interface folder to hold a link; the root hub's interface keeps
    // its hub driver.
    if (a.gone || !a.configured || a.rootHub() || testbed_ == nullptr) {
        return;
    }
    // The old link goes in both cases: a claim puts a new one in its place, a release leaves the
    // interface with no driver.
    const std::string link = root_ + a.ifpath + "/driver";
    ::unlink(link.c_str());
    if (claimed) {
        umockdev_testbed_set_attribute_link(testbed_, a.ifpath.c_str(), "driver",
                                            (toSys(a.ifpath) + "bus/usb/drivers/usbfs").c_str());
    }
}

} // namespace vboard::detail
