// The board's endpoint 1 on one attachment: OUT packets into the firmware
// while one of its two reply buffers is free (NAKed otherwise), its replies
// out on IN to the oldest pending read, and, with full-speed timing, each
// packet in its frame. What it needs of the bus is its host's (Core.h).
#pragma once

#include "Core.h"

namespace vboard::detail {

// A view of one attachment's endpoint, made for each use: all state is the
// attachment's.
class Endpoint {
public:
    Endpoint(EndpointHost& host, Attachment& a) : host(host), a(a) {}

    void out(Session& s, Urb urb);
    void in(Session& s, Urb urb);
    // Moves what can move: NAKed writes into free buffers, replies to reads.
    void service();
    // SET_CONFIGURATION and resets start the endpoints afresh.
    void dropReplies();
    // Done; with full-speed timing not before its frame.
    void finish(Session& s, Urb urb);
    void failPendingIn(int status);
    void failPendingOut(int status);
    // As usbfs's destroy_async_on_interface(): the session's bulk URBs, killed.
    void kill(Session& s);

private:
    bool pumpOut();
    bool fillIn();
    void deliver(std::vector<std::uint8_t> packet, Clock::time_point at);

    EndpointHost& host;
    Attachment& a;
};

inline Endpoint Core::endpoint(Attachment& a) {
    return Endpoint(*this, a);
}

} // namespace vboard::detail
