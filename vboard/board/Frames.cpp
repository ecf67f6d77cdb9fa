#include "Frames.h"

#include <algorithm>

namespace vboard {

FrameSchedule::Duration FrameSchedule::send(Duration earliest) {
    const std::int64_t wanted = earliest / Frame;
    if (wanted > frame_) {
        frame_ = wanted;
        used_ = 0;
    }
    if (used_ >= PacketsPerFrame) {
        ++frame_;
        used_ = 0;
    }
    ++used_;
    return std::max(earliest, frame_ * Frame);
}

FrameSchedule::Duration FrameSchedule::nextFrame(Duration t) {
    return (t / Frame + 1) * Frame;
}

} // namespace vboard
