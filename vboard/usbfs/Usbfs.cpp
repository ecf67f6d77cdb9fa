// usbfs as the kernel answers it on a device's node: the ioctls libusb and
// lsusb use, the sessions of open descriptors, URBs submitted and sent back
// as they complete. The calls arrive over each descriptor's channel
// (Transport.cpp); control requests are answered in Requests.cpp, endpoint
// 1's data in Endpoint.cpp.
#include "Core.h"
#include "Endpoint.h"

#include "BoardProtocol.h"
#include "VboardWire.h"

#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

// The argument as the client's struct; false when it sent too little.
template <typename T> bool readArg(const Call& call, T& value) {
    if (call.arg.size() < sizeof(T)) {
        return false;
    }
    std::memcpy(&value, call.arg.data(), sizeof(T));
    return true;
}

template <typename T> void writeArg(Reply& reply, const T& value) {
    reply.out.resize(sizeof(T));
    std::memcpy(reply.out.data(), &value, sizeof(T));
}

void appendRecord(std::vector<std::uint8_t>& message, const wire_record& r,
                  const std::uint8_t* bytes) {
    const std::size_t at = message.size();
    message.resize(at + sizeof r + WIRE_ALIGN(r.len));
    std::memcpy(message.data() + at, &r, sizeof r);
    if (r.len > 0) {
        std::memcpy(message.data() + at + sizeof r, bytes, r.len);
    }
}

} // namespace

void ReadyFifo::adopt(int pipe) {
    fd = pipe;
    const int size = ::fcntl(fd, F_GETPIPE_SZ);
    room = size == WIRE_FIFO_SIZE ? static_cast<std::size_t>(size) : 0;
}

