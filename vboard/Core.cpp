/*
 * Emulates a USB test board by serving its usbfs node through a umockdev testbed. plug() creates a
 * FIFO as the node, connects a handler to it and adds a device record; client calls then arrive as
 * GLib signals and end in Core::ioctl() or Core::read(). submit() runs control and OUT transfers
 * at once, while an IN URB waits in its session's pending queue until fillIn() gives it firmware
 * packets; finished URBs move to the completed queue, from which reap() answers the client. The
 * FIFO is kept empty while a session has completed URBs and full otherwise, so that polling for
 * writability works as on a usbfs node. Attachments, sessions and claims are changed under a
 * Core::Guard, which delivers observer events and drops queued object references only after it has
 * unlocked.
 */
#include "Core.h"

#include "BoardProtocol.h"
#include "UsbDescriptors.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace vboard::detail {

namespace {

// The answer to USBDEVFS_GET_CAPABILITIES. Flags here are promises to the client: ZERO_PACKET is
// kept by bulkOut(), and REAP_AFTER_DISCONNECT by ioctl(), which lets reaps through on a gone
// attachment.
constexpr std::uint32_t Capabilities =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
    USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
    USBDEVFS_CAP_DROP_PRIVILEGES;
constexpr long SpeedFull = 2; // enum usb_device_speed
constexpr int UsbMajor = 189;
// Together with ClaimRetryMs this bounds the wait for a busy interface: 20 timers of 5 ms, so
// about 100 ms before the client gets EBUSY.
constexpr int ClaimRetries = 20;
constexpr guint ClaimRetryMs = 5;
constexpr guint WatchMs = 10; // how soon a closed descriptor's claim goes, well inside the retries
// Both the capacity asked for the pipe and the chunk used to fill or drain it, so one write fills
// an empty pipe of that size. The loops run until the call fails, so a larger pipe works too.
constexpr int FifoSize = 4096;
// Both strings are served twice, as string descriptors by control() and as sysfs attributes by
// plug(), and the two views have to agree.
constexpr const char* Manufacturer = "Microchip Technology Inc.";
constexpr const char* Product = "PIC USB test board (virtual)";

using AttachmentRef = std::shared_ptr<Attachment>;

// An owned reference to resolved client memory.
class DataRef {
public:
    // Takes over the caller's reference instead of adding one, which fits umockdev calls that
    // return a new reference.
    explicit DataRef(UMockdevIoctlData* p = nullptr) : p_(p) {}
    DataRef(const DataRef&) = delete;
    DataRef& operator=(const DataRef&) = delete;
    ~DataRef() {
        if (p_ != nullptr) {
            g_object_unref(p_);
        }
    }
    explicit operator bool() const { return p_ != nullptr; }
    UMockdevIoctlData* operator->() const { return p_; }
    UMockdevIoctlData* get() const { return p_; }
    // Passes the reference to the caller; the pointer left here is null, so the destructor drops
    // nothing.
    UMockdevIoctlData* release() { return std::exchange(p_, nullptr); }

private:
    UMockdevIoctlData* p_;
};

// The GError argument is null, so a failed resolve shows only as an empty DataRef. Callers test
// for that and answer EFAULT.
DataRef resolve(UMockdevIoctlData* parent, std::size_t offset, std::size_t length) {
    return DataRef(umockdev_ioctl_data_resolve(parent, offset, length, nullptr));
}

// Copies a struct out of client memory. On failure value stays untouched, and T must be trivially
// copyable because memcpy fills it.
template <typename T> bool readArg(UMockdevIoctlData* arg, T& value) {
    DataRef d = resolve(arg, 0, sizeof(T));
    if (!d) {
        return false;
    }
    std::memcpy(&value, d->data, sizeof(T));
    return true;
}

// Ends the client's call: result is its return value and error the errno to set, 0 on success.
// Each request must be ended once, either at once or later from a retry or a parked reap.
void done(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

// Results are cut at 63 characters. A format with a single number still gets both arguments, and
// the spare one is ignored: "%03d" with 7 and 0 gives "007".
std::string format(const char* fmt, int a, int b) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// Two lower-case digits for each byte with no separator, as the record's "H:" line takes them:
// bytes 0x12 and 0x01 give "1201".
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    char buf[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
    }
    return s;
}

// Existing content is kept, since O_TRUNC is not set. A failure to create the file is ignored.
void touch(const std::string& path) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
    }
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Destroy notifier of a signal connection. Each connection owns its own heap AttachmentRef, so the
// handler keeps the attachment alive until the handler itself goes.
void dropRef(gpointer data, GClosure*) {
    delete static_cast<AttachmentRef*>(data);
}

// The local copy of the reference is declared before the guard and so outlives it: the lock is
// released before this reference can be the last to go. FALSE leaves the answer to umockdev.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    AttachmentRef a = *static_cast<AttachmentRef*>(data);
    Core& core = Core::get();
    Core::Guard guard(core);
    core.noteWorker();
    return core.ioctl(*a, client) ? TRUE : FALSE;
}

gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    AttachmentRef a = *static_cast<AttachmentRef*>(data);
    Core& core = Core::get();
    Core::Guard guard(core);
    return core.read(*a, client) ? TRUE : FALSE;
}

gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    // usbfs has no write(); the kernel answers EINVAL.
    done(client, -1, EINVAL);
    return TRUE;
}

// noteWorker() has to come first, because connected() sets up its watch only when the worker's
// context is known.
void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    AttachmentRef a = *static_cast<AttachmentRef*>(data);
    Core& core = Core::get();
    Core::Guard guard(core);
    core.noteWorker();
    core.connected(*a, client);
}

// A client whose descriptor is closed, found by polling: see Core::connected.
struct Watch {
    AttachmentRef attachment;
    UMockdevIoctlClient* client;
};

// Runs every WatchMs and reads the connected flag before taking the lock, so an idle tick does not
// hold up the bus. Returning G_SOURCE_REMOVE destroys the source, and with it the Watch.
gboolean onWatch(gpointer data) {
    auto* w = static_cast<Watch*>(data);
    if (umockdev_ioctl_client_get_connected(w->client)) {
        return G_SOURCE_CONTINUE;
    }
    Core& core = Core::get();
    Core::Guard guard(core);
    core.vanished(*w->attachment, w->client);
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, whether its callback ended it or its context went
// away, so the callback itself must not free the Watch.
void dropWatch(gpointer data) {
    auto* w = static_cast<Watch*>(data);
    g_object_unref(w->client);
    delete w;
}

// A request put off because another client holds the interface. The reference on client keeps its
// address from being reused, so looking it up in sessions cannot hit a different client.
struct Retry {
    AttachmentRef attachment;
    UMockdevIoctlClient* client;
};

// Runs the whole request again from the start, argument reading included. This works only because
// the request changes no bus state before claimOrRetry() has said yes.
gboolean onRetry(gpointer data) {
    auto* r = static_cast<Retry*>(data);
    Core& core = Core::get();
    Core::Guard guard(core);
    // A client that went away meanwhile is past answering.
    if (r->attachment->sessions.count(r->client) != 0) {
        core.ioctl(*r->attachment, r->client);
    }
    return G_SOURCE_REMOVE;
}

void dropRetry(gpointer data) {
    auto* r = static_cast<Retry*>(data);
    g_object_unref(r->client);
    delete r;
}

// The idle callback set up by postService(). It runs in the worker's context once the lock is
// free, and runs once.
gboolean onService(gpointer data) {
    AttachmentRef a = *static_cast<AttachmentRef*>(data);
    Core& core = Core::get();
    Core::Guard guard(core);
    core.serviceParked(*a);
    return G_SOURCE_REMOVE;
}

void dropService(gpointer data) {
    delete static_cast<AttachmentRef*>(data);
}

// Set by Core::get() and read by shutdown(), which as an atexit handler receives no argument.
Core* instance = nullptr;

} // namespace

