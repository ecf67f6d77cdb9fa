// usbfs as the kernel answers it on a device's node: the ioctls libusb and
// lsusb use, the sessions of open descriptors, URBs submitted and reaped, and
// the node's FIFO that poll() waits on. Control requests are answered in
// Requests.cpp, endpoint 1's data in Endpoint.cpp.
#include "Core.h"

#include "BoardProtocol.h"
#include "VboardIoctl.h"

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

constexpr std::uint32_t Capabilities =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
    USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
    USBDEVFS_CAP_DROP_PRIVILEGES;
constexpr long SpeedFull = 2; // enum usb_device_speed
constexpr guint WatchMs = 10; // how soon a closed descriptor's claim and session go
constexpr int FifoSize = 4096;

// The client's link to its FIFO and the folders made for it.
void removeLinks(const std::string& folder, const std::string& node) {
    std::string path = folder + node;
    ::unlink(path.c_str());
    while (path.size() > folder.size()) {
        path.erase(path.rfind('/'));
        ::rmdir(path.c_str());
    }
}

using AttachmentRef = std::shared_ptr<Attachment>;

// An owned reference to resolved client memory.
class DataRef {
public:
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
    UMockdevIoctlData* release() { return std::exchange(p_, nullptr); }

private:
    UMockdevIoctlData* p_;
};

DataRef resolve(UMockdevIoctlData* parent, std::size_t offset, std::size_t length) {
    return DataRef(umockdev_ioctl_data_resolve(parent, offset, length, nullptr));
}

template <typename T> bool readArg(UMockdevIoctlData* arg, T& value) {
    DataRef d = resolve(arg, 0, sizeof(T));
    if (!d) {
        return false;
    }
    std::memcpy(&value, d->data, sizeof(T));
    return true;
}

// Under the lock; sent once it is let go (Core::answer).
void done(UMockdevIoctlClient* client, long result, int error) {
    Core::get().answer(client, result, error);
}

void dropRef(gpointer data, GClosure*) {
    delete static_cast<AttachmentRef*>(data);
}

// The client's memory that the request will read, fetched before the lock is
// taken: each fetch is a round trip to the client, which other boards' workers
// need not wait for. umockdev keeps what it fetched, so the handler's own
// resolves find it there.
void prefetch(unsigned long request, UMockdevIoctlData* arg) {
    if ((_IOC_TYPE(request) != 'U' && request != VBOARD_IOC_FIFO) || _IOC_SIZE(request) == 0 ||
        _IOC_DIR(request) == _IOC_NONE) {
        return;
    }
    DataRef d = resolve(arg, 0, _IOC_SIZE(request));
    if (d && request == USBDEVFS_SUBMITURB) {
        usbdevfs_urb st{};
        std::memcpy(&st, d->data, sizeof st);
        if (st.buffer_length > 0) {
            DataRef buffer = resolve(d.get(), offsetof(usbdevfs_urb, buffer),
                                     static_cast<std::size_t>(st.buffer_length));
        }
    }
}

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    AttachmentRef a = *static_cast<AttachmentRef*>(data);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    Core& core = Core::get();
    // libusb ends each round of reaps with one that finds nothing: it is
    // answered before any of the client's memory is fetched.
    if (request == USBDEVFS_REAPURBNDELAY) {
        Core::Guard guard(core);
        core.noteWorker(*a);
        if (core.nothingToReap(*a, client)) {
            return TRUE;
        }
    }
    prefetch(request, umockdev_ioctl_client_get_arg(client));
    Core::Guard guard(core);
    core.noteWorker(*a);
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
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return TRUE;
}

void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    AttachmentRef a = *static_cast<AttachmentRef*>(data);
    Core& core = Core::get();
    Core::Guard guard(core);
    core.noteWorker(*a);
    core.connected(*a, client);
}

// Descriptors closed on a worker's nodes, found by polling: see Core::connected.
gboolean onWatch(gpointer worker) {
    Core& core = Core::get();
    Core::Guard guard(core);
    return core.sweepWatched(static_cast<GMainContext*>(worker)) ? G_SOURCE_CONTINUE
                                                                 : G_SOURCE_REMOVE;
}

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

} // namespace

void ReadyFifo::adopt(int pipe) {
    fd = pipe;
    ready = true;
    const int size = ::fcntl(fd, F_SETPIPE_SZ, FifoSize);
    room = size == FifoSize ? static_cast<std::size_t>(size) : 0;
}

// One call each way while one write fills the pipe: it flips on every
// completion and every reap.
void ReadyFifo::set(bool wanted) {
    if (wanted == ready || fd < 0) {
        return;
    }
    char buf[FifoSize] = {};
    if (room != 0) {
        const ssize_t n = wanted ? ::read(fd, buf, room) : ::write(fd, buf, room);
        (void)n; // EAGAIN: already so
    } else if (wanted) {
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    } else {
        while (::write(fd, buf, sizeof buf) > 0) {
        }
    }
    ready = wanted;
}

