// Error lines of the control channel, at most a few a second, as syslog
// does: past Burst in one second the rest are counted, and the next line
// shown says how many were not. Whatever is written to the FIFO, the
// terminal of the program under test stays readable. Pure, on a clock given
// by the caller, so it is tested on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vboard::launcher {

class ErrorLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int Burst = 10;
    static constexpr Clock::duration Interval = std::chrono::seconds(1);

    // The lines to print for an error at `now`: none while over the limit,
    // else the count of those held back (when there are) and the error.
    std::vector<std::string> admit(const std::string& error, Clock::time_point now);
    // Once the interval is over, the count of those held back, if any; for a
    // quiet channel, so that the count comes without waiting for an error.
    std::optional<std::string> flush(Clock::time_point now);
    // When flush() has something to say, if it is waiting for that.
    std::optional<Clock::time_point> due() const;

private:
    std::optional<std::string> dropped();

    Clock::time_point start_{};
    int shown_ = 0;
    std::size_t dropped_ = 0;
    bool started_ = false;
};

} // namespace vboard::launcher