// Moves ownership of the two umockdev references; the source keeps null pointers and so releases
// nothing later. The self-assignment test keeps an object from dropping its own references.
Urb& Urb::operator=(Urb&& o) noexcept {
    if (this != &o) {
        this->~Urb();
        urb = std::exchange(o.urb, nullptr);
        buffer = std::exchange(o.buffer, nullptr);
        address = o.address;
        type = o.type;
        endpoint = o.endpoint;
        flags = o.flags;
        length = o.length;
        actual = o.actual;
        status = o.status;
        seq = o.seq;
    }
    return *this;
}

Urb::~Urb() {
    if (buffer != nullptr) {
        g_object_unref(buffer);
        // Nulled because operator= runs this body on an object that goes on being used.
        buffer = nullptr;
    }
    if (urb != nullptr) {
        g_object_unref(urb);
        urb = nullptr;
    }
}

// closeFifo() leaves -1 behind, so a descriptor closed there is not closed a second time here.
Attachment::~Attachment() {
    if (fifo >= 0) {
        ::close(fifo);
    }
}

// Builds the Core on the first call. If the preload check throws, the static stays uninitialised
// and the next call tries again. The object is not deleted at exit; shutdown() only takes its
// testbed away.
Core& Core::get() {
    static Core* core = [] {
        if (!preloaded()) {
            throw std::logic_error("vboard: this process does not run under the preload libraries; "
                                   "call vboard::ensurePreloaded() first in main()");
        }
        instance = new Core();
        std::atexit(&Core::shutdown);
        return instance;
    }();
    return *core;
}

Core::Core() {
    testbed_ = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);
    // touch() creates no directories, so the one for access markers has to exist before the first
    // board is plugged in.
    g_mkdir_with_parents((root_ + "/vboard/no-access").c_str(), 0755);
}

// Unplugs the boards that are still attached while the testbed exists, then sets testbed_ to null.
// plug(), unplug() and detach() test for that null before they use the testbed.
void Core::shutdown() {
    Core& core = *instance;
    Guard guard(core);
    for (auto& a : core.byAddress_) {
        if (a && !a->gone && a->board) {
            core.unplug(*a->board);
        }
    }
    // Removes the testbed directory and stops the worker thread.
    g_object_unref(core.testbed_);
    core.testbed_ = nullptr;
}

// Takes both queues out under the lock and works through them after unlocking, so an observer can
// call back into the Core without finding the lock held by its own thread. Events run in the order
// they were queued, in the thread that held the guard; the board's state may have moved on by
// then.
Core::Guard::~Guard() {
    auto events = std::move(core_.events_);
    core_.events_.clear();
    auto garbage = std::move(core_.garbage_);
    core_.garbage_.clear();
    lock_.unlock();
    for (gpointer object : garbage) {
        g_object_unref(object);
    }
    for (auto& [observer, event] : events) {
        try {
            (*observer)(event);
        } catch (...) {
            // An observer's failure must not take the bus down with it.
        }
    }
}

// Must be called from a umockdev callback, since it records the calling thread's default context.
// The first call wins. Until then worker_ is null, and connected(), claimOrRetry() and
// postService() create no sources.
void Core::noteWorker() {
    if (worker_ == nullptr) {
        worker_ = g_main_context_ref(g_main_context_get_thread_default());
    }
}

// Takes a reference to the current observer now, so one replaced before the guard ends still
// receives this event. Without an observer the event is dropped.
void Core::queue(const BoardState& board, Event event) {
    ObserverRef observer = board.observer ? *board.observer : nullptr;
    if (observer && *observer) {
        event.board = board.index;
        events_.emplace_back(std::move(observer), std::move(event));
    }
}

// Gives the board the lowest free port, counted from 1. With ports 1 and 3 in use it gets port 2
// and serial VB0002; with 1 to 3 all in use the list grows and it gets port 4.
std::shared_ptr<BoardState> Core::newBoard(int index, FirmwareVersion version,
                                           std::shared_ptr<ObserverRef> observer) {
    auto free = std::find(portsInUse_.begin(), portsInUse_.end(), false);
    // Worked out before push_back(), which may invalidate the iterator.
    int port = static_cast<int>(free - portsInUse_.begin()) + 1;
    if (free == portsInUse_.end()) {
        portsInUse_.push_back(true);
    } else {
        *free = true;
    }
    auto b = std::make_shared<BoardState>();
    b->index = index;
    b->port = port;
    char serial[16];
    std::snprintf(serial, sizeof serial, "VB%04d", port);
    b->serial = serial;
    b->firmware.setVersion(version);
    b->observer = std::move(observer);
    return b;
}

// Unplugs first, because the sysfs path is built from the port: the old device must be gone before
// another board may take that port.
void Core::releaseBoard(BoardState& board) {
    unplug(board);
    portsInUse_[static_cast<std::size_t>(board.port - 1)] = false;
}

// Device addresses go round 2 .. 127 as the kernel hands them out, so a
// replugged board gets a new one. An address is reused only long after its
// last unplug; its old handler is detached then, not at the unplug, so that a
// client that opened the node just before the unplug still finds it answering.
int Core::takeAddress() {
    for (int i = 0; i < 126; ++i) {
        // Works on address minus 2, so that % 126 wraps 127 round to 2. After 5 the first try is
        // (3 + 1 + 126) % 126 = 4, address 6; after 127 it is (125 + 1 + 126) % 126 = 0, address
        // 2. The added 126 keeps the left side from going negative for a small start value. The
        // last address handed out is tried last.
        int address = 2 + (lastAddress_ - 2 + 1 + i + 126) % 126;
        auto& slot = byAddress_[static_cast<std::size_t>(address)];
        if (slot && !slot->gone) {
            continue;
        }
        // A slot that is gone still holds its handler, which must be detached before a new one is
        // attached to the same node path.
        if (slot) {
            detach(*slot);
            slot.reset();
        }
        lastAddress_ = address;
        return address;
    }
    throw std::runtime_error("vboard: all 126 device addresses of the virtual bus are in use");
}

