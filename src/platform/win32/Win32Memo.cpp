// The memo's line endings: the EDIT control breaks lines with "\r\n", the
// layer's callers with '\n'. Appending looks only at the end of the text,
// so a long log costs no more per line than a short one, and a click's lines
// go in as one edit.
#include "Win32Layer.h"

namespace Forms {

using namespace Win32;

std::wstring Win32::EditText(std::string_view text) {
    const std::wstring wide = Wide(text);
    std::wstring out;
    out.reserve(wide.size() + wide.size() / 8);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        if (wide[i] == L'\n' && (i == 0 || wide[i - 1] != L'\r')) {
            out.push_back(L'\r');
        }
        out.push_back(wide[i]);
    }
    return out;
}

std::string Win32::PlainText(std::wstring_view wide) {
    std::wstring out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        if (wide[i] == L'\r' && i + 1 < wide.size() && wide[i + 1] == L'\n') {
            continue;
        }
        out.push_back(wide[i]);
    }
    return Utf8(out);
}

void Win32::FlushMemo(TNativeControl& n) {
    if (n.Pending.empty()) {
        return;
    }
    // The text's length is kept by the control: putting the caret at the end
    // and replacing the empty selection there touches only the new text.
    const int end = GetWindowTextLengthW(n.Handle);
    SendMessageW(n.Handle, EM_SETSEL, end, end);
    SendMessageW(n.Handle, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(n.Pending.c_str()));
    SendMessageW(n.Handle, EM_SCROLLCARET, 0, 0);
    n.Pending.clear();
    // Our own edit: the end is still the one Append noted.
    n.EndKnown = true;
}

std::string TMemo::Text() const {
    FlushMemo(Native());
    return PlainText(WindowText(Native().Handle));
}

void TMemo::SetText(std::string_view text) {
    Native().Pending.clear();
    SetWindowTextW(Native().Handle, EditText(text).c_str());
    Native().EndsWithBreak = text.empty() || text.back() == '\n';
    Native().EndKnown = true;
}

// A click's lines go in together when the message loop next runs, before it
// takes input or paints: what the user sees is the same as a line at a time,
// but the EDIT lays out, scrolls and redraws its bars once per click, not
// once per line.
void TMemo::Append(std::string_view text) {
    TNativeControl& n = Native();
    const bool endsWithBreak = text.empty() ? AtLineStart() : text.back() == '\n';
    if (n.Pending.empty()) {
        PostMessageW(n.Handle, FlushMessage, 0, 0);
    }
    n.Pending += EditText(text);
    n.EndsWithBreak = endsWithBreak;
    n.EndKnown = true;
}

bool TMemo::AtLineStart() const {
    TNativeControl& n = Native();
    if (!n.EndKnown) {
        // Only after the user typed: read once, then known again.
        const std::wstring text = WindowText(n.Handle);
        n.EndsWithBreak = text.empty() || text.back() == L'\n';
        n.EndKnown = true;
    }
    return n.EndsWithBreak;
}

} // namespace Forms
