/*
 * Books packets by counting them per frame, moves each to the first frame with room, and forgets
 * frames far behind the latest.
 */
#include "Frames.h"

#include <algorithm>

namespace vboard {

FrameSchedule::Duration FrameSchedule::send(Duration earliest) {
    std::int64_t frame = earliest / Frame;
    if (!used_.empty()) {
        frame = std::max(frame, used_.rbegin()->first - Kept);
    }
    while (used_[frame] >= PacketsPerFrame) {
        ++frame;
    }
    ++used_[frame];
    while (used_.begin()->first < used_.rbegin()->first - Kept) {
        used_.erase(used_.begin());
    }
    // With frame 2 full, a packet ready at 2.4 ms goes at 3 ms; with room it keeps 2.4 ms.
    return std::max(earliest, frame * Frame);
}

FrameSchedule::Duration FrameSchedule::nextFrame(Duration t) {
    return (t / Frame + 1) * Frame;
}

} // namespace vboard
