// The control FIFO's bytes cut into lines, within a fixed bound: a line longer
// than MaxLine is reported once and dropped, a partial line is taken when its
// writer closes. Pure, so it is tested on its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vboard::launcher {

class LineReader {
public:
    static constexpr std::size_t MaxLine = 4096;

    // Called with each complete line (without its newline), and with an error
    // message for each line too long to keep.
    using LineFn = std::function<void(std::string_view line)>;
    using ErrorFn = std::function<void(const std::string& message)>;
    LineReader(LineFn line, ErrorFn error) : line_(std::move(line)), error_(std::move(error)) {}

    void feed(std::string_view bytes);
    // The writer closed: what is left is a line of its own.
    void close();

private:
    void overlong();

    LineFn line_;
    ErrorFn error_;
    std::string pending_;
    bool dropping_ = false; // inside a line already reported as too long
};

// At most `max` characters of `text`, printable ASCII as is and everything
// else escaped (\t, \r, \n, \xHH), with "..." when cut: safe to quote in a
// message however long or binary the text.
std::string excerpt(std::string_view text, std::size_t max = 40);

} // namespace vboard::launcher
