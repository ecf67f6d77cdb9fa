// usbfs as the kernel answers it on a device's node: the ioctls libusb and
// lsusb use, URBs submitted and reaped, the standard control requests of the
// board and of the root hub, and the board's endpoint 1 with its two reply
// buffers behind it.
#include "Core.h"

#include "BoardProtocol.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace vboard::detail {

namespace {

// Plays the kernel's side of a device node for libusb and lsusb. A umockdev signal reaches a
// callback, which takes the Core lock where it touches shared state; the client is answered
// through done(), at once or later if its reap is parked or its claim deferred. A submitted bulk
// URB waits in its session's outPending or pending queue, service() moves packets between these
// queues and the attachment's reply buffers, and finish() passes the URB on towards completed,
// where reap() picks it up. The FIFO behind the node mirrors whether completed holds anything, so
// a change there has to be followed by updateFifo().
constexpr std::uint32_t Capabilities =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
    USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
    USBDEVFS_CAP_DROP_PRIVILEGES;
constexpr long SpeedFull = 2; // enum usb_device_speed
constexpr guint WatchMs = 10; // how soon a closed descriptor's claim and session go
// Asked for as the pipe's capacity and used as the chunk size for filling and draining it. The
// loops run until the pipe refuses more, so a kernel that rounds the capacity up does no harm.
constexpr int FifoSize = 4096;
constexpr const char* Manufacturer = "Microchip Technology Inc.";
constexpr const char* Product = "PIC USB test board (virtual)";
constexpr const char* HubProduct = "vboard host controller";
constexpr const char* HubSerial = "vboard_hcd.0";

using AttachmentRef = std::shared_ptr<Attachment>;

// An owned reference to resolved client memory.
class DataRef {
public:
    // Takes over the caller's reference without adding one of its own.
    explicit DataRef(UMockdevIoctlData* p = nullptr) : p_(p) {}
    // A copy would unref the same object twice. Returning a DataRef by value still works because
    // the result is built in place.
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
    // Gives the reference away, and the destructor then does nothing; submit() uses it to hand the
    // URB's struct to an Urb.
    UMockdevIoctlData* release() { return std::exchange(p_, nullptr); }

private:
    UMockdevIoctlData* p_;
};

// Follows the client pointer stored at `offset` in `parent` and fetches `length` bytes from where
// it points. A failure gives an empty DataRef, which the callers turn into EFAULT.
DataRef resolve(UMockdevIoctlData* parent, std::size_t offset, std::size_t length) {
    return DataRef(umockdev_ioctl_data_resolve(parent, offset, length, nullptr));
}

// Copies the argument struct out of client memory. On false `value` keeps what it had and nothing
// has been answered, so the caller still owes the client its EFAULT.
template <typename T> bool readArg(UMockdevIoctlData* arg, T& value) {
    DataRef d = resolve(arg, 0, sizeof(T));
    if (!d) {
        return false;
    }
    std::memcpy(&value, d->data, sizeof(T));
    return true;
}

// Ends one request: on failure `result` is -1 and `error` the errno, on success `error` is 0. Each
// request may be completed once, so a path that calls this must not fall into another that does.
void done(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

// GLib calls this when a signal connection goes away; it frees the heap-held shared_ptr that kept
// the attachment alive for that callback.
void dropRef(gpointer data, GClosure*) {
    delete static_cast<AttachmentRef*>(data);
}

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    // Our own reference, taken before the guard and so destroyed after it: should it be the last
    // one, the attachment dies with the lock already released.
    AttachmentRef a = *static_cast<AttachmentRef*>(data);
    Core& core = Core::get();
    Core::Guard guard(core);
    core.noteWorker();
    // FALSE tells umockdev that the request was not handled here, and it then answers by itself. A
    // parked or deferred request still returns TRUE, with its answer to come.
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

void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    AttachmentRef a = *static_cast<AttachmentRef*>(data);
    Core& core = Core::get();
    Core::Guard guard(core);
    // Comes before connected(), which can attach its watch only if worker_ is set.
    core.noteWorker();
    core.connected(*a, client);
}

// A client whose descriptor is closed, found by polling: see Core::connected.
gboolean onWatch(gpointer data) {
    // The ClientRef holds a reference to the client, so asking it for its state is valid even
    // after sweep() has dropped the session. The check itself needs no lock.
    auto* w = static_cast<ClientRef*>(data);
    if (umockdev_ioctl_client_get_connected(w->client)) {
        return G_SOURCE_CONTINUE;
    }
    Core& core = Core::get();
    Core::Guard guard(core);
    // sweep() may have found the closed client first; vanished() then finds no session and
    // returns.
    core.vanished(*w->attachment, w->client);
    // Removing the source also runs ClientRef::drop, after this function's guard has let go of the
    // lock.
    return G_SOURCE_REMOVE;
}

// Runs once for each postService() call, from the worker's main loop, where the lock can be taken
// afresh.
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

// Packets an OUT URB makes: at least one (a zero-length write is one empty
// packet), and a closing empty one when asked for after full ones.
int outPackets(const Urb& u) {
    const int mps = static_cast<int>(Board::MaxPacketSize);
    // Rounds up. With 64-byte packets 65 bytes give (65 + 63) / 64 = 2 packets, 64 bytes give 1,
    // and 0 bytes give 0, which max() lifts to 1.
    int n = std::max(1, (u.length + mps - 1) / mps);
    // With 64-byte packets a 128-byte write is 2 full packets, or 3 with the flag. A 100-byte
    // write already ends in a short packet and a zero-length one is itself empty, so neither gets
    // an extra one.
    if (u.length > 0 && u.length % mps == 0 && (u.flags & USBDEVFS_URB_ZERO_PACKET) != 0) {
        ++n;
    }
    return n;
}

} // namespace