void ReadyFifo::closeFilled() {
    set(false);
    ::close(fd);
    fd = -1;
}

gpointer ClientRef::make(Attachment& a, UMockdevIoctlClient* client) {
    return new ClientRef{a.shared_from_this(),
                         static_cast<UMockdevIoctlClient*>(g_object_ref(client))};
}

void ClientRef::drop(gpointer data) {
    auto* r = static_cast<ClientRef*>(data);
    g_object_unref(r->client);
    delete r;
}

void Core::makeNode(Attachment& a, int minor) {
    (void)minor;
    a.fifoPath = root_ + a.node;
    g_mkdir_with_parents((root_ + formatted("/dev/bus/usb/%03d", Bus)).c_str(), 0755);
    ::unlink(a.fifoPath.c_str());
    if (::mkfifo(a.fifoPath.c_str(), 0666) != 0) {
        throw std::runtime_error("vboard: cannot create " + a.fifoPath + ": " +
                                 std::strerror(errno));
    }
    ::chmod(a.fifoPath.c_str(), 0666);
    const int fd = ::open(a.fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("vboard: cannot open " + a.fifoPath + ": " + std::strerror(errno));
    }
    a.fifo.adopt(fd);
    updateFifo(a);

    a.handler = umockdev_ioctl_base_new();
    AttachmentRef self = a.shared_from_this();
    auto connect = [&](const char* signal, GCallback callback) {
        g_signal_connect_data(a.handler, signal, callback, new AttachmentRef(self), dropRef,
                              GConnectFlags(0));
    };
    connect("handle-ioctl", G_CALLBACK(onIoctl));
    connect("handle-read", G_CALLBACK(onRead));
    connect("handle-write", G_CALLBACK(onWrite));
    connect("client-connected", G_CALLBACK(onConnected));
    GError* error = nullptr;
    a.host = hostFor(a);
    if (!umockdev_testbed_attach_ioctl(a.host, a.node.c_str(), a.handler, &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("vboard: cannot attach to " + a.node + ": " + message);
    }
    if (a.host != testbed_) {
        // Clients look for the node's socket in the bus's testbed; it is the host's.
        const std::string link = hostLink(a);
        gchar* hostRoot = umockdev_testbed_get_root_dir(a.host);
        const std::string socket = std::string(hostRoot) + "/ioctl" + a.node;
        g_free(hostRoot);
        g_mkdir_with_parents(link.substr(0, link.rfind('/')).c_str(), 0755);
        ::unlink(link.c_str());
        if (::symlink(socket.c_str(), link.c_str()) != 0) {
            throw std::runtime_error("vboard: cannot link " + link + ": " + std::strerror(errno));
        }
    }
}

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
    sweep(a);
    session(a, client);
    // sweep() runs only when some client asks something, and a board
    // unplugged under open handles is asked nothing more: the worker looks at
    // its nodes' sessions too, so that a closed one's claim and the node of a
    // gone board go soon after the close. One timer per worker, running while
    // it has sessions, whatever the number of boards and clients.
    if (a.worker == nullptr) {
        return;
    }
    auto w = std::find_if(watches_.begin(), watches_.end(),
                          [&](const Watch& x) { return x.worker == a.worker; });
    if (w == watches_.end()) {
        w = watches_.insert(watches_.end(), Watch{a.worker, {}, false});
    }
    if (std::none_of(w->attachments.begin(), w->attachments.end(),
                     [&](const std::weak_ptr<Attachment>& x) { return x.lock().get() == &a; })) {
        w->attachments.push_back(a.weak_from_this());
    }
    if (!w->armed) {
        w->armed = true;
        GSource* source = g_timeout_source_new(WatchMs);
        g_source_set_callback(source, onWatch, a.worker, nullptr);
        g_source_attach(source, a.worker);
        g_source_unref(source);
    }
}

bool Core::sweepWatched(GMainContext* worker) {
    auto w = std::find_if(watches_.begin(), watches_.end(),
                          [&](const Watch& x) { return x.worker == worker; });
    if (w == watches_.end()) {
        return false;
    }
    auto& list = w->attachments;
    for (auto it = list.begin(); it != list.end();) {
        std::shared_ptr<Attachment> a = it->lock();
        if (a) {
            sweep(*a);
        }
        it = a && !a->sessions.empty() ? it + 1 : list.erase(it);
    }
    w->armed = !list.empty();
    return w->armed;
}

