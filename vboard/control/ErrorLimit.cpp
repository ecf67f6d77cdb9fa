/*
 * Limits error lines by windows of one Interval: admit() opens a window when none is running,
 * passes up to Burst errors and counts the rest. dropped() turns that count into one line and
 * resets it, so whichever of admit() and flush() comes first after the window reports it, once.
 */
#include "ErrorLimit.h"

namespace vboard::launcher {

std::optional<std::string> ErrorLimit::dropped() {
    if (dropped_ == 0) {
        return std::nullopt;
    }
    std::string line = std::to_string(dropped_) + (dropped_ == 1 ? " error" : " errors") +
                       " not shown (at most " + std::to_string(Burst) + " a second)";
    dropped_ = 0;
    return line;
}

std::vector<std::string> ErrorLimit::admit(const std::string& error, Clock::time_point now) {
    std::vector<std::string> out;
    if (!started_ || now - start_ >= Interval) {
        if (auto line = dropped()) {
            out.push_back(std::move(*line));
        }
        started_ = true;
        start_ = now;
        shown_ = 0;
    }
    if (shown_ >= Burst) {
        ++dropped_;
        return out;
    }
    ++shown_;
    out.push_back(error);
    return out;
}

std::optional<std::string> ErrorLimit::flush(Clock::time_point now) {
    if (!started_ || now - start_ < Interval) {
        return std::nullopt;
    }
    return dropped();
}

std::optional<ErrorLimit::Clock::time_point> ErrorLimit::due() const {
    // Nothing held back means nothing to wake for, so the caller may sleep without a limit.
    if (dropped_ == 0) {
        return std::nullopt;
    }
    return start_ + Interval;
}

} // namespace vboard::launcher