gpointer ClientRef::make(Attachment& a, UMockdevIoctlClient* client) {
    // Holds both the attachment and the client for as long as the watch runs, so neither pointer
    // can go stale between two ticks. The attachment must already be owned by a shared_ptr.
    return new ClientRef{a.shared_from_this(),
                         static_cast<UMockdevIoctlClient*>(g_object_ref(client))};
}

void ClientRef::drop(gpointer data) {
    auto* r = static_cast<ClientRef*>(data);
    // Undoes the g_object_ref() in make(); the attachment's reference goes with the delete.
    g_object_unref(r->client);
    delete r;
}

// GET_DESCRIPTOR of a device: itself, its configuration or a string; empty
// for any other, which stalls.
std::vector<std::uint8_t> descriptor(const usb::Setup& su, std::vector<std::uint8_t> device,
                                     std::vector<std::uint8_t> config,
                                     const usb::Strings& strings) {
    // wValue carries the descriptor type in its high byte and the index in its low one: 0x0302
    // asks for string 2.
    const int type = su.value >> 8;
    const int index = su.value & 0xFF;
    if (type == 1) {
        return device;
    }
    if (type == 2 && index == 0) {
        return config;
    }
    if (type == 3) {
        return usb::stringDescriptor(static_cast<std::uint8_t>(index), strings);
    }
    return {};
}

