#include "Lines.h"

#include <algorithm>
#include <cstdio>

namespace vboard::launcher {

void LineReader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        const std::string_view part = bytes.substr(0, nl);
        if (!dropping_) {
            if (pending_.size() + part.size() > MaxLine) {
                overlong();
            } else {
                pending_.append(part);
            }
        }
        if (nl == std::string_view::npos) {
            if (!dropping_ && !pending_.empty()) {
                breaks_.push_back(pending_.size());
            }
            return;
        }
        if (!dropping_) {
            take();
        }
        // A close seen stays counted: it may be of a writer whose bytes come
        // after this newline.
        pending_.clear();
        breaks_.clear();
        dropping_ = false;
        bytes.remove_prefix(nl + 1);
    }
}

void LineReader::close() {
    if (!dropping_ && !pending_.empty()) {
        take();
    }
    pending_.clear();
    breaks_.clear();
    closes_ = 0;
    dropping_ = false;
}

void LineReader::take() {
    const std::string_view line = pending_;
    if (!valid_ || valid_(line)) {
        line_(line);
        return;
    }
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t at : breaks_) {
        if (at > start && at < line.size()) {
            pieces.push_back(line.substr(start, at - start));
            start = at;
        }
    }
    pieces.push_back(line.substr(start));
    bool sense = pieces.size() > 1;
    for (std::string_view piece : pieces) {
        sense = sense && valid_(piece);
    }
    // Commands are short; a long line is not worth trying every cut of.
    constexpr std::size_t MaxCut = 256;
    if (!sense && closes_ > 0 && line.size() <= MaxCut) {
        // All writers' bytes came in one read: the one way to cut it into
        // lines that make sense, if there is exactly one. ways[i]: how many
        // ways (0, 1, or 2 for more) line[i..] cuts; next[i]: where the first
        // cut of the one way falls.
        const std::size_t n = line.size();
        std::vector<int> ways(n + 1, 0);
        std::vector<std::size_t> next(n + 1, n);
        ways[n] = 1;
        for (std::size_t i = n; i-- > 0;) {
            for (std::size_t j = i + 1; j <= n && ways[i] < 2; ++j) {
                if (ways[j] > 0 && valid_(line.substr(i, j - i))) {
                    ways[i] = std::min(2, ways[i] + ways[j]);
                    next[i] = j;
                }
            }
        }
        pieces.clear();
        if (ways[0] == 1) {
            for (std::size_t i = 0; i < n; i = next[i]) {
                pieces.push_back(line.substr(i, next[i] - i));
            }
        }
        sense = pieces.size() > 1;
    }
    if (!sense) {
        line_(line); // its error is the whole line's
        return;
    }
    for (std::string_view piece : pieces) {
        line_(piece);
    }
}

void LineReader::overlong() {
    error_("line longer than " + std::to_string(MaxLine) + " bytes dropped: '" + excerpt(pending_) +
           "'");
    pending_.clear();
    pending_.shrink_to_fit();
    breaks_.clear();
    closes_ = 0;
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
