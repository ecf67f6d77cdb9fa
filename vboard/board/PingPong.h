// The board's reply buffers on endpoint 1 IN: a PIC's ping-pong pair. Each
// holds one reply, sent as packets of at most 64 bytes; while both hold an
// unread one the board takes no command, so the host's write waits and times
// out. The launcher's usbfs and our MPUSBAPI.dll both keep their board's
// replies here.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace vboard {

class PingPong {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr int Buffers = 2;

    struct Packet {
        std::vector<std::uint8_t> bytes;
        bool last = true;  // ends its reply, which frees its buffer
        TimePoint ready{}; // not sent before; full-speed timing sets it
    };

    // No buffer free: the board NAKs OUT.
    bool full() const { return held_ >= Buffers; }
    int held() const { return held_; }
    bool empty() const { return packets_.empty(); }

    // A reply into a free buffer, cut into packets; an empty one is one
    // empty packet. The caller has seen that one is free. A late one (the
    // `late` fault) holds its buffer but is not sent before releaseLate().
    void put(std::span<const std::uint8_t> reply, TimePoint ready = {}, bool late = false);
    // The host's read gave up: the late replies join the others, not sent
    // before `now`. Whether there were any.
    bool releaseLate(TimePoint now = {});
    const Packet& front() const { return packets_.front(); }
    void pop();
    // The oldest reply whole, its packets joined; nothing when empty.
    std::vector<std::uint8_t> takeReply();
    void clear();

private:
    std::deque<Packet> packets_;
    std::deque<Packet> late_;
    int held_ = 0;
};

} // namespace vboard