void Core::makeNode(Attachment& a, int minor) {
    (void)minor;
    // The real file lies under the testbed's root, while a.node stays the path that clients open.
    a.fifoPath = root_ + a.node;
    g_mkdir_with_parents((root_ + formatted("/dev/bus/usb/%03d", Bus)).c_str(), 0755);
    ::unlink(a.fifoPath.c_str());
    // mkfifo() fails on an existing name, hence the unlink before it. Its mode is cut by the
    // umask, hence the chmod after it, which makes the node open to all users.
    if (::mkfifo(a.fifoPath.c_str(), 0666) != 0) {
        throw std::runtime_error("vboard: cannot create " + a.fifoPath + ": " +
                                 std::strerror(errno));
    }
    ::chmod(a.fifoPath.c_str(), 0666);
    // Opening for both reading and writing does not wait for a peer and keeps both ends of the
    // pipe in existence. O_NONBLOCK is what ends the fill and drain loops: they stop at EAGAIN
    // instead of hanging with the lock held.
    a.fifo = ::open(a.fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (a.fifo < 0) {
        throw std::runtime_error("vboard: cannot open " + a.fifoPath + ": " + std::strerror(errno));
    }
    ::fcntl(a.fifo, F_SETPIPE_SZ, FifoSize);
    // A new pipe is empty, which reads as ready. Saying so makes updateFifo() see a difference, as
    // nothing is completed yet, and fill the pipe; with false it would return early and poll()
    // would report a URB that does not exist.
    a.fifoReady = true;
    updateFifo(a);

    a.handler = umockdev_ioctl_base_new();
    AttachmentRef self = a.shared_from_this();
    auto connect = [&](const char* signal, GCallback callback) {
        // Each connection gets its own heap copy of the reference, so dropRef can free them one by
        // one.
        g_signal_connect_data(a.handler, signal, callback, new AttachmentRef(self), dropRef,
                              GConnectFlags(0));
    };
    connect("handle-ioctl", G_CALLBACK(onIoctl));
    connect("handle-read", G_CALLBACK(onRead));
    connect("handle-write", G_CALLBACK(onWrite));
    connect("client-connected", G_CALLBACK(onConnected));
    GError* error = nullptr;
    // Attached last, when the FIFO is filled and the signals are connected, so that no client can
    // arrive before there is something to answer it.
    if (!umockdev_testbed_attach_ioctl(testbed_, a.node.c_str(), a.handler, &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("vboard: cannot attach to " + a.node + ": " + message);
    }
}

Session& Core::session(Attachment& a, UMockdevIoctlClient* client) {
    // Looks the session up by client and makes it on first use, so callers need not care whether
    // the connect signal came before. References into the map stay valid when other sessions are
    // added.
    auto it = a.sessions.find(client);
    if (it == a.sessions.end()) {
        Session s;
        // While the session holds this reference the client's address cannot be reused, which
        // keeps it fit to be the map's key. vanished() gives the reference back.
        s.client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
        it = a.sessions.emplace(client, std::move(s)).first;
    }
    return it->second;
}

void Core::connected(Attachment& a, UMockdevIoctlClient* client) {
    // Clears out closed clients first, so that a claim left by one of them does not stand in the
    // way of the new one.
    sweep(a);
    session(a, client);
    // sweep() runs only when some client asks something, and a board
    // unplugged under open handles is asked nothing more: watch each client
    // too, so that its session, claim and the node of a gone board go soon
    // after its close.
    if (worker_ != nullptr) {
        GSource* source = g_timeout_source_new(WatchMs);
        // The source owns the ClientRef and frees it through drop() when it is removed.
        g_source_set_callback(source, onWatch, ClientRef::make(a, client), ClientRef::drop);
        g_source_attach(source, worker_);
        // The context holds its own reference from the attach, so ours can go.
        g_source_unref(source);
    }
}

// umockdev 0.17.16 tells of a closed descriptor neither by client-vanished
// nor by notifying its connected property, which does turn false; so the
// sessions are checked whenever one of them matters.
void Core::sweep(Attachment& a) {
    // Collected first and handled afterwards, because vanished() erases from a.sessions and would
    // invalidate the iterator of this loop.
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

void Core::vanished(Attachment& a, UMockdevIoctlClient* client) {
    // Both the watch and sweep() report closed clients, so the second report must be harmless.
    auto it = a.sessions.find(client);
    if (it == a.sessions.end()) {
        return;
    }
    // Closing the node releases its claim and kills its URBs, as in usbfs.
    if (a.claimedBy == client) {
        setHolder(a, nullptr);
    }
    // The reference is dropped outside the lock, when the guard ends. It has to be read from the
    // session before the erase on the next line.
    unrefLater(it->second.client);
    a.sessions.erase(it);
    // Its NAKed writes are gone with it; another client's may now go.
    service(a);
    updateFifo(a);
    if (a.gone && a.sessions.empty()) {
        // The pipe of an unplugged board stays open until its last client has closed, since
        // clients may still be polling it or reaping from it.
        closeFifo(a);
    }
}

bool Core::read(Attachment& a, UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    Session& s = session(a, client);
    if (a.gone) {
        done(client, -1, ENODEV);
        return true;
    }
    // read() on a usbfs node gives the device and configuration descriptors.
    std::vector<std::uint8_t> blob =
        a.rootHub() ? usb::hub::deviceDescriptor(hubBcd_) : usb::deviceDescriptor();
    std::vector<std::uint8_t> config =
        a.rootHub() ? usb::hub::configDescriptor() : usb::configDescriptor();
    blob.insert(blob.end(), config.begin(), config.end());
    std::size_t n = 0;
    // At the end n stays 0, which the client sees as end of file. A 50-byte blob read 32 bytes at
    // a time gives 32, 18 and then 0. The offset belongs to the session, so two open descriptors
    // read independently.
    if (s.readOffset < blob.size()) {
        n = std::min(static_cast<std::size_t>(arg->data_len), blob.size() - s.readOffset);
        std::memcpy(arg->data, blob.data() + s.readOffset, n);
    }
    s.readOffset += n;
    done(client, static_cast<long>(n), 0);
    return true;
}

bool Core::ioctl(Attachment& a, UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // Not a usbfs request; it is left to umockdev, and no session is made for it.
    if (_IOC_TYPE(request) != 'U') {
        return false;
    }
    sweep(a);
    // Fetched after sweep(), which can erase sessions. The reference is used until the end of the
    // function.
    Session& s = session(a, client);
    // Reaping goes on after an unplug, as USBDEVFS_CAP_REAP_AFTER_DISCONNECT promises; other
    // requests get ENODEV from then on.
    const bool reaping = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
    if (a.gone && !reaping) {
        done(client, -1, ENODEV);
        return true;
    }
    // Answers an interface request once its claim check is through.
    auto claimed = [&](int rc) {
        if (rc == Deferred) {
            // Nothing is sent to the client: its request stays open. The caller must not answer
            // either, which false tells it.
            return false;
        }
        if (rc != 0) {
            done(client, -1, rc);
        }
        // True means that the claim holds and that the caller still owes the answer; on false the
        // client either has its error or is waiting.
        return rc == 0;
    };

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
    case USBDEVFS_DISCONNECT_CLAIM:
    case USBDEVFS_RELEASEINTERFACE: {
        // All begin with the interface number.
        unsigned int ifno = 0;
        if (!readArg(arg, ifno)) {
            done(client, -1, EFAULT);
        } else if (request == USBDEVFS_RELEASEINTERFACE) {
            const int rc = releaseInterface(a, client, ifno);
            // rc is 0 or a positive errno, as done() wants it.
            done(client, rc == 0 ? 0 : -1, rc);
        } else if (claimed(takeInterface(a, s, client, ifno))) {
            done(client, 0, 0);
        }
        break;
    }
    case USBDEVFS_SETINTERFACE: {
        usbdevfs_setinterface si{};
        if (!readArg(arg, si)) {
            done(client, -1, EFAULT);
        } else if (claimed(takeInterface(a, s, client, si.interface))) {
            if (si.altsetting != 0) {
                // The interface has alternate setting 0 alone.
                done(client, -1, EINVAL);
            } else {
                // Choosing a setting, even the current one, starts the interface's endpoints
                // afresh, so both halts go.
                a.haltOut = a.haltIn = false;
                done(client, 0, 0);
            }
        }
        break;
    }
    case USBDEVFS_SETCONFIGURATION: {
        int config = 0;
        if (!readArg(arg, config)) {
            done(client, -1, EFAULT);
        } else if (a.claimedBy != nullptr || a.rootHub()) {
            done(client, -1, EBUSY); // usbfs refuses while a driver holds an interface
        } else if (config != Board::Configuration && config != 0 && config != -1) {
            done(client, -1, EINVAL);
        } else {
            // The same configuration again still goes to the board, which
            // starts its endpoints afresh; 0 and -1 leave it unconfigured.
            setConfigured(a, config == Board::Configuration);
            // The halts go before the replies: dropReplies() runs service(), which may feed
            // waiting writes to the firmware, and an answer made while haltIn is set would be
            // thrown away.
            a.haltOut = a.haltIn = false;
            dropReplies(a);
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
            // Endpoint 0 in either direction, 0x00 or 0x80, needs no claim and holds no halt here.
            done(client, 0, 0);
        } else if (a.rootHub()
                       ? ep != usb::hub::StatusEndpoint
                       : !a.configured || (ep != Board::EndpointOut && ep != Board::EndpointIn)) {
            done(client, -1, ENOENT);
        } else if (claimed(takeInterface(a, s, client, 0))) {
            // RESETEP passes the same checks and succeeds too, but leaves the board's halt in
            // place.
            if (request == USBDEVFS_CLEAR_HALT) {
                (ep == Board::EndpointOut ? a.haltOut : a.haltIn) = false;
            }
            done(client, 0, 0);
        }
        break;
    }
    case USBDEVFS_RESET:
        if (a.rootHub()) {
            done(client, -1, EISDIR); // the kernel resets no root hub
            break;
        }
        a.haltOut = a.haltIn = false;
        // A SET_CONFIGURATION sent as a control transfer changes deviceConfigured alone. A reset
        // brings the board back in line with a.configured, the host's view.
        a.deviceConfigured = a.configured;
        dropReplies(a);
        done(client, 0, 0);
        break;
    case USBDEVFS_GETDRIVER: {
        DataRef d = resolve(arg, 0, sizeof(usbdevfs_getdriver));
        if (!d) {
            done(client, -1, EFAULT);
            break;
        }
        usbdevfs_getdriver gd{};
        std::memcpy(&gd, d->data, sizeof gd);
        const char* driver = nullptr;
        if (gd.interface == 0 && a.configured) {
            driver = a.rootHub() ? "hub" : a.claimedBy != nullptr ? "usbfs" : nullptr;
        }
        if (driver == nullptr) {
            // ENODATA says that the interface exists without a driver, EINVAL that there is no
            // such interface, as is also the case while the device is unconfigured.
            done(client, -1, gd.interface == 0 && a.configured ? ENODATA : EINVAL);
            break;
        }
        std::snprintf(gd.driver, sizeof gd.driver, "%s", driver);
        // The whole struct goes back into the resolved copy, with the interface number as the
        // client gave it.
        std::memcpy(d->data, &gd, sizeof gd);
        done(client, 0, 0);
        break;
    }
    case USBDEVFS_IOCTL: {
        usbdevfs_ioctl io{};
        if (!readArg(arg, io)) {
            done(client, -1, EFAULT);
        } else if (static_cast<unsigned long>(io.ioctl_code) == USBDEVFS_DISCONNECT) {
            // The hub driver stays on its hub; the board's interface has no kernel driver.
            done(client, -1, a.rootHub() ? EPERM : ENODATA);
        } else if (static_cast<unsigned long>(io.ioctl_code) == USBDEVFS_CONNECT) {
            // There is no kernel driver to bring back, so reattaching succeeds without doing
            // anything.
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
        // Set for low-speed devices only; a full-speed one reports 0.
        info.slow = 0;
        std::memcpy(d->data, &info, sizeof info);
        done(client, 0, 0);
        break;
    }
    case USBDEVFS_GET_SPEED:
        // The speed is the ioctl's return value itself; nothing is written through the argument.
        done(client, SpeedFull, 0);
        break;
    case USBDEVFS_DROP_PRIVILEGES:
    case USBDEVFS_FORBID_SUSPEND:
    case USBDEVFS_ALLOW_SUSPEND:
        // Accepted without effect, since the emulation has neither privileges nor suspend to
        // manage.
        done(client, 0, 0);
        break;
    case USBDEVFS_SUBMITURB:
        // submit() answers the client itself, or leaves the request open when its claim is
        // deferred, so there is no done() here.
        submit(a, s, client, arg);
        break;
    case USBDEVFS_DISCARDURB: {
        unsigned long address = 0;
        // The argument is the URB's address itself, not a pointer to it, so it is compared with
        // the client address that submit() recorded and is not resolved.
        std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, arg->data_len));
        auto matches = [&](const Urb& u) { return u.address == address; };
        if (auto it = std::find_if(s.pending.begin(), s.pending.end(), matches);
            it != s.pending.end()) {
            // A discarded URB is not finished with: it moves to completed with -ENOENT, and the
            // client still has to reap it. Bytes it has already received stay counted in actual.
            it->status = -ENOENT;
            s.completed.push_back(std::move(*it));
            s.pending.erase(it);
            done(client, 0, 0);
        } else if (auto out = std::find_if(s.outPending.begin(), s.outPending.end(), matches);
                   out != s.outPending.end()) {
            // A write the board NAKed: what it took before stays taken.
            out->status = -ENOENT;
            // With 64-byte packets, a 150-byte write discarded after 2 packets reports 128 bytes.
            out->actual = std::min(out->length, out->sent * static_cast<int>(Board::MaxPacketSize));
            s.completed.push_back(std::move(*out));
            s.outPending.erase(out);
            done(client, 0, 0);
            service(a);
        } else if (auto late = std::find_if(s.delayed.begin(), s.delayed.end(), matches);
                   late != s.delayed.end()) {
            // Its transfer is over and merely held back by the timing. Since the caller is told
            // that it is done, it is made reapable right away.
            s.completed.push_back(std::move(*late));
            s.delayed.erase(late);
            done(client, -1, EINVAL); // done already: the caller reaps it
        } else {
            done(client, -1, EINVAL);
        }
        break;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        // Looked at before a.gone, so that URBs completed by an unplug can be collected before
        // ENODEV is reported.
        if (!s.completed.empty()) {
            reap(s, arg);
        } else if (a.gone) {
            done(client, -1, ENODEV);
        } else if (request == USBDEVFS_REAPURBNDELAY) {
            done(client, -1, EAGAIN);
        } else {
            // The call gets no answer now and blocks its client. serviceParked() answers it, after
            // some later request or from onService().
            s.parked = true; // answered when one of its URBs completes
        }
        break;
    default:
        handled = false; // umockdev answers ENOTTY
        break;
    }
    // One client's request can complete another's URB, so parked clients of all sessions are
    // looked at after each request. This also refreshes the FIFO, for example after a reap has
    // emptied completed.
    serviceParked(a);
    return handled;
}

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
    // Masks the direction bit, so both 0x00 and 0x80 count as the control endpoint.
    const bool controlEndpoint = (st.endpoint & 0x7F) == 0;
    const bool bulkEndpoint =
        !a.rootHub() && a.configured &&
        (st.endpoint == Board::EndpointOut || st.endpoint == Board::EndpointIn);
    const bool hubEndpoint = a.rootHub() && st.endpoint == usb::hub::StatusEndpoint;
    // usbfs looks the endpoint up first: unknown, or gone with the configuration.
    if (!controlEndpoint && !bulkEndpoint && !hubEndpoint) {
        done(client, -1, ENOENT);
        return true;
    }
    Urb urb;
    // The struct's address in the client's memory, by which DISCARDURB finds the URB again.
    urb.address = ud->client_addr;
    urb.type = st.type;
    urb.endpoint = st.endpoint;
    urb.flags = st.flags;
    urb.length = st.buffer_length;
    if (st.buffer_length > 0) {
        // Resolved as a child of the URB struct, from the pointer in its buffer field. A
        // zero-length URB skips this and keeps a null buffer.
        urb.buffer = umockdev_ioctl_data_resolve(ud.get(), offsetof(usbdevfs_urb, buffer),
                                                 static_cast<gsize>(st.buffer_length), nullptr);
        if (urb.buffer == nullptr) {
            done(client, -1, EFAULT);
            return true;
        }
    }

    switch (st.type) {
    case USBDEVFS_URB_TYPE_CONTROL: {
        if (!controlEndpoint || urb.length < static_cast<int>(usb::SetupSize)) {
            done(client, -1, EINVAL);
            return true;
        }
        const usb::Setup su = usb::parseSetup(
            std::span<const std::uint8_t, usb::SetupSize>(urb.data(), usb::SetupSize));
        // The buffer must hold the setup packet and wLength bytes of data: reading an 18-byte
        // descriptor takes 8 + 18 = 26 bytes. control() copies its reply on the strength of this
        // check.
        if (su.length + usb::SetupSize > static_cast<std::size_t>(urb.length)) {
            done(client, -1, EINVAL);
            return true;
        }
        // A request to an interface or one of its endpoints claims it, as usbfs does.
        const int rc = checkRecipient(a, s, client, su.requestType, su.index);
        if (rc == Deferred) {
            // No done() here: the request stays open until its claim is settled.
            return true;
        }
        if (rc != 0) {
            done(client, -1, rc);
            return true;
        }
        // Ownership of the struct moves to the Urb only now that the checks are through; on the
        // earlier returns `ud` still drops it.
        urb.urb = ud.release();
        control(a, urb);
        // Control transfers complete at once, without passing through service() or the delay in
        // finish().
        s.completed.push_back(std::move(urb));
        break;
    }
    case USBDEVFS_URB_TYPE_BULK:
    case USBDEVFS_URB_TYPE_INTERRUPT: {
        // usbfs takes either type on either kind of endpoint; the board has bulk ones.
        if (controlEndpoint) {
            done(client, -1, EINVAL);
            return true;
        }
        // Bulk traffic claims interface 0 if the client has not done so, as usbfs does.
        const int rc = takeInterface(a, s, client, 0);
        if (rc == Deferred) {
            return true;
        }
        if (rc != 0) {
            done(client, -1, rc);
            return true;
        }
        urb.urb = ud.release();
        if (st.endpoint == Board::EndpointOut) {
            // Noted before bulkOut(), which can itself set a.dying by delivering a packet. If the
            // board was dying already, this write ends it. If it began dying just now, it goes at
            // once only when a read is pending; otherwise bulkIn() ends it at the next read.
            const bool wasDying = a.dying;
            bulkOut(a, s, std::move(urb));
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
        // Isochronous URBs fit no endpoint here.
        done(client, -1, EINVAL);
        return true;
    }
    // Reports that the URB was accepted, even if it has already failed; the transfer's own status
    // reaches the client when it reaps.
    done(client, 0, 0);
    updateFifo(a);
    return true;
}

void Core::control(Attachment& a, Urb& urb) {
    const usb::Setup su =
        usb::parseSetup(std::span<const std::uint8_t, usb::SetupSize>(urb.data(), usb::SetupSize));
    std::vector<std::uint8_t> reply;
    const bool ok = a.rootHub() ? hubRequest(a, su, reply) : boardRequest(a, su, reply);
    if (!ok) {
        // A refused request is a stall, which usbfs reports as EPIPE in the URB and not as an
        // error of the ioctl.
        urb.status = -EPIPE;
        urb.actual = 0;
        return;
    }
    urb.status = 0;
    if ((su.requestType & 0x80) != 0) {
        // Never more than the host asked for: an 18-byte descriptor requested with wLength 8 is
        // cut to 8 bytes.
        const std::size_t n = std::min<std::size_t>(reply.size(), su.length);
        std::memcpy(urb.data() + usb::SetupSize, reply.data(), n);
        // Counts the data alone, without the 8 setup bytes in front of it in the buffer.
        urb.actual = static_cast<int>(n);
    } else {
        urb.actual = su.length;
    }
}

namespace {
// The recipient bits of bmRequestType, unscoped so that they compare directly with the masked
// integers below.
enum Recipient { Device = 0, Interface = 1, Endpoint = 2, Other = 3 };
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
    const bool in = (su.requestType & 0x80) != 0;
    // Bits 5 and 6 hold the type, bit 7 the direction and the low five bits the recipient: 0x82 is
    // a standard IN request to an endpoint.
    const int kind = (su.requestType >> 5) & 0x03;
    const int recipient = su.requestType & 0x1F;
    // Returns a pointer so that the same lookup serves for reading and for changing a halt;
    // nullptr stands for an endpoint the board does not have.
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
    switch (su.request) {
    case GetStatus:
        if (!in) {
            return false;
        }
        if (recipient == Device || (recipient == Interface && su.index == Board::Interface) ||
            (recipient == Endpoint && (su.index & 0x7F) == 0)) {
            // Two zero bytes: bus powered without remote wakeup for the device, and no halt for
            // endpoint 0.
            reply = {0, 0};
            return true;
        }
        if (recipient == Endpoint && halt(su.index) != nullptr) {
            reply = {static_cast<std::uint8_t>(*halt(su.index) ? 1 : 0), 0};
            return true;
        }
        return false;
    case ClearFeature:
    case SetFeature:
        if (!in && recipient == Endpoint && su.value == 0 /* ENDPOINT_HALT */) {
            if ((su.index & 0x7F) == 0) {
                // Endpoint 0 keeps no halt state, so setting or clearing one succeeds without
                // effect.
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
        reply = descriptor(su, usb::deviceDescriptor(), usb::configDescriptor(),
                           {Manufacturer, Product, b.serial});
        // A full-speed-only device stalls the device qualifier, as USB 2.0 asks.
        return !reply.empty();
    case GetConfiguration:
        if (in && recipient == Device) {
            // Reports the board's own state, which can differ from a.configured after a
            // SET_CONFIGURATION sent as a control transfer.
            reply = {static_cast<std::uint8_t>(a.deviceConfigured ? Board::Configuration : 0)};
            return true;
        }
        return false;
    case SetConfiguration:
        // 0 leaves it in the address state, as USB 2.0 has it; either way its
        // endpoints start afresh, the reply buffers empty.
        if (!in && recipient == Device && (su.value == Board::Configuration || su.value == 0)) {
            // Only the board's side changes. submit() goes on accepting bulk URBs by a.configured,
            // and bulkOut() and bulkIn() then fail them with -EPROTO if the board is unconfigured.
            a.deviceConfigured = su.value != 0;
            // Cleared before dropReplies(), whose service() run would lose new replies to a halted
            // IN endpoint.
            a.haltOut = a.haltIn = false;
            dropReplies(a);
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
            if (in && (recipient == Interface || recipient == Endpoint)) {
                reply = {0, 0};
                return true;
            }
            return false;
        case GetDescriptor:
            if (!in || recipient != Device) {
                return false;
            }
            // The kernel's root hubs number their strings serial 1, product 2, manufacturer 3.
            reply =
                descriptor(su, usb::hub::deviceDescriptor(hubBcd_), usb::hub::configDescriptor(),
                           {HubSerial, HubProduct, hubManufacturer_});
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
    if (kind != TypeClass || !in) {
        // Class requests that would change the hub, such as setting a port feature, stall.
        return false;
    }
    if (su.request == GetDescriptor && recipient == Device && (su.value >> 8) == 0x29) {
        reply = usb::hub::hubDescriptor();
        return true;
    }
    if (su.request == GetStatus && recipient == Device) {
        // Two bytes of hub status and two of changes, with nothing to report in either.
        reply = {0, 0, 0, 0};
        return true;
    }
    if (su.request == GetStatus && recipient == Other && su.index >= 1 &&
        su.index <= usb::hub::Ports) {
        bool connected = false;
        for (const auto& other : byAddress_) {
            // An attachment without a board is passed over, and so is one that is unplugged but
            // still held open by clients.
            if (other && !other->gone && other->board && other->board->port == su.index) {
                connected = true;
            }
        }
        // PORT_POWER, and CONNECTION and ENABLE with a board: a full-speed one.
        const std::uint16_t status = 0x0100 | (connected ? 0x0003 : 0);
        // Low byte first, then two bytes of change bits that stay 0: a connected port has status
        // 0x0103 and answers 03 01 00 00, an empty one 00 01 00 00.
        reply = {static_cast<std::uint8_t>(status & 0xFF), static_cast<std::uint8_t>(status >> 8),
                 0, 0};
        return true;
    }
    return false;
}

void Core::bulkOut(Attachment& a, Session& s, Urb urb) {
    if (a.dying) {
        urb.status = -ESHUTDOWN;
    } else if (a.rootHub() || !a.deviceConfigured) {
        urb.status = -EPROTO; // nothing answers on the endpoint
    } else if (a.haltOut) {
        urb.status = -EPIPE;
    } else if (a.board->faults.take(Fault::StallOut)) {
        // The halt outlasts the fault that caused it: later writes fail with -EPIPE until
        // something clears haltOut.
        a.haltOut = true;
        urb.status = -EPIPE;
    } else {
        // Numbers are shared by reads and writes of all sessions on the attachment, so the oldest
        // waiting URB can be found across clients.
        urb.seq = a.nextSeq++;
        // Queued even when a reply buffer is free, so that it cannot overtake an older write that
        // is still waiting. service() may finish it right away.
        s.outPending.push_back(std::move(urb));
        service(a);
        return;
    }
    finish(s, std::move(urb));
}

void Core::bulkIn(Attachment& a, Session& s, Urb urb) {
    if (a.rootHub()) {
        // The status endpoint belongs to the hub driver, which never lets go.
        urb.status = -EPROTO;
        finish(s, std::move(urb));
        return;
    }
    if (!a.deviceConfigured) {
        urb.status = -EPROTO;
        finish(s, std::move(urb));
        return;
    }
    if (a.haltIn) {
        urb.status = -EPIPE;
        finish(s, std::move(urb));
        return;
    }
    urb.seq = a.nextSeq++;
    s.pending.push_back(std::move(urb));
    if (a.dying) {
        vanish(a); // fails the read just submitted with -ESHUTDOWN
        return;
    }
    // A reply may be buffered already, in which case this read completes here; taking it frees a
    // buffer, and a waiting write can follow.
    service(a);
}

int Core::repliesHeld(const Attachment& a) const {
    // Counts final packets, so a reply occupies one buffer until its last packet is taken. With
    // 64-byte packets a 100-byte reply is queued as 64 + 36 bytes and counts as 1 until the 36 are
    // read.
    return static_cast<int>(std::count_if(a.inPackets.begin(), a.inPackets.end(),
                                          [](const InPacket& p) { return p.last; }));
}

void Core::dropReplies(Attachment& a) {
    a.inPackets.clear();
    // The emptied buffers let waiting writes through. Callers that also clear halts must do so
    // first.
    service(a);
}

void Core::service(Attachment& a) {
    // Taking a reply frees a buffer for pumpOut(), and a delivered command can make a reply for
    // fillIn(), so the two run by turns until neither moves a packet. Each step uses up a queued
    // packet, so the loop ends.
    while (pumpOut(a) | fillIn(a)) {
    }
}

// Hands the oldest NAKed OUT packets to the firmware while a reply buffer is
// free; the board takes no command it could not answer.
bool Core::pumpOut(Attachment& a) {
    bool progress = false;
    for (;;) {
        // Picked anew after each finished URB. A session's queue is in order of seq, so comparing
        // the front elements is enough to find the oldest.
        Session* owner = nullptr;
        for (auto& [client, s] : a.sessions) {
            if (!s.outPending.empty() &&
                (owner == nullptr || s.outPending.front().seq < owner->outPending.front().seq)) {
                owner = &s;
            }
        }
        if (owner == nullptr || a.gone) {
            return progress;
        }
        Urb& u = owner->outPending.front();
        const int packets = outPackets(u);
        const int mps = static_cast<int>(Board::MaxPacketSize);
        while (u.sent < packets) {
            // Checked before each packet, as the one just delivered may have filled the last
            // buffer or started the board dying. u.sent remembers the position, and the next call
            // goes on from there.
            if (a.dying || repliesHeld(a) >= ReplyBuffers) {
                return progress;
            }
            // For a closing empty packet the offset equals the length. With 64-byte packets, 128
            // bytes and the zero-packet flag give offsets 0, 64 and 128 with lengths 64, 64 and 0.
            const int offset = std::min(u.length, u.sent * mps);
            const int len = std::min(u.length - offset, mps);
            const Clock::time_point at = bookPacket(Clock::now());
            deliverPacket(
                a,
                len > 0 ? std::vector<std::uint8_t>(u.data() + offset, u.data() + offset + len)
                        : std::vector<std::uint8_t>{},
                at);
            ++u.sent;
            // Overwritten by each packet, so it ends as the time of the last one, which finish()
            // waits for.
            u.due = at;
            progress = true;
        }
        u.actual = u.length;
        u.status = 0;
        // Moves the URB out of the queue's front element, so it has to come before the pop.
        finish(*owner, std::move(u));
        owner->outPending.pop_front();
    }
}

void Core::deliverPacket(Attachment& a, std::vector<std::uint8_t> packet, Clock::time_point at) {
    BoardState& b = *a.board;
    // Bounds the log by dropping the oldest packet before a new one is added.
    if (b.received.size() >= MaxLogged) {
        b.received.pop_front();
    }
    b.received.push_back(packet);
    // Only queued here; the observer is called when the guard ends, outside the lock.
    queue(b, Event{EventKind::Received, b.index, packet, false});
    const bool ledBefore = b.firmware.led3();
    std::vector<std::uint8_t> reply = b.firmware.receive(packet);
    if (b.firmware.led3() != ledBefore) {
        queue(b, Event{EventKind::Led, b.index, {}, b.firmware.led3()});
    }
    FaultSet::Outcome out = b.faults.shapeReply(std::move(reply));
    if (out.vanish) {
        // The command was received and stays logged, but no reply is made. submit() or bulkIn()
        // takes the board away later.
        a.dying = true;
        return;
    }
    if (out.stallIn) {
        a.haltIn = true;
        // Reads that are waiting now fail here; those submitted later fail in bulkIn() until the
        // halt is cleared.
        failPendingIn(a, -EPIPE);
        return;
    }
    // A halted IN endpoint sends nothing; a reply made meanwhile is lost
    // rather than answering some later read.
    if (out.reply.empty() || a.haltIn) {
        return;
    }
    queue(b, Event{EventKind::Sent, b.index, out.reply, false});
    // A reply longer than a packet goes out as full packets and a short one,
    // all from one buffer.
    const Clock::time_point ready = replyReady(at);
    // The reply is not empty at this point, so the loop makes at least one packet. With 64-byte
    // packets 130 bytes go out as 64, 64 and 2; exactly 64 go out as a single packet, with no
    // empty one after it.
    std::size_t offset = 0;
    do {
        const std::size_t len = std::min(out.reply.size() - offset, Board::MaxPacketSize);
        a.inPackets.push_back({{out.reply.begin() + static_cast<std::ptrdiff_t>(offset),
                                out.reply.begin() + static_cast<std::ptrdiff_t>(offset + len)},
                               offset + len == out.reply.size(),
                               ready});
        offset += len;
    } while (offset < out.reply.size());
}

// Hands buffered IN packets to the oldest pending IN URBs. A URB completes on
// a short packet or when full; a packet larger than the room left is babble.
bool Core::fillIn(Attachment& a) {
    bool progress = false;
    while (!a.inPackets.empty()) {
        Session* owner = nullptr;
        for (auto& [client, s] : a.sessions) {
            if (!s.pending.empty() &&
                (owner == nullptr || s.pending.front().seq < owner->pending.front().seq)) {
                owner = &s;
            }
        }
        if (owner == nullptr) {
            // With no read waiting, the packets stay buffered and keep their reply buffers
            // occupied, which is what holds back further writes.
            return progress;
        }
        Urb& u = owner->pending.front();
        const InPacket& p = a.inPackets.front();
        // Measured from what the URB has so far, as it may have taken full packets in earlier
        // rounds.
        const std::size_t room = static_cast<std::size_t>(u.length - u.actual);
        const std::size_t n = std::min(room, p.bytes.size());
        // A zero-length URB has no buffer, so its data pointer must not reach memcpy().
        if (n > 0) {
            std::memcpy(u.data() + u.actual, p.bytes.data(), n);
        }
        u.actual += static_cast<int>(n);
        // The transfer can start neither before now nor before the reply is ready, whichever is
        // later.
        u.due = bookPacket(std::max(Clock::now(), p.ready));
        bool finished = false;
        if (p.bytes.size() > room) {
            // The part that fits is kept and the rest is lost when the packet is popped: a 64-byte
            // packet for a 10-byte URB leaves 10 bytes and -EOVERFLOW.
            u.status = -EOVERFLOW;
            finished = true;
        } else {
            // With 64-byte packets, a 128-byte URB stays pending after one full packet. A second
            // full one fills it, while a 20-byte one ends it early with 84 bytes.
            finished = p.bytes.size() < Board::MaxPacketSize || u.actual == u.length;
        }
        // `p` refers to this element, so it must not be used from here on.
        a.inPackets.pop_front();
        progress = true;
        if (finished) {
            finish(*owner, std::move(u));
            owner->pending.pop_front();
        }
    }
    return progress;
}

// Done; with full-speed timing not visible before the frame its last packet
// went in.
void Core::finish(Session& s, Urb urb) {
    if (urb.due > Clock::now()) {
        // Read before the URB is moved away, as the timer still needs it.
        const Clock::time_point due = urb.due;
        s.delayed.push_back(std::move(urb));
        armTimer(due);
        return;
    }
    s.completed.push_back(std::move(urb));
}

void Core::failPendingIn(Attachment& a, int status) {
    for (auto& [client, s] : a.sessions) {
        while (!s.pending.empty()) {
            // Sets the status alone: bytes from packets that had already arrived stay counted in
            // actual. The URB goes straight to completed, without the delay of finish().
            s.pending.front().status = status;
            s.completed.push_back(std::move(s.pending.front()));
            s.pending.pop_front();
        }
    }
}

void Core::failPendingOut(Attachment& a, int status) {
    for (auto& [client, s] : a.sessions) {
        while (!s.outPending.empty()) {
            Urb& u = s.outPending.front();
            u.status = status;
            // Counts the packets the board took before the failure, as DISCARDURB does.
            u.actual = std::min(u.length, u.sent * static_cast<int>(Board::MaxPacketSize));
            s.completed.push_back(std::move(u));
            s.outPending.pop_front();
        }
    }
}

void Core::reap(Session& s, UMockdevIoctlData* arg) {
    // The caller must have checked that completed is not empty. URBs are given back in the order
    // they completed.
    Urb u = std::move(s.completed.front());
    s.completed.pop_front();
    // Points into the resolved copy of the client's struct, so these results reach the client's
    // own memory through umockdev.
    auto* st = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
    st->status = u.status;
    st->actual_length = u.actual;
    st->error_count = 0;
    DataRef slot = resolve(arg, 0, sizeof(void*));
    if (!slot) {
        done(s.client, -1, EFAULT);
        return;
    }
    // Stores the URB's client address in the client's pointer variable. It has to come before
    // done(), which lets the client run on.
    umockdev_ioctl_data_set_ptr(slot.get(), 0, u.urb);
    done(s.client, 0, 0);
}

void Core::serviceParked(Attachment& a) {
    for (auto& [client, s] : a.sessions) {
        if (!s.parked) {
            continue;
        }
        if (!s.completed.empty()) {
            // Cleared as the call is answered, so that one blocked reap gets one answer.
            s.parked = false;
            // The client is still blocked in its REAPURB, so its current argument is the one that
            // call passed.
            reap(s, umockdev_ioctl_client_get_arg(s.client));
        } else if (a.gone) {
            s.parked = false;
            // Reached only with nothing left to reap, so a blocked client gets its last URBs
            // before it hears ENODEV.
            done(s.client, -1, ENODEV);
        }
    }
    updateFifo(a);
}

void Core::postService(const std::shared_ptr<Attachment>& a) {
    // Without a worker context or a session there can be no parked reap to answer.
    if (worker_ == nullptr || a->sessions.empty()) {
        return;
    }
    // Answering a parked reap talks to its client, which is the worker's job;
    // an idle source defers it even when this already is the worker, which
    // holds the lock now.
    GSource* source = g_idle_source_new();
    // The source's own reference keeps the attachment alive until onService() has run.
    g_source_set_callback(source, onService, new AttachmentRef(a), dropService);
    g_source_attach(source, worker_);
    g_source_unref(source);
}

void Core::updateFifo(Attachment& a) {
    if (a.fifo < 0) {
        return;
    }
    // The attachment has one FIFO for all its clients, so a completed URB in one session makes the
    // node poll writable for the others as well; their non-blocking reap then gives EAGAIN.
    bool ready = false;
    for (const auto& [client, s] : a.sessions) {
        if (!s.completed.empty()) {
            ready = true;
            break;
        }
    }
    // The pipe is already in the right state, so the system calls can be skipped.
    if (ready == a.fifoReady) {
        return;
    }
    char buf[FifoSize] = {};
    if (ready) {
        // Reads until nothing is left: an empty pipe polls writable, which clients take for a URB
        // to reap.
        while (::read(a.fifo, buf, sizeof buf) > 0) {
        }
    } else {
        // Writes until the pipe refuses more, so that it no longer polls writable. The bytes
        // themselves mean nothing.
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
    // Marks the FIFO as closed, so that later calls of updateFifo() and closeFifo() return at once
    // and do not touch a descriptor number that may since belong to something else.
    a.fifo = -1;
}

} // namespace vboard::detail