// The handler's closures hold AttachmentRefs while the attachment holds the handler; giving up the
// handler here is what breaks that cycle. A second call finds a null handler and does nothing.
void Core::detach(Attachment& a) {
    if (a.handler == nullptr) {
        return;
    }
    if (testbed_ != nullptr) {
        umockdev_testbed_detach_ioctl(testbed_, a.node.c_str(), nullptr);
    }
    unrefLater(a.handler);
    a.handler = nullptr;
}

// Does nothing for a board already plugged in or after shutdown(). Each plug makes a new
// Attachment, so sessions, halts and queued packets of an earlier one do not carry over.
void Core::plug(BoardState& b) {
    if (testbed_ == nullptr || b.attachment) {
        return;
    }
    const int address = takeAddress();
    // The kernel's numbering, with 128 minors for each bus: address 5 is minor 4 on bus 1 and
    // would be 132 on bus 2.
    const int minor = (Bus - 1) * 128 + (address - 1);
    auto a = std::make_shared<Attachment>();
    // Board and attachment now refer to each other; unplug() breaks the cycle by resetting the
    // board's side. The board must already be owned by a shared_ptr for shared_from_this() to
    // work.
    a->board = b.shared_from_this();
    a->address = address;
    a->node = format("/dev/bus/usb/%03d/%03d", Bus, address);
    // Named after the port and not the address, so a replugged board returns at the same sysfs
    // path: port 2 on bus 1 is /sys/devices/usb1/1-2.
    a->syspath = format("/sys/devices/usb%d/%d-", Bus, Bus) + std::to_string(b.port);
    a->fifoPath = root_ + a->node;

    // Node first, then its handler, then the device record whose "add" uevent
    // tells libusb it may open the node.
    g_mkdir_with_parents((root_ + format("/dev/bus/usb/%03d", Bus, 0)).c_str(), 0755);
    ::unlink(a->fifoPath.c_str());
    // The umask may trim the mode given here, hence the chmod that follows. A leftover node was
    // unlinked just before, since mkfifo fails on an existing path.
    if (::mkfifo(a->fifoPath.c_str(), 0666) != 0) {
        throw std::runtime_error("vboard: cannot create " + a->fifoPath + ": " +
                                 std::strerror(errno));
    }
    ::chmod(a->fifoPath.c_str(), 0666);
    // Opening for both directions succeeds without a peer on Linux and lets this one descriptor
    // fill and drain the pipe. O_NONBLOCK ends those loops with an error where they would
    // otherwise hang.
    a->fifo = ::open(a->fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (a->fifo < 0) {
        throw std::runtime_error("vboard: cannot open " + a->fifoPath + ": " +
                                 std::strerror(errno));
    }
    ::fcntl(a->fifo, F_SETPIPE_SZ, FifoSize);
    // A new pipe is empty, which counts as ready. With that recorded, updateFifo() sees that no
    // session has a completed URB and fills the pipe.
    a->fifoReady = true;
    updateFifo(*a);

    a->handler = umockdev_ioctl_base_new();
    // Allocates a separate AttachmentRef for each signal, because dropRef() deletes one for each
    // connection.
    auto connect = [&](const char* signal, GCallback callback) {
        g_signal_connect_data(a->handler, signal, callback, new AttachmentRef(a), dropRef,
                              GConnectFlags(0));
    };
    connect("handle-ioctl", G_CALLBACK(onIoctl));
    connect("handle-read", G_CALLBACK(onRead));
    connect("handle-write", G_CALLBACK(onWrite));
    connect("client-connected", G_CALLBACK(onConnected));
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, a->node.c_str(), a->handler, &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("vboard: cannot attach to " + a->node + ": " + message);
    }
    byAddress_[static_cast<std::size_t>(address)] = a;
    b.attachment = a;
    // The firmware starts from its power-up state on each plug, before a client can reach it
    // through the device record.
    b.firmware.powerUp();
    // Needs b.attachment for the marker's name, and must precede the device record: a client that
    // opens the node on the "add" uevent should already meet the fault.
    writeAccessMarkers(b);

    // Stale links of an earlier device on this address would make umockdev abort.
    ::unlink((root_ + format("/dev/.node/bus_usb_%03d_%03d", Bus, address)).c_str());
    ::unlink((root_ + "/sys/dev/char/" + std::to_string(UsbMajor) + ":" + std::to_string(minor))
                 .c_str());

    // The device descriptor followed by the configuration descriptor, the same bytes that read()
    // gives on the node.
    std::vector<std::uint8_t> descriptors = usb::deviceDescriptor();
    std::vector<std::uint8_t> config = usb::configDescriptor();
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    char ids[96];
    // Hexadecimal without leading zeros, the form of the PRODUCT property: 0x0012 appears as 12.
    // The idVendor and idProduct attributes below are padded to four digits instead.
    std::snprintf(ids, sizeof ids, "%x/%x/%x", Board::VendorId, Board::ProductId, usb::BcdDevice);
    const std::string bus3 = format("%03d", Bus, 0);
    const std::string dev3 = format("%03d", address, 0);
    // Attribute values end in a newline as the kernel's do; lsusb cuts the last character.
    std::string record = "P: " + a->syspath.substr(4) + "\n";
    record += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
    record += "E: DEVNAME=" + a->node + "\n";
    record += "E: BUSNUM=" + bus3 + "\nE: DEVNUM=" + dev3 + "\n";
    record += "E: MAJOR=" + std::to_string(UsbMajor) + "\nE: MINOR=" + std::to_string(minor) + "\n";
    record += std::string("E: PRODUCT=") + ids + "\nE: TYPE=0/0/0\n";
    // "dev" without a newline: umockdev reads it back verbatim when it removes the device.
    record += "A: dev=" + std::to_string(UsbMajor) + ":" + std::to_string(minor) + "\n";
    // The literal ends in backslash and n, the record format's escape for a newline within the
    // value, and then in a real newline that ends the record line.
    record += "A: busnum=" + std::to_string(Bus) + "\\n\n";
    record += "A: devnum=" + std::to_string(address) + "\\n\n";
    record += "A: devpath=" + std::to_string(b.port) + "\\n\n";
    record += "A: speed=" + std::to_string(usb::SpeedMbps) + "\\n\n";
    record += "A: version= 2.00\\n\n";
    char attrs[512];
    // The descriptor counts current in units of 2 mA and sysfs shows mA, so a value of 50 is
    // written as 100mA. snprintf cuts silently at 511 characters, so attributes added here have to
    // fit the buffer.
    std::snprintf(attrs, sizeof attrs,
                  "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=%04x\\n\n"
                  "A: bDeviceClass=00\\n\nA: bDeviceSubClass=00\\n\nA: bDeviceProtocol=00\\n\n"
                  "A: bMaxPacketSize0=%u\\n\nA: bNumConfigurations=1\\n\n"
                  "A: bConfigurationValue=%u\\n\nA: bNumInterfaces= 1\\n\n"
                  "A: bmAttributes=80\\n\nA: bMaxPower=%umA\\n\n"
                  "A: authorized=1\\n\nA: removable=removable\\n\n",
                  Board::VendorId, Board::ProductId, usb::BcdDevice, usb::Ep0PacketSize,
                  Board::Configuration, usb::MaxPower2mA * 2u);
    record += attrs;
    record += std::string("A: manufacturer=") + Manufacturer + "\\n\n";
    record += std::string("A: product=") + Product + "\\n\n";
    record += "A: serial=" + b.serial + "\\n\n";
    record += "H: descriptors=" + hex(descriptors) + "\n";
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("vboard: cannot add " + a->syspath + ": " + message);
    }
    queue(b, Event{EventKind::Plugged, b.index, {}, false});
}

