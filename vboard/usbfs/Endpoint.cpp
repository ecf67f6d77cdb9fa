// The board's endpoint 1: OUT packets into the firmware while one of its two
// reply buffers is free (NAKed otherwise), its replies out on IN to the
// oldest pending read, and, with full-speed timing, each packet in its frame.
#include "Endpoint.h"

#include "BoardProtocol.h"

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vboard::detail {

namespace {

// Packets an OUT URB makes: at least one (a zero-length write is one empty
// packet), and a closing empty one when asked for after full ones.
int outPackets(const Urb& u) {
    const int mps = static_cast<int>(Board::MaxPacketSize);
    int n = std::max(1, (u.length + mps - 1) / mps);
    if (u.length > 0 && u.length % mps == 0 && (u.flags & USBDEVFS_URB_ZERO_PACKET) != 0) {
        ++n;
    }
    return n;
}

} // namespace

void Endpoint::out(Session& s, Urb urb) {
    if (a.dying) {
        urb.status = -ESHUTDOWN;
    } else if (a.rootHub() || !a.deviceConfigured) {
        urb.status = -EPROTO; // nothing answers on the endpoint
    } else if (a.haltOut) {
        urb.status = -EPIPE;
    } else if (a.board->firmware.stallsOut(std::span<const std::uint8_t>(
                   urb.data(), std::min<std::size_t>(static_cast<std::size_t>(urb.length),
                                                     Board::MaxPacketSize))) ||
               a.board->faults.take(Fault::StallOut)) {
        a.haltOut = true;
        urb.status = -EPIPE;
    } else {
        urb.seq = a.nextSeq++;
        s.outPending.push_back(std::move(urb));
        service();
        return;
    }
    finish(s, std::move(urb));
}

void Endpoint::in(Session& s, Urb urb) {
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
        host.vanish(a); // fails the read just submitted with -ESHUTDOWN
        return;
    }
    service();
}

void Endpoint::dropReplies() {
    a.replies.clear();
    service();
}

void Endpoint::service() {
    while (pumpOut() | fillIn()) {
    }
}

// Hands the oldest NAKed OUT packets to the firmware while a reply buffer is
// free; the board takes no command it could not answer.
bool Endpoint::pumpOut() {
    bool progress = false;
    for (;;) {
        Session* owner = nullptr;
        for (auto& [channel, s] : a.sessions) {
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
            if (a.dying || a.replies.full()) {
                return progress;
            }
            const int offset = std::min(u.length, u.sent * mps);
            const int len = std::min(u.length - offset, mps);
            const Clock::time_point at = host.bookPacket(Clock::now());
            deliver(len > 0 ? std::vector<std::uint8_t>(u.data() + offset, u.data() + offset + len)
                            : std::vector<std::uint8_t>{},
                    at);
            ++u.sent;
            u.due = at;
            progress = true;
        }
        u.actual = u.length;
        u.status = 0;
        finish(*owner, std::move(u));
        owner->outPending.pop_front();
    }
}

void Endpoint::deliver(std::vector<std::uint8_t> packet, Clock::time_point at) {
    BoardState& b = *a.board;
    if (b.received.size() >= EndpointHost::MaxLogged) {
        b.received.pop_front();
    }
    b.received.push_back(packet);
    host.queue(b, Event{EventKind::Received, b.index, packet, false});
    const bool ledBefore = b.firmware.led3();
    FaultSet::Outcome out = b.firmware.exchange(packet, b.faults);
    if (b.firmware.led3() != ledBefore) {
        host.queue(b, Event{EventKind::Led, b.index, {}, b.firmware.led3()});
    }
    if (out.vanish) {
        a.dying = true;
        return;
    }
    if (out.stallIn) {
        a.haltIn = true;
        failPendingIn(-EPIPE);
        return;
    }
    // A halted IN endpoint sends nothing; a reply made meanwhile is lost
    // rather than answering some later read.
    if (out.reply.empty() || a.haltIn) {
        return;
    }
    host.queue(
        b, Event{EventKind::Sent, b.index, out.reply, false, b.firmware.answeredFromRecording()});
    // A reply longer than a packet goes out as full packets and a short one,
    // all from one buffer.
    a.replies.put(out.reply, host.replyReady(at), out.late);
}

// Hands buffered IN packets to the oldest pending IN URBs. A URB completes on
// a short packet or when full; a packet larger than the room left is babble.
bool Endpoint::fillIn() {
    bool progress = false;
    while (!a.replies.empty()) {
        Session* owner = nullptr;
        for (auto& [channel, s] : a.sessions) {
            if (!s.pending.empty() &&
                (owner == nullptr || s.pending.front().seq < owner->pending.front().seq)) {
                owner = &s;
            }
        }
        if (owner == nullptr) {
            return progress;
        }
        Urb& u = owner->pending.front();
        const PingPong::Packet& p = a.replies.front();
        const std::size_t room = static_cast<std::size_t>(u.length - u.actual);
        const std::size_t n = std::min(room, p.bytes.size());
        if (n > 0) {
            std::memcpy(u.data() + u.actual, p.bytes.data(), n);
        }
        u.actual += static_cast<int>(n);
        u.due = host.bookPacket(std::max(Clock::now(), p.ready));
        bool finished = false;
        if (p.bytes.size() > room) {
            u.status = -EOVERFLOW;
            finished = true;
        } else {
            finished = p.bytes.size() < Board::MaxPacketSize || u.actual == u.length;
        }
        a.replies.pop();
        progress = true;
        if (finished) {
            finish(*owner, std::move(u));
            owner->pending.pop_front();
        }
    }
    return progress;
}

// Done; with full-speed timing not visible before the frame its last packet
// went in, nor before an earlier URB of its endpoint, as an endpoint's URBs
// complete in order.
void Endpoint::finish(Session& s, Urb urb) {
    auto earlier = std::find_if(s.delayed.rbegin(), s.delayed.rend(),
                                [&](const Urb& u) { return u.endpoint == urb.endpoint; });
    if (earlier != s.delayed.rend() || urb.due > Clock::now()) {
        if (earlier != s.delayed.rend()) {
            urb.due = std::max(urb.due, earlier->due);
        }
        const Clock::time_point due = urb.due;
        s.delayed.push_back(std::move(urb));
        host.completeBy(due);
        return;
    }
    host.complete(a, s, std::move(urb));
}

void Endpoint::failPendingIn(int status) {
    for (auto& [channel, s] : a.sessions) {
        while (!s.pending.empty()) {
            Urb u = std::move(s.pending.front());
            s.pending.pop_front();
            u.status = status;
            host.complete(a, s, std::move(u));
        }
    }
}

// As usbfs's destroy_async_on_interface(): its URBs on the board's endpoints,
// killed, wait to be reaped; what the board took of a write stays taken.
void Endpoint::kill(Session& s) {
    std::deque<Urb> killed = std::exchange(s.pending, {});
    for (Urb& u : s.outPending) {
        u.actual = std::min(u.length, u.sent * static_cast<int>(Board::MaxPacketSize));
        killed.push_back(std::move(u));
    }
    s.outPending.clear();
    for (Urb& u : killed) {
        u.status = -ENOENT;
        host.complete(a, s, std::move(u));
    }
}

void Endpoint::failPendingOut(int status) {
    for (auto& [channel, s] : a.sessions) {
        while (!s.outPending.empty()) {
            Urb u = std::move(s.outPending.front());
            s.outPending.pop_front();
            u.status = status;
            u.actual = std::min(u.length, u.sent * static_cast<int>(Board::MaxPacketSize));
            host.complete(a, s, std::move(u));
        }
    }
}

} // namespace vboard::detail