// One read when one write fills it, as the client sized it.
void ReadyFifo::drain() const {
    if (fd < 0) {
        return;
    }
    char buf[WIRE_FIFO_SIZE];
    if (room != 0) {
        const ssize_t n = ::read(fd, buf, room);
        (void)n; // EAGAIN: already so
        return;
    }
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

void ReadyFifo::close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool Channel::hungUp() const {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Core::makeNode(Attachment& a, int minor) {
    (void)minor;
    watchClaims(a);
    // A plain file: what umockdev opens for the client, which the preload
    // then gives a channel and a poll FIFO of its own.
    const std::string path = root_ + a.node;
    g_mkdir_with_parents((root_ + formatted("/dev/bus/usb/%03d", Bus)).c_str(), 0755);
    ::unlink(path.c_str());
    a.nodeFd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (a.nodeFd < 0) {
        throw std::runtime_error("vboard: cannot create " + path + ": " + std::strerror(errno));
    }
    ::fchmod(a.nodeFd, 0666);
}

void Core::open(Channel& c, const std::string& node, int fifo, Reply& reply) {
    std::shared_ptr<Attachment> found;
    for (auto& a : byAddress_) {
        if (a && a->node == node && !a->gone) {
            found = a;
        }
    }
    if (!found || c.attachment || fifo < 0) {
        if (fifo >= 0) {
            ::close(fifo);
        }
        reply.fail(c.attachment ? EINVAL : ENODEV);
        return;
    }
    c.attachment = found;
    Session& s = found->sessions[&c];
    s.channel = &c;
    s.fifo.adopt(fifo);
    // read() on a usbfs node gives the device and configuration descriptors.
    reply.out = found->rootHub() ? usb::hub::deviceDescriptor(hubBcd_) : usb::deviceDescriptor();
    const std::vector<std::uint8_t> config =
        found->rootHub() ? usb::hub::configDescriptor() : usb::configDescriptor();
    reply.out.insert(reply.out.end(), config.begin(), config.end());
}

void Core::closed(Channel& c) {
    if (c.attachment) {
        vanished(*c.attachment, c);
        c.attachment.reset();
    }
}

// Closing the node releases its claim and forgets its URBs, as in usbfs.
void Core::vanished(Attachment& a, Channel& c) {
    auto it = a.sessions.find(&c);
    if (it == a.sessions.end()) {
        return;
    }
    if (a.claims.holder() == &c) {
        a.claims.drop();
    }
    // A read that dies with its process gives up all the same: a late reply
    // still lands in the board's buffer, for whoever reads next.
    const bool reading = !it->second.pending.empty();
    it->second.fifo.close();
    a.sessions.erase(it);
    if (reading) {
        a.replies.releaseLate(Clock::now());
    }
    // Its NAKed writes are gone with it; another client's may now go.
    endpoint(a).service();
}

void Core::watchClaims(Attachment& a) {
    a.claims.onChange = [this, &a](bool held) { linkInterfaceDriver(a, held); };
    a.claims.hungUp = [](const Channel& c) { return c.hungUp(); };
    a.claims.onHolderGone = [this](Channel& c) { closed(c); };
}

void Core::complete(const Attachment& a, Session& s, Urb urb) {
    recordCompleted(a, urb);
    wire_record r{};
    r.kind = WIRE_COMPLETE;
    r.result = urb.status;
    r.error = urb.actual;
    r.tag = urb.address;
    // What came in: an IN transfer's data, a control read's after its setup.
    const std::uint8_t* bytes = nullptr;
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
        if (urb.length >= static_cast<int>(usb::SetupSize) && (urb.buffer[0] & 0x80) != 0) {
            r.offset = usb::SetupSize;
            r.len = static_cast<std::uint32_t>(
                std::clamp(urb.actual, 0, urb.length - static_cast<int>(usb::SetupSize)));
            bytes = urb.data() + usb::SetupSize;
        }
    } else if ((urb.endpoint & 0x80) != 0) {
        r.len = static_cast<std::uint32_t>(std::clamp(urb.actual, 0, urb.length));
        bytes = urb.data();
    }
    Channel& c = *s.channel;
    if (c.answering) {
        appendRecord(c.held, r, bytes);
        return;
    }
    std::vector<std::uint8_t> message;
    appendRecord(message, r, bytes);
    send(c, std::move(message));
    s.fifo.drain();
}

void Core::tellGone(Attachment& a) {
    for (auto& [channel, s] : a.sessions) {
        wire_record r{};
        r.kind = WIRE_GONE;
        if (channel->answering) {
            appendRecord(channel->held, r, nullptr);
        } else {
            std::vector<std::uint8_t> message;
            appendRecord(message, r, nullptr);
            send(*channel, std::move(message));
            s.fifo.drain();
        }
    }
}

void Core::ioctl(Channel& c, const Call& call, Reply& reply) {
    if (!c.attachment) {
        reply.fail(EBADF);
        return;
    }
    Attachment& a = *c.attachment;
    auto it = a.sessions.find(&c);
    if (it == a.sessions.end()) {
        reply.fail(EBADF);
        return;
    }
    if (a.gone) {
        reply.fail(ENODEV);
        return;
    }
    Session& s = it->second;
    switch (call.kind) {
    case WIRE_SUBMIT:
        submit(a, s, call, reply);
        break;
    case WIRE_DISCARD:
        discard(a, s, call.tag, reply);
        break;
    default:
        usbfs(a, s, call, reply);
        break;
    }
}

void Core::usbfs(Attachment& a, Session& s, const Call& call, Reply& reply) {
    Channel* const c = s.channel;
    switch (call.request) {
    case USBDEVFS_GET_CAPABILITIES:
        writeArg(reply, Capabilities);
        break;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
    case USBDEVFS_RELEASEINTERFACE: {
        // All begin with the interface number.
        unsigned int ifno = 0;
        if (!readArg(call, ifno)) {
            reply.fail(EFAULT);
        } else if (const int rc = call.request == USBDEVFS_RELEASEINTERFACE
                                      ? a.claims.release(c, ifno, a.claimsView())
                                      : a.claims.take(c, ifno, a.claimsView());
                   rc != 0) {
            reply.fail(rc);
        }
        break;
    }
    case USBDEVFS_SETINTERFACE: {
        usbdevfs_setinterface si{};
        if (!readArg(call, si)) {
            reply.fail(EFAULT);
        } else if (const int rc = a.claims.take(c, si.interface, a.claimsView()); rc != 0) {
            reply.fail(rc);
        } else if (si.altsetting != 0) {
            reply.fail(EINVAL);
        } else {
            a.haltOut = a.haltIn = false;
        }
        break;
    }
    case USBDEVFS_SETCONFIGURATION: {
        int config = 0;
        if (!readArg(call, config)) {
            reply.fail(EFAULT);
        } else if (a.claims.held() || a.rootHub()) {
            reply.fail(EBUSY); // usbfs refuses while a driver holds an interface
        } else if (config != Board::Configuration && config != 0 && config != -1) {
            reply.fail(EINVAL);
        } else {
            // The same configuration again still goes to the board, which
            // starts its endpoints afresh; 0 and -1 leave it unconfigured.
            setConfigured(a, config == Board::Configuration);
            a.haltOut = a.haltIn = false;
            endpoint(a).dropReplies();
        }
        break;
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP: {
        unsigned int ep = 0;
        if (!readArg(call, ep)) {
            reply.fail(EFAULT);
        } else if ((ep & 0x7F) == 0) {
        } else if (a.rootHub()
                       ? ep != usb::hub::StatusEndpoint
                       : !a.configured || (ep != Board::EndpointOut && ep != Board::EndpointIn)) {
            reply.fail(ENOENT);
        } else if (const int rc = a.claims.take(c, 0, a.claimsView()); rc != 0) {
            reply.fail(rc);
        } else if (call.request == USBDEVFS_CLEAR_HALT) {
            (ep == Board::EndpointOut ? a.haltOut : a.haltIn) = false;
        }
        break;
    }
    case USBDEVFS_RESET:
        if (a.rootHub()) {
            reply.fail(EISDIR); // the kernel resets no root hub
            break;
        }
        if (s.privilegesDropped && a.claims.held() && a.claims.holder() != c) {
            reply.fail(EACCES); // "interface 0 claimed by usbfs while ... resets device"
            break;
        }
        // usbfs has no pre- and post-reset hooks, so the kernel unbinds it from
        // the interface across the reset: the holder loses its claim (the
        // resetting descriptor too; libusb claims again after) and its URBs on
        // the interface are killed, reaped with -ENOENT.
        if (a.claims.held()) {
            if (auto holder = a.sessions.find(a.claims.holder()); holder != a.sessions.end()) {
                endpoint(a).kill(holder->second);
            }
            a.claims.drop();
        }
        a.haltOut = a.haltIn = false;
        a.deviceConfigured = a.configured;
        endpoint(a).dropReplies();
        recordReset(a);
        break;
    case USBDEVFS_GETDRIVER: {
        usbdevfs_getdriver gd{};
        if (!readArg(call, gd)) {
            reply.fail(EFAULT);
            break;
        }
        const char* driver = nullptr;
        if (gd.interface == 0 && a.configured) {
            driver = a.rootHub() ? "hub" : a.claims.held() ? "usbfs" : nullptr;
        }
        if (driver == nullptr) {
            reply.fail(gd.interface == 0 && a.configured ? ENODATA : EINVAL);
            break;
        }
        std::snprintf(gd.driver, sizeof gd.driver, "%s", driver);
        writeArg(reply, gd);
        break;
    }
    case USBDEVFS_IOCTL: {
        usbdevfs_ioctl io{};
        if (!readArg(call, io)) {
            reply.fail(EFAULT);
        } else if (static_cast<unsigned long>(io.ioctl_code) == USBDEVFS_DISCONNECT) {
            // The hub driver stays on its hub; the board's interface has no kernel driver.
            reply.fail(a.rootHub() ? EPERM : ENODATA);
        } else if (static_cast<unsigned long>(io.ioctl_code) != USBDEVFS_CONNECT) {
            reply.fail(ENOTTY);
        }
        break;
    }
    case USBDEVFS_CONNECTINFO: {
        usbdevfs_connectinfo info{};
        info.devnum = static_cast<unsigned int>(a.address);
        info.slow = 0;
        writeArg(reply, info);
        break;
    }
    case USBDEVFS_GET_SPEED:
        reply.result = SpeedFull;
        break;
    case USBDEVFS_DROP_PRIVILEGES:
        s.privilegesDropped = true;
        break;
    case USBDEVFS_FORBID_SUSPEND:
    case USBDEVFS_ALLOW_SUSPEND:
        break;
    default:
        reply.fail(ENOTTY);
        break;
    }
}

void Core::discard(Attachment& a, Session& s, std::uint64_t address, Reply& reply) {
    auto matches = [&](const Urb& u) { return u.address == address; };
    if (auto it = std::find_if(s.pending.begin(), s.pending.end(), matches);
        it != s.pending.end()) {
        Urb u = std::move(*it);
        s.pending.erase(it);
        u.status = -ENOENT;
        complete(a, s, std::move(u));
        if (a.replies.releaseLate(Clock::now())) {
            endpoint(a).service(); // the read gave up: now the late reply comes
        }
    } else if (auto out = std::find_if(s.outPending.begin(), s.outPending.end(), matches);
               out != s.outPending.end()) {
        // A write the board NAKed: what it took before stays taken.
        Urb u = std::move(*out);
        s.outPending.erase(out);
        u.status = -ENOENT;
        u.actual = std::min(u.length, u.sent * static_cast<int>(Board::MaxPacketSize));
        complete(a, s, std::move(u));
        endpoint(a).service();
    } else if (auto late = std::find_if(s.delayed.begin(), s.delayed.end(), matches);
               late != s.delayed.end()) {
        Urb u = std::move(*late);
        s.delayed.erase(late);
        complete(a, s, std::move(u));
        reply.fail(EINVAL); // done already: the caller reaps it
    } else {
        reply.fail(EINVAL);
    }
}

void Core::submit(Attachment& a, Session& s, const Call& call, Reply& reply) {
    usbdevfs_urb st{};
    if (!readArg(call, st)) {
        reply.fail(EFAULT);
        return;
    }
    if (st.buffer_length < 0) {
        reply.fail(EINVAL);
        return;
    }
    const bool controlEndpoint = (st.endpoint & 0x7F) == 0;
    const bool bulkEndpoint =
        !a.rootHub() && a.configured &&
        (st.endpoint == Board::EndpointOut || st.endpoint == Board::EndpointIn);
    const bool hubEndpoint = a.rootHub() && st.endpoint == usb::hub::StatusEndpoint;
    // usbfs looks the endpoint up first: unknown, or gone with the configuration.
    if (!controlEndpoint && !bulkEndpoint && !hubEndpoint) {
        reply.fail(ENOENT);
        return;
    }
    Urb urb;
    urb.address = call.tag;
    urb.type = st.type;
    urb.endpoint = st.endpoint;
    urb.flags = st.flags;
    urb.length = st.buffer_length;
    // The data out came after the struct; the rest of the buffer is for data in.
    urb.buffer.assign(call.arg.begin() + static_cast<std::ptrdiff_t>(sizeof st), call.arg.end());
    urb.buffer.resize(static_cast<std::size_t>(st.buffer_length));

    switch (st.type) {
    case USBDEVFS_URB_TYPE_CONTROL: {
        if (!controlEndpoint || urb.length < static_cast<int>(usb::SetupSize)) {
            reply.fail(EINVAL);
            return;
        }
        const usb::Setup su = usb::parseSetup(
            std::span<const std::uint8_t, usb::SetupSize>(urb.data(), usb::SetupSize));
        if (su.length + usb::SetupSize > static_cast<std::size_t>(urb.length)) {
            reply.fail(EINVAL);
            return;
        }
        // A request to an interface or one of its endpoints claims it, as usbfs does.
        if (const int rc =
                a.claims.checkRecipient(s.channel, su.requestType, su.index, a.claimsView());
            rc != 0) {
            reply.fail(rc);
            return;
        }
        recordSubmitted(a, urb);
        control(a, urb);
        complete(a, s, std::move(urb));
        return;
    }
    case USBDEVFS_URB_TYPE_BULK:
    case USBDEVFS_URB_TYPE_INTERRUPT: {
        // usbfs takes either type on either kind of endpoint; the board has bulk ones.
        if (controlEndpoint) {
            reply.fail(EINVAL);
            return;
        }
        if (const int rc = a.claims.take(s.channel, 0, a.claimsView()); rc != 0) {
            reply.fail(rc);
            return;
        }
        recordSubmitted(a, urb);
        if (st.endpoint == Board::EndpointOut) {
            const bool wasDying = a.dying;
            endpoint(a).out(s, std::move(urb));
            // A Gone fault takes the board away once a read is on its way.
            if (a.dying &&
                (wasDying || std::any_of(a.sessions.begin(), a.sessions.end(), [](const auto& kv) {
                     return !kv.second.pending.empty();
                 }))) {
                vanish(a);
            }
        } else {
            endpoint(a).in(s, std::move(urb));
        }
        return;
    }
    default:
        // Isochronous URBs fit no endpoint here.
        reply.fail(EINVAL);
        return;
    }
}

} // namespace vboard::detail
