// Full-speed USB bus time: 1 ms frames, each carrying at most 19 bulk packets
// of 64 bytes. The usbfs emulation books every bulk packet here when the bus
// runs with full-speed timing; plain C++ on a clock of its own, so it can be
// tested without one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>

namespace vboard {

class FrameSchedule {
public:
    using Duration = std::chrono::nanoseconds; // since the bus started
    static constexpr Duration Frame = std::chrono::milliseconds(1);
    static constexpr int PacketsPerFrame = 19;

    // Books one packet that can go no earlier than `earliest`; returns when it
    // goes: `earliest` itself while its frame has room, else the start of the
    // first later frame that has. A packet booked into a later frame (a reply
    // waiting for the frame after its command) leaves the room in earlier
    // ones to the packets that can go there, as a host controller fills each
    // frame from every queue that has something ready.
    Duration send(Duration earliest);

    // The start of the frame after the one `t` falls in: the earliest a board
    // can answer a packet received at `t`.
    static Duration nextFrame(Duration t);

private:
    // Frames kept behind the latest booked; bookings earlier than those are
    // late, and go into the oldest kept.
    static constexpr std::int64_t Kept = 64;
    std::map<std::int64_t, int> used_; // packets booked by frame
};

} // namespace vboard
