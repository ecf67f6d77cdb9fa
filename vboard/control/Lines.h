// The control FIFO's bytes cut into lines, within a fixed bound: a line longer
// than MaxLine is reported once and dropped, a partial line is taken when its
// writer closes. Pure, so it is tested on its own.
//
// A FIFO keeps no bounds between writers, and one that opens before the
// reader saw the last one close continues its unterminated line
// ("unplug 0" + "status"). Where such a line does not make sense whole but
// does in the pieces the reads brought, or, when a writer was seen to close
// meanwhile, in exactly one cut into two, the pieces are taken as lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard::launcher {

class LineReader {
public:
    static constexpr std::size_t MaxLine = 4096;

    // Called with each complete line (without its newline), and with an error
    // message for each line too long to keep.
    using LineFn = std::function<void(std::string_view line)>;
    using ErrorFn = std::function<void(const std::string& message)>;
    // Whether a line makes sense; without it lines are never split.
    using ValidFn = std::function<bool(std::string_view line)>;
    LineReader(LineFn line, ErrorFn error, ValidFn valid = {})
        : line_(std::move(line)), error_(std::move(error)), valid_(std::move(valid)) {}

    // One read's bytes.
    void feed(std::string_view bytes);
    // Every writer closed (the reader saw EOF): what is left is a line of its own.
    void close();
    // A writer closed (as inotify tells), maybe before the reader saw its bytes.
    void writerClosed() { ++closes_; }

private:
    void overlong();
    void take();

    LineFn line_;
    ErrorFn error_;
    ValidFn valid_;
    std::string pending_;
    std::vector<std::size_t> breaks_; // where in pending_ a read ended mid-line
    int closes_ = 0;                  // writers closed since the reader last saw EOF
    bool dropping_ = false;           // inside a line already reported as too long
};

// At most `max` characters of `text`, printable ASCII as is and everything
// else escaped (\t, \r, \n, \xHH), with "..." when cut: safe to quote in a
// message however long or binary the text.
std::string excerpt(std::string_view text, std::size_t max = 40);

} // namespace vboard::launcher
