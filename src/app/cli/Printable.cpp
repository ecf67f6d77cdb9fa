/*
 * Makes untrusted text fit for one line of terminal output by walking it byte by byte. Plain ASCII
 * is copied, well-formed UTF-8 is copied a whole sequence at a time, and what is left is written
 * as an escape. Utf8Length decides which of the last two applies.
 */
#include "Printable.h"

#include <cstdio>

namespace Cli {

namespace {

std::string Hex(const char* format, unsigned value) {
    // The longest result is a backslash, u and four digits: six characters and the terminator fit
    // in eight.
    char out[8];
    std::snprintf(out, sizeof out, format, value);
    return out;
}

// The length of the UTF-8 sequence at `text[at]`, 0 when there is none.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    struct Form {
        unsigned char first, last;
        std::size_t length;
        unsigned min, bits;
    };
    static constexpr Form Forms[] = {
        {0xC2, 0xDF, 2, 0x80, 0x1F}, {0xE0, 0xEF, 3, 0x800, 0x0F}, {0xF0, 0xF4, 4, 0x10000, 0x07}};
    const Form* form = nullptr;
    for (const Form& f : Forms) {
        if (lead >= f.first && lead <= f.last) {
            form = &f;
        }
    }
    if (form == nullptr) {
        return 0;
    }
    const std::size_t length = form->length;
    const unsigned min = form->min;
    unsigned code = lead & form->bits;
    // Checked before the loop reads on, so a sequence cut off by the end of the text is refused,
    // not read past.
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0U) != 0x80U) {
            return 0;
        }
        code = (code << 6) | (next & 0x3FU);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    // Refuses overlong forms, surrogates and values beyond Unicode. E2 82 AC gives 0x20AC, at
    // least 0x800, so 3; E0 80 80 gives 0, below 0x800, so 0.
    return code < min || code > 0x10FFFF || surrogate ? 0 : length;
}

} // namespace

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += c == '\\' ? "\\\\" : std::string(1, static_cast<char>(c));
            ++i;
            continue;
        }
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // A bad byte is escaped alone and decoding resumes at the next one: E2 82 followed by
            // A becomes \xe2\x82A. DEL (0x7F) is escaped here too.
            if (const std::size_t n = c < 0x80 ? 0 : Utf8Length(text, i); n == 0) {
                out += Hex("\\x%02x", c);
            } else {
                const auto second = static_cast<unsigned char>(text[i + 1]);
                if (c == 0xC2 && second < 0xA0) {
                    out += Hex("\\u%04x", second); // C1: U+0080..U+009F
                } else {
                    out.append(text.substr(i, n));
                }
                i += n;
                continue;
            }
        }
        ++i;
    }
    return out;
}

} // namespace Cli
