// Full-speed USB bus time: 1 ms frames, each carrying at most 19 bulk packets
// of 64 bytes. The usbfs emulation books every bulk packet here when the bus
// runs with full-speed timing; plain C++ on a clock of its own, so it can be
// tested without one.
#pragma once

#include <chrono>
#include <cstdint>

namespace vboard {

class FrameSchedule {
public:
    using Duration = std::chrono::nanoseconds; // since the bus started
    static constexpr Duration Frame = std::chrono::milliseconds(1);
    static constexpr int PacketsPerFrame = 19;

    // Books one packet that can go no earlier than `earliest`; returns when it
    // goes: `earliest` itself while its frame has room, else the start of the
    // first later frame that has. Bookings never go back to an earlier frame
    // than the last one booked.
    Duration send(Duration earliest);

    // The start of the frame after the one `t` falls in: the earliest a board
    // can answer a packet received at `t`.
    static Duration nextFrame(Duration t);

private:
    std::int64_t frame_ = -1;
    int used_ = 0;
};

} // namespace vboard