// Returns false if the board was not plugged in. Open clients keep their sessions, from which they
// can still reap failed URBs; the attachment also stays in byAddress_ until takeAddress() needs
// its slot.
bool Core::unplug(BoardState& b) {
    AttachmentRef a = b.attachment;
    if (!a) {
        return false;
    }
    // Must run before the markers are deleted: a missing ".once" file is the sign that the fault
    // was used up, and after the unlink an unused one would look the same.
    syncAccessFault(b);
    ::unlink(markerPath(*a, false).c_str());
    ::unlink(markerPath(*a, true).c_str());
    a->gone = true;
    a->dying = false;
    // usbfs gives pending URBs back with -ESHUTDOWN and answers -ENODEV from then on.
    failPendingIn(*a, -ESHUTDOWN);
    // Replies not yet read are lost with the board.
    a->inPackets.clear();
    if (testbed_ != nullptr) {
        // The uevent first: umockdev builds it from the device's sysfs entry.
        umockdev_testbed_uevent(testbed_, a->syspath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed_, a->syspath.c_str());
    }
    b.attachment.reset();
    // Losing power puts out a lit LED, which observers are told about. A dark LED raises no event,
    // and plug() resets the firmware in either case.
    if (b.firmware.led3()) {
        b.firmware.powerUp();
        queue(b, Event{EventKind::Led, b.index, {}, false});
    }
    queue(b, Event{EventKind::Unplugged, b.index, {}, false});
    updateFifo(*a);
    // With clients still connected the FIFO stays open, and vanished() closes it when the last of
    // them goes.
    if (a->sessions.empty()) {
        closeFifo(*a);
    }
    postService(a);
    return true;
}

// Does nothing unless this attachment is still the board's current one, so a late call cannot
// unplug a board that has since been plugged in again.
void Core::vanish(Attachment& a) {
    if (!a.gone && a.board && a.board->attachment.get() == &a) {
        unplug(*a.board);
    }
}

// Address 5 on bus 1 gives "001-005", or "001-005.once" for the marker that works a single time.
std::string Core::markerPath(const Attachment& a, bool once) const {
    return root_ + "/vboard/no-access/" + format("%03d-%03d", Bus, a.address) +
           (once ? ".once" : "");
}

// The preload shim refuses an open while a marker names the node; it deletes a
// ".once" marker as it refuses.
void Core::writeAccessMarkers(BoardState& b) {
    if (!b.attachment) {
        return;
    }
    const std::string always = markerPath(*b.attachment, false);
    const std::string once = markerPath(*b.attachment, true);
    ::unlink(always.c_str());
    ::unlink(once.c_str());
    // Both markers were deleted just above, so changing from one mode to another leaves at most
    // one behind.
    switch (b.faults.mode(Fault::NoAccess)) {
    case FaultMode::Always:
        touch(always);
        break;
    case FaultMode::Once:
        touch(once);
        break;
    case FaultMode::Off:
        break;
    }
}

// The shim uses up a ".once" marker in the file system without telling the Core, so a missing file
// is read here as a spent fault. With the board unplugged the mode is left alone, and an unused
// Once carries over to the next plug.
void Core::syncAccessFault(BoardState& b) {
    if (b.attachment && b.faults.mode(Fault::NoAccess) == FaultMode::Once &&
        !exists(markerPath(*b.attachment, true))) {
        b.faults.set(Fault::NoAccess, FaultMode::Off);
    }
}

// NoAccess takes effect through marker files and so needs them rewritten; other faults need only
// the FaultSet. On an unplugged board no file is written, and plug() makes up for it.
void Core::setFault(BoardState& b, Fault fault, FaultMode mode) {
    b.faults.set(fault, mode);
    if (fault == Fault::NoAccess) {
        writeAccessMarkers(b);
    }
}

FaultMode Core::fault(BoardState& b, Fault fault) {
    if (fault == Fault::NoAccess) {
        syncAccessFault(b);
    }
    return b.faults.mode(fault);
}

void Core::clearFaults(BoardState& b) {
    b.faults.clear();
    // With the mode now off, this only deletes the markers.
    writeAccessMarkers(b);
}

// Creates the session at the client's first call. The reference taken on the client keeps the map
// key valid until vanished() erases the entry, and the returned Session reference lasts just as
// long.
Session& Core::session(Attachment& a, UMockdevIoctlClient* client) {
    auto it = a.sessions.find(client);
    if (it == a.sessions.end()) {
        Session s;
        s.client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
        it = a.sessions.emplace(client, std::move(s)).first;
    }
    return it->second;
}

void Core::connected(Attachment& a, UMockdevIoctlClient* client) {
    // Ends the sessions of descriptors closed before this one was opened, so that a claim left by
    // them does not stand in the new client's way.
    sweep(a);
    session(a, client);
    // sweep() runs only when some client asks something, and a board
    // unplugged under open handles is asked nothing more: watch each client
    // too, so that its session, claim and the node of a gone board go soon
    // after its close.
    if (worker_ != nullptr) {
        auto* watch = new Watch{a.shared_from_this(),
                                static_cast<UMockdevIoctlClient*>(g_object_ref(client))};
        GSource* source = g_timeout_source_new(WatchMs);
        g_source_set_callback(source, onWatch, watch, dropWatch);
        g_source_attach(source, worker_);
        // The context has held its own reference since the attach, so the source lives on until
        // its callback asks for removal.
        g_source_unref(source);
    }
}

// umockdev 0.17.16 tells of a closed descriptor neither by client-vanished
// nor by notifying its connected property, which does turn false; so the
// sessions are checked whenever one of them matters.
void Core::sweep(Attachment& a) {
    // Collected first and ended afterwards, because vanished() erases from the map this loop
    // walks.
    std::vector<UMockdevIoctlClient*> closed;
    for (const auto& [client, s] : a.sessions) {
        if (!umockdev_ioctl_client_get_connected(client)) {
            closed.push_back(client);
        }
    }
    for (UMockdevIoctlClient* client : closed) {
        vanished(a, client);
    }
}

