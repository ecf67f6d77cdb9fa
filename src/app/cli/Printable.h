// A board's own strings (its serial number) as a terminal may be shown them:
// a board can send any bytes, and a newline or an escape sequence in text
// output would forge a report's lines or drive the terminal.
#pragma once

#include <string>
#include <string_view>

namespace Cli {

// `text` with control characters escaped as C writes them (\n, \t, \x1b),
// a backslash as \\, C1 controls as \u0080..\u009f, and bytes that are no
// UTF-8 as \xNN; the rest, UTF-8 included, as it is.
std::string Printable(std::string_view text);

} // namespace Cli
