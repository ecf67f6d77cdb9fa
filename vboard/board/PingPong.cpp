/*
 * Queues replies as packets and counts the buffers they occupy. put() takes a buffer, and popping
 * a reply's last packet frees it; late replies wait in a queue of their own until releaseLate()
 * moves them behind the others.
 */
#include "PingPong.h"

#include "BoardProtocol.h"

#include <algorithm>

namespace vboard {

void PingPong::put(std::span<const std::uint8_t> reply, TimePoint ready, bool late) {
    std::deque<Packet>& into = late ? late_ : packets_;
    std::size_t offset = 0;
    // The body runs once even for an empty reply, which gives one empty packet marked last. With
    // 64-byte packets, 130 bytes become 64, 64 and 2.
    do {
        const std::size_t len = std::min(reply.size() - offset, Board::MaxPacketSize);
        const auto from = reply.begin() + static_cast<std::ptrdiff_t>(offset);
        into.push_back(
            {{from, from + static_cast<std::ptrdiff_t>(len)}, offset + len == reply.size(), ready});
        offset += len;
    } while (offset < reply.size());
    // Counted per reply, not per packet, and for late ones too.
    ++held_;
}

bool PingPong::releaseLate(TimePoint now) {
    if (late_.empty()) {
        return false;
    }
    for (Packet& p : late_) {
        p.ready = std::max(p.ready, now);
        packets_.push_back(std::move(p));
    }
    late_.clear();
    return true;
}

void PingPong::pop() {
    if (packets_.front().last) {
        --held_;
    }
    packets_.pop_front();
}

std::vector<std::uint8_t> PingPong::takeReply() {
    std::vector<std::uint8_t> reply;
    while (!packets_.empty()) {
        const bool last = packets_.front().last;
        reply.insert(reply.end(), packets_.front().bytes.begin(), packets_.front().bytes.end());
        pop();
        if (last) {
            break;
        }
    }
    return reply;
}

void PingPong::clear() {
    packets_.clear();
    late_.clear();
    held_ = 0;
}

} // namespace vboard