// Both the watch timer and sweep() may report the same client; the second report finds no session
// and does nothing. Erasing the session also destroys its pending and completed URBs.
void Core::vanished(Attachment& a, UMockdevIoctlClient* client) {
    auto it = a.sessions.find(client);
    if (it == a.sessions.end()) {
        return;
    }
    // Closing the node releases its claim and kills its URBs, as in usbfs.
    if (a.claimedBy == client) {
        a.claimedBy = nullptr;
    }
    unrefLater(it->second.client);
    a.sessions.erase(it);
    // The erased session may have been the one with completed URBs that kept the FIFO ready.
    updateFifo(a);
    if (a.gone && a.sessions.empty()) {
        closeFifo(a);
    }
}

// Each session has its own read offset, so two clients can read the descriptors independently.
bool Core::read(Attachment& a, UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    Session& s = session(a, client);
    if (a.gone) {
        done(client, -1, ENODEV);
        return true;
    }
    // read() on a usbfs node gives the device and configuration descriptors.
    std::vector<std::uint8_t> blob = usb::deviceDescriptor();
    std::vector<std::uint8_t> config = usb::configDescriptor();
    blob.insert(blob.end(), config.begin(), config.end());
    // Stays 0 at the end of the data, which the client sees as end of file. With 50 bytes in all,
    // reads of 18 return 18, 18, 14 and then 0.
    std::size_t n = 0;
    if (s.readOffset < blob.size()) {
        n = std::min(static_cast<std::size_t>(arg->data_len), blob.size() - s.readOffset);
        std::memcpy(arg->data, blob.data() + s.readOffset, n);
    }
    s.readOffset += n;
    done(client, static_cast<long>(n), 0);
    return true;
}

// Returns false to leave the answer to umockdev. True means the call was answered here, or is
// still open as a parked reap or a scheduled claim retry.
bool Core::ioctl(Attachment& a, UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (_IOC_TYPE(request) != 'U') {
        return false;
    }
    // Drops closed clients first, so the request is judged against claims whose holders are still
    // there.
    sweep(a);
    Session& s = session(a, client);
    // On a gone attachment only these two requests go on, so that a client can collect the URBs
    // that unplug() failed. Once its queue is empty they get ENODEV as well.
    const bool reaping = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
    if (a.gone && !reaping) {
        done(client, -1, ENODEV);
        return true;
    }

    bool handled = true;
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        DataRef d = resolve(arg, 0, sizeof(std::uint32_t));
        if (!d) {
            done(client, -1, EFAULT);
            break;
        }
        std::memcpy(d->data, &Capabilities, sizeof Capabilities);
        done(client, 0, 0);
        break;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM: {
        // Both begin with the interface number.
        unsigned int ifno = 0;
        if (!readArg(arg, ifno)) {
            done(client, -1, EFAULT);
        } else if (ifno != Board::Interface) {
            done(client, -1, ENOENT);
        } else if (claimOrRetry(a, s, client)) {
            done(client, 0, 0);
        }
        break;
    }
    case USBDEVFS_RELEASEINTERFACE: {
        unsigned int ifno = 0;
        if (!readArg(arg, ifno)) {
            done(client, -1, EFAULT);
        } else if (ifno != Board::Interface) {
            done(client, -1, ENOENT);
        } else if (a.claimedBy != client) {
            done(client, -1, EINVAL);
        } else {
            a.claimedBy = nullptr;
            done(client, 0, 0);
        }
        break;
    }
    case USBDEVFS_SETINTERFACE: {
        usbdevfs_setinterface si{};
        if (!readArg(arg, si)) {
            done(client, -1, EFAULT);
        } else if (si.interface != Board::Interface) {
            done(client, -1, ENOENT);
        } else if (si.altsetting != 0) {
            // The interface has a single setting, 0. Selecting it again is accepted and clears
            // both halts, as the SET_INTERFACE control request does.
            done(client, -1, EINVAL);
        } else if (claimOrRetry(a, s, client)) {
            a.haltOut = a.haltIn = false;
            done(client, 0, 0);
        }
        break;
    }
    case USBDEVFS_SETCONFIGURATION: {
        int config = 0;
        if (!readArg(arg, config)) {
            done(client, -1, EFAULT);
        } else if (a.claimedBy != nullptr) {
            done(client, -1, EBUSY); // usbfs refuses while any interface is claimed
        } else if (config != Board::Configuration) {
            done(client, -1, EINVAL);
        } else {
            a.haltOut = a.haltIn = false;
            done(client, 0, 0);
        }
        break;
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP: {
        unsigned int ep = 0;
        if (!readArg(arg, ep)) {
            done(client, -1, EFAULT);
        } else if ((ep & 0x7F) == 0) {
            done(client, 0, 0);
        } else if (ep != Board::EndpointOut && ep != Board::EndpointIn) {
            done(client, -1, ENOENT);
        } else if (claimOrRetry(a, s, client)) {
            // USBDEVFS_RESETEP shares the checks and the claim but leaves the halt flag set.
            if (request == USBDEVFS_CLEAR_HALT) {
                (ep == Board::EndpointOut ? a.haltOut : a.haltIn) = false;
            }
            done(client, 0, 0);
        }
        break;
    }
    // Clears the halts and discards unread replies. The claim, the pending URBs and the firmware's
    // state stay as they are.
    case USBDEVFS_RESET:
        a.haltOut = a.haltIn = false;
        a.inPackets.clear();
        done(client, 0, 0);
        break;
    case USBDEVFS_GETDRIVER:
        done(client, -1, ENODATA); // no kernel driver on the interface
        break;
    // Wraps a second request code in a struct. Disconnecting reports ENODATA because no kernel
    // driver is bound, and connecting succeeds with no effect.
    case USBDEVFS_IOCTL: {
        usbdevfs_ioctl io{};
        if (!readArg(arg, io)) {
            done(client, -1, EFAULT);
        } else if (static_cast<unsigned long>(io.ioctl_code) == USBDEVFS_DISCONNECT) {
            done(client, -1, ENODATA);
        } else if (static_cast<unsigned long>(io.ioctl_code) == USBDEVFS_CONNECT) {
            done(client, 0, 0);
        } else {
            done(client, -1, ENOTTY);
        }
        break;
    }
    case USBDEVFS_CONNECTINFO: {
        DataRef d = resolve(arg, 0, sizeof(usbdevfs_connectinfo));
        if (!d) {
            done(client, -1, EFAULT);
            break;
        }
        usbdevfs_connectinfo info{};
        info.devnum = static_cast<unsigned int>(a.address);
        info.slow = 0;
        std::memcpy(d->data, &info, sizeof info);
        done(client, 0, 0);
        break;
    }
    case USBDEVFS_GET_SPEED:
        // The speed is the call's return value and is not written through the argument.
        done(client, SpeedFull, 0);
        break;
    case USBDEVFS_DROP_PRIVILEGES:
    case USBDEVFS_FORBID_SUSPEND:
    case USBDEVFS_ALLOW_SUSPEND:
        done(client, 0, 0);
        break;
    case USBDEVFS_SUBMITURB:
        submit(a, s, client, arg);
        break;
    case USBDEVFS_DISCARDURB: {
        unsigned long address = 0;
        // The argument itself is the URB's address in the client. It is only compared with the
        // address stored by submit(), so it is not resolved.
        std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, arg->data_len));
        auto it = std::find_if(s.pending.begin(), s.pending.end(),
                               [&](const Urb& u) { return u.address == address; });
        if (it == s.pending.end()) {
            done(client, -1, EINVAL); // done already: the caller reaps it
            break;
        }
        // The status usbfs gives a cancelled URB. It goes to the completed queue because the
        // client still has to reap it after the discard succeeds.
        it->status = -ENOENT;
        s.completed.push_back(std::move(*it));
        s.pending.erase(it);
        done(client, 0, 0);
        break;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        // Completed URBs come before the test for a gone board; in the other order the URBs failed
        // by an unplug could not be collected.
        if (!s.completed.empty()) {
            reap(s, arg);
        } else if (a.gone) {
            done(client, -1, ENODEV);
        } else if (request == USBDEVFS_REAPURBNDELAY) {
            done(client, -1, EAGAIN);
        } else {
            s.parked = true; // answered when one of its URBs completes
        }
        break;
    default:
        handled = false; // umockdev answers ENOTTY
        break;
    }
    // This request may have completed a URB for another client, such as a reply to one client's
    // write that fills another's read, and that client may be waiting in a parked reap.
    serviceParked(a);
    return handled;
}

