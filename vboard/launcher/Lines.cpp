/*
 * Cuts a byte stream into lines: feed() gathers a partial line in pending_ across calls and hands
 * it on at its newline, and close() hands on an unterminated rest. Once overlong() has reported a
 * line, dropping_ discards its bytes up to the next newline or close.
 */
#include "Lines.h"

#include <cstdio>

namespace vboard::launcher {

void LineReader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        // Without a newline nl is npos, and substr() then takes all the bytes.
        const std::string_view part = bytes.substr(0, nl);
        if (!dropping_) {
            if (pending_.size() + part.size() > MaxLine) {
                overlong();
            } else {
                pending_.append(part);
            }
        }
        if (nl == std::string_view::npos) {
            return;
        }
        if (!dropping_) {
            line_(pending_);
        }
        pending_.clear();
        dropping_ = false;
        bytes.remove_prefix(nl + 1);
    }
}

void LineReader::close() {
    if (!dropping_ && !pending_.empty()) {
        line_(pending_);
    }
    pending_.clear();
    dropping_ = false;
}

void LineReader::overlong() {
    error_("line longer than " + std::to_string(MaxLine) + " bytes dropped: '" + excerpt(pending_) +
           "'");
    pending_.clear();
    pending_.shrink_to_fit();
    dropping_ = true;
}

std::string excerpt(std::string_view text, std::size_t max) {
    std::string out;
    std::size_t shown = 0;
    for (char c : text) {
        if (shown == max) {
            out += "...";
            break;
        }
        ++shown;
        // A plain char may be negative; unsigned, it stays within 0 to 255 and prints as two hex
        // digits.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (u < 0x20 || u >= 0x7F) {
            // Backslash, x, two digits and the terminating zero.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace vboard::launcher