// umockdev 0.17.16 tells of a closed descriptor neither by client-vanished
// nor by notifying its connected property, which does turn false; so the
// sessions are checked whenever one of them matters.
void Core::sweep(Attachment& a) {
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
    auto it = a.sessions.find(client);
    if (it == a.sessions.end()) {
        return;
    }
    // Closing the node releases its claim and kills its URBs, as in usbfs.
    if (a.claimedBy == client) {
        setHolder(a, nullptr);
    }
    unrefLater(it->second.client);
    // A read that dies with its process gives up all the same: a late reply
    // still lands in the board's buffer, for whoever reads next.
    const bool reading = !it->second.pending.empty();
    if (it->second.fifo.fd >= 0) {
        it->second.fifo.closeFilled();
        removeLinks(it->second.fifoLinks, a.node);
    }
    a.sessions.erase(it);
    if (reading) {
        a.replies.releaseLate(Clock::now());
    }
    // Its NAKed writes are gone with it; another client's may now go.
    service(a);
    updateFifo(a);
    if (a.gone && a.sessions.empty()) {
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
    if (s.readOffset < blob.size()) {
        n = std::min(static_cast<std::size_t>(arg->data_len), blob.size() - s.readOffset);
        std::memcpy(arg->data, blob.data() + s.readOffset, n);
    }
    s.readOffset += n;
    done(client, static_cast<long>(n), 0);
    return true;
}

bool Core::nothingToReap(Attachment& a, UMockdevIoctlClient* client) {
    sweep(a);
    Session& s = session(a, client);
    if (a.gone || !s.completed.empty()) {
        return false;
    }
    done(client, -1, EAGAIN);
    serviceParked(a); // a closed session swept may have let another's URBs go
    return true;
}

bool Core::ioctl(Attachment& a, UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (request == VBOARD_IOC_FIFO) {
        takeFifo(session(a, client), client, arg);
        return true;
    }
    if (_IOC_TYPE(request) != 'U') {
        return false;
    }
    sweep(a);
    Session& s = session(a, client);
    const bool reaping = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
    if (a.gone && !reaping) {
        done(client, -1, ENODEV);
        return true;
    }
    // Answers an interface request once its claim check is through.
    auto claimed = [&](int rc) {
        if (rc == Deferred) {
            return false;
        }
        if (rc != 0) {
            done(client, -1, rc);
        }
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
                done(client, -1, EINVAL);
            } else {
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
            done(client, 0, 0);
        } else if (a.rootHub()
                       ? ep != usb::hub::StatusEndpoint
                       : !a.configured || (ep != Board::EndpointOut && ep != Board::EndpointIn)) {
            done(client, -1, ENOENT);
        } else if (claimed(takeInterface(a, s, client, 0))) {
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
        if (s.privilegesDropped && a.claimedBy != nullptr && a.claimedBy != client) {
            done(client, -1, EACCES); // "interface 0 claimed by usbfs while ... resets device"
            break;
        }
        // usbfs has no pre- and post-reset hooks, so the kernel unbinds it from
        // the interface across the reset: the holder loses its claim (the
        // resetting descriptor too; libusb claims again after) and its URBs on
        // the interface are killed, reaped with -ENOENT.
        if (a.claimedBy != nullptr) {
            if (auto holder = a.sessions.find(a.claimedBy); holder != a.sessions.end()) {
                killBulk(holder->second);
            }
            setHolder(a, nullptr);
        }
        a.haltOut = a.haltIn = false;
        a.deviceConfigured = a.configured;
        dropReplies(a);
        recordReset(a);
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
            done(client, -1, gd.interface == 0 && a.configured ? ENODATA : EINVAL);
            break;
        }
        std::snprintf(gd.driver, sizeof gd.driver, "%s", driver);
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
        done(client, SpeedFull, 0);
        break;
    case USBDEVFS_DROP_PRIVILEGES:
        s.privilegesDropped = true;
        done(client, 0, 0);
        break;
    case USBDEVFS_FORBID_SUSPEND:
    case USBDEVFS_ALLOW_SUSPEND:
        done(client, 0, 0);
        break;
    case USBDEVFS_SUBMITURB:
        submit(a, s, client, arg);
        break;
    case USBDEVFS_DISCARDURB: {
        unsigned long address = 0;
        std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, arg->data_len));
        auto matches = [&](const Urb& u) { return u.address == address; };
        if (auto it = std::find_if(s.pending.begin(), s.pending.end(), matches);
            it != s.pending.end()) {
            it->status = -ENOENT;
            s.completed.push_back(std::move(*it));
            s.pending.erase(it);
            done(client, 0, 0);
            if (a.replies.releaseLate(Clock::now())) {
                service(a); // the read gave up: now the late reply comes
            }
        } else if (auto out = std::find_if(s.outPending.begin(), s.outPending.end(), matches);
                   out != s.outPending.end()) {
            // A write the board NAKed: what it took before stays taken.
            out->status = -ENOENT;
            out->actual = std::min(out->length, out->sent * static_cast<int>(Board::MaxPacketSize));
            s.completed.push_back(std::move(*out));
            s.outPending.erase(out);
            done(client, 0, 0);
            service(a);
        } else if (auto late = std::find_if(s.delayed.begin(), s.delayed.end(), matches);
                   late != s.delayed.end()) {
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
        if (!s.completed.empty()) {
            reap(a, s, arg);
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
    urb.address = ud->client_addr;
    urb.type = st.type;
    urb.endpoint = st.endpoint;
    urb.flags = st.flags;
    urb.length = st.buffer_length;
    if (st.buffer_length > 0) {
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
        if (su.length + usb::SetupSize > static_cast<std::size_t>(urb.length)) {
            done(client, -1, EINVAL);
            return true;
        }
        // A request to an interface or one of its endpoints claims it, as usbfs does.
        const int rc = checkRecipient(a, s, client, su.requestType, su.index);
        if (rc == Deferred) {
            return true;
        }
        if (rc != 0) {
            done(client, -1, rc);
            return true;
        }
        urb.urb = ud.release();
        recordSubmitted(a, urb);
        control(a, urb);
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
        const int rc = takeInterface(a, s, client, 0);
        if (rc == Deferred) {
            return true;
        }
        if (rc != 0) {
            done(client, -1, rc);
            return true;
        }
        urb.urb = ud.release();
        recordSubmitted(a, urb);
        if (st.endpoint == Board::EndpointOut) {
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
    done(client, 0, 0);
    updateFifo(a);
    return true;
}

void Core::reap(Attachment& a, Session& s, UMockdevIoctlData* arg) {
    // The slot first: a reap that cannot be answered leaves the URB queued.
    DataRef slot = resolve(arg, 0, sizeof(void*));
    if (!slot) {
        done(s.client, -1, EFAULT);
        return;
    }
    Urb u = std::move(s.completed.front());
    s.completed.pop_front();
    auto* st = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
    st->status = u.status;
    st->actual_length = u.actual;
    st->error_count = 0;
    recordCompleted(a, u);
    umockdev_ioctl_data_set_ptr(slot.get(), 0, u.urb);
    done(s.client, 0, 0);
}

void Core::serviceParked(Attachment& a) {
    for (auto& [client, s] : a.sessions) {
        if (!s.parked) {
            continue;
        }
        if (!s.completed.empty()) {
            s.parked = false;
            reap(a, s, umockdev_ioctl_client_get_arg(s.client));
        } else if (a.gone) {
            s.parked = false;
            done(s.client, -1, ENODEV);
        }
    }
    updateFifo(a);
}

void Core::postService(const std::shared_ptr<Attachment>& a) {
    if (a->worker == nullptr || a->sessions.empty()) {
        return;
    }
    // Answering a parked reap talks to its client, which is the worker's job;
    // an idle source defers it even when this already is the worker, which
    // holds the lock now.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, onService, new AttachmentRef(a), dropService);
    g_source_attach(source, a->worker);
    g_source_unref(source);
}

// Each descriptor polls writable when it has a URB to reap; those without a
// FIFO of their own share the node's, writable when any of them has one.
void Core::updateFifo(Attachment& a) {
    bool shared = false;
    for (auto& [client, s] : a.sessions) {
        const bool ready = !s.completed.empty();
        if (s.fifo.fd >= 0) {
            s.fifo.set(ready);
        } else {
            shared = shared || ready;
        }
    }
    a.fifo.set(shared);
}

void Core::closeFifo(Attachment& a) {
    if (a.fifo.fd >= 0) {
        a.fifo.closeFilled();
    }
}

void Core::takeFifo(Session& s, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    vboard_fifo f{};
    if (!readArg(arg, f)) {
        done(client, -1, EFAULT);
        return;
    }
    f.path[sizeof f.path - 1] = '\0';
    const std::string path = f.path;
    // Only a FIFO the preload made in the testbed, and only one per descriptor.
    struct stat st {};
    const int fd = s.fifo.fd < 0 && path.rfind(root_ + "/vboard/fifo-", 0) == 0 &&
                           path.find("/..") == std::string::npos
                       ? ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)
                       : -1;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        done(client, -1, EINVAL);
        return;
    }
    ::unlink(path.c_str());
    s.fifo.adopt(fd);
    s.fifoLinks = path + ".d";
    s.fifo.set(!s.completed.empty());
    done(client, 0, 0);
}

} // namespace vboard::detail