// True means the interface is claimed and the caller must answer. False means EBUSY was sent or a
// retry was scheduled, and the caller must return without answering or changing anything.
bool Core::claimOrRetry(Attachment& a, Session& s, UMockdevIoctlClient* client) {
    if (a.claimedBy == nullptr || a.claimedBy == client) {
        // A bulk URB or halt clear on an unclaimed interface claims it, as usbfs does.
        a.claimedBy = client;
        s.retries = 0;
        return true;
    }
    // The holder may be a descriptor closed a moment ago whose end umockdev has
    // not yet noticed; give it a little while before calling the interface busy.
    sweep(a);
    if (a.claimedBy == nullptr) {
        a.claimedBy = client;
        s.retries = 0;
        return true;
    }
    // Each failed try schedules the next one, so the client hears EBUSY only on its 21st. Without
    // a known worker context there is nowhere to run a timer, and EBUSY comes at once.
    if (worker_ != nullptr && s.retries < ClaimRetries) {
        ++s.retries;
        auto* retry = new Retry{a.shared_from_this(),
                                static_cast<UMockdevIoctlClient*>(g_object_ref(client))};
        GSource* source = g_timeout_source_new(ClaimRetryMs);
        g_source_set_callback(source, onRetry, retry, dropRetry);
        g_source_attach(source, worker_);
        g_source_unref(source);
        return false;
    }
    s.retries = 0;
    done(client, -1, EBUSY);
    return false;
}

// Reports through done() whether the URB was accepted; how the transfer itself ended is stored in
// the URB and seen at reap time. A stalled transfer is thus still a successful submit.
bool Core::submit(Attachment& a, Session& s, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    DataRef ud = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!ud) {
        done(client, -1, EFAULT);
        return true;
    }
    usbdevfs_urb st{};
    std::memcpy(&st, ud->data, sizeof st);
    if (st.buffer_length < 0) {
        done(client, -1, EINVAL);
        return true;
    }
    Urb urb;
    // The address of the client's own struct, which USBDEVFS_DISCARDURB later uses to name this
    // URB.
    urb.address = ud->client_addr;
    urb.type = st.type;
    urb.endpoint = st.endpoint;
    urb.flags = st.flags;
    urb.length = st.buffer_length;
    if (st.buffer_length > 0) {
        // Follows the buffer pointer inside the client's struct. For a length of 0 this is skipped
        // and urb.buffer stays null.
        urb.buffer = umockdev_ioctl_data_resolve(ud.get(), offsetof(usbdevfs_urb, buffer),
                                                 static_cast<gsize>(st.buffer_length), nullptr);
        if (urb.buffer == nullptr) {
            done(client, -1, EFAULT);
            return true;
        }
    }
    // The Urb owns both references from here on, so the early returns below free them. ud is now
    // empty, and the code goes on with the copy in st.
    urb.urb = ud.release();

    const bool controlEndpoint = (st.endpoint & 0x7F) == 0;
    switch (st.type) {
    case USBDEVFS_URB_TYPE_CONTROL: {
        // The order matters: the length is checked before parseSetup() reads the eight setup
        // bytes. The buffer must also hold the data stage, so a request with length 18 needs at
        // least 26 bytes.
        if (!controlEndpoint || urb.length < static_cast<int>(usb::SetupSize) ||
            usb::parseSetup(
                std::span<const std::uint8_t, usb::SetupSize>(urb.data(), usb::SetupSize))
                        .length +
                    usb::SetupSize >
                static_cast<std::size_t>(urb.length)) {
            done(client, -1, EINVAL);
            return true;
        }
        control(a, urb);
        s.completed.push_back(std::move(urb));
        break;
    }
    case USBDEVFS_URB_TYPE_BULK: {
        if (controlEndpoint) {
            done(client, -1, EINVAL);
            return true;
        }
        if (st.endpoint != Board::EndpointOut && st.endpoint != Board::EndpointIn) {
            done(client, -1, ENOENT);
            return true;
        }
        // Comes before the transfer has any effect, because a retry runs the whole submit again.
        // The Urb built here is destroyed on return, and the retry resolves a new one.
        if (!claimOrRetry(a, s, client)) {
            return true;
        }
        if (st.endpoint == Board::EndpointOut) {
            // Taken before bulkOut(), which may itself set dying. A board that starts dying with
            // this write waits for a read unless one is pending; one that was dying already goes
            // now.
            const bool wasDying = a.dying;
            bulkOut(a, urb);
            s.completed.push_back(std::move(urb));
            // A Gone fault takes the board away once a read is on its way.
            if (a.dying &&
                (wasDying || std::any_of(a.sessions.begin(), a.sessions.end(), [](const auto& kv) {
                     return !kv.second.pending.empty();
                 }))) {
                vanish(a);
            }
        } else {
            bulkIn(a, s, std::move(urb));
        }
        break;
    }
    default:
        // Interrupt and isochronous URBs do not fit bulk endpoints.
        done(client, -1,
             controlEndpoint || st.endpoint == Board::EndpointOut ||
                     st.endpoint == Board::EndpointIn
                 ? EINVAL
                 : ENOENT);
        return true;
    }
    // Also reached when the board has just vanished: the submit succeeds, and the client learns of
    // the loss from its URBs or its next call.
    done(client, 0, 0);
    updateFifo(a);
    return true;
}

// Handles a control transfer in one step. stall starts out true, so a request that no case accepts
// ends as a protocol stall with -EPIPE. The caller has checked that the setup packet and its data
// stage fit the buffer.
void Core::control(Attachment& a, Urb& urb) {
    const usb::Setup su =
        usb::parseSetup(std::span<const std::uint8_t, usb::SetupSize>(urb.data(), usb::SetupSize));
    const bool in = (su.requestType & 0x80) != 0;
    // Bits 5 and 6 give the kind and the low five bits the recipient. 0x80 is a standard IN
    // request to the device, and 0x02 a standard OUT request to an endpoint.
    const int kind = (su.requestType >> 5) & 0x03;
    const int recipient = su.requestType & 0x1F;
    enum { Device = 0, Interface = 1, Endpoint = 2 };
    bool stall = true;
    std::vector<std::uint8_t> reply;
    // Gives the halt flag of a bulk endpoint, or null for an address the board does not have.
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
    if (kind == 0) { // only standard requests; the firmware has no others
        switch (su.request) {
        case 0: // GET_STATUS
            if (!in) {
                break;
            }
            if (recipient == Device || (recipient == Interface && su.index == Board::Interface) ||
                (recipient == Endpoint && (su.index & 0x7F) == 0)) {
                reply = {0, 0};
                stall = false;
            } else if (recipient == Endpoint && halt(su.index) != nullptr) {
                // Bit 0 of the first status byte reports the halt.
                reply = {static_cast<std::uint8_t>(*halt(su.index) ? 1 : 0), 0};
                stall = false;
            }
            break;
        case 1: // CLEAR_FEATURE
        case 3: // SET_FEATURE
            if (!in && recipient == Endpoint && su.value == 0 /* ENDPOINT_HALT */) {
                // Accepted for endpoint 0 without effect, as no halt flag is kept for it.
                if ((su.index & 0x7F) == 0) {
                    stall = false;
                } else if (bool* h = halt(su.index)) {
                    *h = su.request == 3;
                    stall = false;
                }
            }
            break;
        case 6: { // GET_DESCRIPTOR
            if (!in || recipient != Device) {
                break;
            }
            // The high byte selects the descriptor type and the low byte the index: 0x0302 asks
            // for string 2.
            const int type = su.value >> 8;
            const int index = su.value & 0xFF;
            if (type == 1) {
                reply = usb::deviceDescriptor();
            } else if (type == 2 && index == 0) {
                reply = usb::configDescriptor();
            } else if (type == 3) {
                reply = usb::stringDescriptor(static_cast<std::uint8_t>(index),
                                              {Manufacturer, Product, b.serial});
            }
            // A full-speed-only device stalls the device qualifier, as USB 2.0 asks.
            stall = reply.empty();
            break;
        }
        case 8: // GET_CONFIGURATION
            if (in && recipient == Device) {
                reply = {Board::Configuration};
                stall = false;
            }
            break;
        case 9: // SET_CONFIGURATION
            if (!in && recipient == Device && su.value == Board::Configuration) {
                a.haltOut = a.haltIn = false;
                stall = false;
            }
            break;
        case 10: // GET_INTERFACE
            if (in && recipient == Interface && su.index == Board::Interface) {
                reply = {0};
                stall = false;
            }
            break;
        case 11: // SET_INTERFACE
            if (!in && recipient == Interface && su.index == Board::Interface && su.value == 0) {
                a.haltOut = a.haltIn = false;
                stall = false;
            }
            break;
        default:
            break;
        }
    }
    if (stall) {
        urb.status = -EPIPE;
        urb.actual = 0;
        return;
    }
    urb.status = 0;
    if (in) {
        // The reply is cut to what the host asked for, so a request for 8 bytes of an 18-byte
        // descriptor gets 8. It is written behind the setup packet, whose 8 bytes do not count in
        // actual.
        const std::size_t n = std::min<std::size_t>(reply.size(), su.length);
        std::memcpy(urb.data() + usb::SetupSize, reply.data(), n);
        urb.actual = static_cast<int>(n);
    } else {
        urb.actual = su.length;
    }
}

void Core::bulkOut(Attachment& a, Urb& urb) {
    if (a.dying) {
        urb.status = -ESHUTDOWN;
        return;
    }
    if (a.haltOut) {
        urb.status = -EPIPE;
        return;
    }
    // Asked only after the other two tests, so a write that fails on a dying or halted board does
    // not reach take(). The halt set here outlasts this URB and fails later writes until something
    // clears it.
    if (a.board->faults.take(Fault::StallOut)) {
        a.haltOut = true;
        urb.status = -EPIPE;
        return;
    }
    // The host splits the transfer into packets; the firmware takes each as a command.
    const std::uint8_t* p = urb.data();
    const int n = urb.length;
    int offset = 0;
    // The body runs at least once, so an empty transfer still delivers one empty packet. If
    // packets are 64 bytes, 130 bytes go out as 64, 64 and 2.
    do {
        const int len = std::min(n - offset, static_cast<int>(Board::MaxPacketSize));
        deliverPacket(a, len > 0 ? std::vector<std::uint8_t>(p + offset, p + offset + len)
                                 : std::vector<std::uint8_t>{});
        offset += len;
    } while (offset < n);
    // A transfer that ends on a full packet gets a closing empty one if the client asked for it.
    // The test for n > 0 keeps an empty transfer from delivering two.
    if (n > 0 && n % static_cast<int>(Board::MaxPacketSize) == 0 &&
        (urb.flags & USBDEVFS_URB_ZERO_PACKET) != 0) {
        deliverPacket(a, {});
    }
    urb.actual = n;
    urb.status = 0;
}

void Core::bulkIn(Attachment& a, Session& s, Urb urb) {
    if (a.haltIn) {
        urb.status = -EPIPE;
        s.completed.push_back(std::move(urb));
        return;
    }
    // Numbers run across all sessions of the attachment, which lets fillIn() serve reads in the
    // order they were submitted, whichever client they came from.
    urb.seq = a.nextSeq++;
    s.pending.push_back(std::move(urb));
    if (a.dying) {
        vanish(a); // fails the read just submitted with -ESHUTDOWN
        return;
    }
    // A reply may be waiting already, from a write made before this read.
    fillIn(a);
}

// Feeds one OUT packet to the firmware and passes its reply through the fault set. Observers get
// Received, then Led if the LED changed, then Sent if a reply goes out.
void Core::deliverPacket(Attachment& a, std::vector<std::uint8_t> packet) {
    BoardState& b = *a.board;
    // The log holds at most MaxLogged packets and drops the oldest.
    if (b.received.size() >= MaxLogged) {
        b.received.pop_front();
    }
    b.received.push_back(packet);
    queue(b, Event{EventKind::Received, b.index, packet, false});
    const bool ledBefore = b.firmware.led3();
    std::vector<std::uint8_t> reply = b.firmware.receive(packet);
    if (b.firmware.led3() != ledBefore) {
        queue(b, Event{EventKind::Led, b.index, {}, b.firmware.led3()});
    }
    FaultSet::Outcome out = b.faults.shapeReply(std::move(reply));
    if (out.vanish) {
        // Only marks the board. The unplug follows from submit() or bulkIn(), once a read is there
        // to fail.
        a.dying = true;
        return;
    }
    if (out.stallIn) {
        a.haltIn = true;
        // Reads already waiting fail with the stall too; ones submitted later are refused by
        // bulkIn() while haltIn is set.
        failPendingIn(a, -EPIPE);
        return;
    }
    // A halted IN endpoint sends nothing; a reply made meanwhile is lost
    // rather than answering some later read.
    if (out.reply.empty() || a.haltIn) {
        return;
    }
    queue(b, Event{EventKind::Sent, b.index, out.reply, false});
    // A reply longer than a packet goes out as full packets and a short one.
    std::size_t offset = 0;
    // If packets are 64 bytes, a reply of 100 is queued as 64 and 36.
    do {
        const std::size_t len = std::min(out.reply.size() - offset, Board::MaxPacketSize);
        a.inPackets.emplace_back(out.reply.begin() + static_cast<std::ptrdiff_t>(offset),
                                 out.reply.begin() + static_cast<std::ptrdiff_t>(offset + len));
        offset += len;
    } while (offset < out.reply.size());
    fillIn(a);
}

// Hands queued IN packets to the oldest pending IN URBs. A URB completes on a
// short packet or when full; a packet larger than the room left is babble.
void Core::fillIn(Attachment& a) {
    while (!a.inPackets.empty()) {
        // Pending queues are filled at the back, so each session's front is its oldest read, and
        // comparing the fronts finds the oldest of all.
        Session* owner = nullptr;
        for (auto& [client, s] : a.sessions) {
            if (!s.pending.empty() &&
                (owner == nullptr || s.pending.front().seq < owner->pending.front().seq)) {
                owner = &s;
            }
        }
        // With no read waiting, the packets stay queued for the next bulkIn().
        if (owner == nullptr) {
            return;
        }
        Urb& u = owner->pending.front();
        const std::vector<std::uint8_t>& p = a.inPackets.front();
        // Take 64-byte packets and a read of 100 bytes: the first full packet leaves room for 36.
        // A second full one then copies 36 bytes and ends the URB with -EOVERFLOW, while one of 36
        // or less ends it normally.
        const std::size_t room = static_cast<std::size_t>(u.length - u.actual);
        const std::size_t n = std::min(room, p.size());
        // An empty packet copies nothing but still completes the URB as a short one. The test also
        // spares a zero-length URB, which has no buffer.
        if (n > 0) {
            std::memcpy(u.data() + u.actual, p.data(), n);
        }
        u.actual += static_cast<int>(n);
        bool finished = false;
        if (p.size() > room) {
            u.status = -EOVERFLOW;
            finished = true;
        } else {
            finished = p.size() < Board::MaxPacketSize || u.actual == u.length;
        }
        // p refers into this queue, so whether the URB is finished has to be decided before the
        // pop.
        a.inPackets.pop_front();
        if (finished) {
            owner->completed.push_back(std::move(u));
            owner->pending.pop_front();
        }
    }
}

// Moves waiting reads to their own session's completed queue in order, keeping the count of bytes
// already received. The caller has to see to the FIFO and to parked reaps afterwards.
void Core::failPendingIn(Attachment& a, int status) {
    for (auto& [client, s] : a.sessions) {
        while (!s.pending.empty()) {
            s.pending.front().status = status;
            s.completed.push_back(std::move(s.pending.front()));
            s.pending.pop_front();
        }
    }
}

// The session must have a completed URB. Its status, such as -EPIPE for a stall, goes into the
// client's struct, while the reap call itself returns 0.
void Core::reap(Session& s, UMockdevIoctlData* arg) {
    Urb u = std::move(s.completed.front());
    s.completed.pop_front();
    auto* st = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
    st->status = u.status;
    st->actual_length = u.actual;
    st->error_count = 0;
    DataRef slot = resolve(arg, 0, sizeof(void*));
    if (!slot) {
        done(s.client, -1, EFAULT);
        return;
    }
    // Stores the URB's pointer in the slot the client passed, so it gets back the address it
    // submitted.
    umockdev_ioctl_data_set_ptr(slot.get(), 0, u.urb);
    done(s.client, 0, 0);
}

// Answers each waiting client with a single URB; further ones stay queued for its next reap.
// Completed URBs again come before the ENODEV of a gone board.
void Core::serviceParked(Attachment& a) {
    for (auto& [client, s] : a.sessions) {
        if (!s.parked) {
            continue;
        }
        if (!s.completed.empty()) {
            s.parked = false;
            // A parked client is still inside its reap call, so its current argument is the one
            // that call was made with.
            reap(s, umockdev_ioctl_client_get_arg(s.client));
        } else if (a.gone) {
            s.parked = false;
            done(s.client, -1, ENODEV);
        }
    }
    // A reap may have emptied the last completed queue, after which the FIFO has to fill up again.
    updateFifo(a);
}

// Needed after an unplug, which can come from a thread other than the worker. With no sessions
// there is no parked client to answer.
void Core::postService(const std::shared_ptr<Attachment>& a) {
    if (worker_ == nullptr || a->sessions.empty()) {
        return;
    }
    // Answering a parked reap talks to its client, which is the worker's job;
    // an idle source defers it even when this already is the worker, which
    // holds the lock now.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, onService, new AttachmentRef(a), dropService);
    g_source_attach(source, worker_);
    g_source_unref(source);
}

// All clients of a node share one FIFO, so a client may find it writable because of another's URB;
// its non-blocking reap then gets EAGAIN.
void Core::updateFifo(Attachment& a) {
    if (a.fifo < 0) {
        return;
    }
    bool ready = false;
    for (const auto& [client, s] : a.sessions) {
        if (!s.completed.empty()) {
            ready = true;
            break;
        }
    }
    // The last state written is remembered, so the pipe is touched only when readiness changes.
    if (ready == a.fifoReady) {
        return;
    }
    char buf[FifoSize] = {};
    // Ready means an empty pipe, which polls writable; not ready means a full one. The bytes
    // themselves carry no meaning.
    if (ready) {
        while (::read(a.fifo, buf, sizeof buf) > 0) {
        }
    } else {
        while (::write(a.fifo, buf, sizeof buf) > 0) {
        }
    }
    a.fifoReady = ready;
}

void Core::closeFifo(Attachment& a) {
    if (a.fifo < 0) {
        return;
    }
    // Left full, the pipe never polls writable for a client still holding it.
    char buf[FifoSize] = {};
    while (::write(a.fifo, buf, sizeof buf) > 0) {
    }
    ::close(a.fifo);
    // Tells updateFifo(), the destructor and a repeated call that there is no descriptor left to
    // use.
    a.fifo = -1;
}

} // namespace vboard::detail
