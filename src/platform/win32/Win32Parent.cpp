// What a parent (the form or the panel) answers for its children: its
// background, the clicks the standard controls report to it, the memo's
// changes, and the colours a label is drawn in.
#include "Win32Layer.h"

namespace Forms {

using namespace Win32;

bool Win32::ParentMessage(TNativeForm& n, HWND parent, UINT msg, WPARAM wp, LPARAM lp,
                          LRESULT& result) {
    if (msg == WM_ERASEBKGND) {
        RECT r;
        GetClientRect(parent, &r);
        FillRect(reinterpret_cast<HDC>(wp), &r, n.Background);
        result = 1;
        return true;
    }
    if (msg != WM_COMMAND && msg != WM_CTLCOLORSTATIC) {
        return false;
    }
    const auto child = reinterpret_cast<HWND>(lp);
    if (child == nullptr || !IsChild(n.Handle, child)) {
        return false;
    }
    TNativeControl* nc = ControlOf(child);
    if (nc == nullptr) {
        return false;
    }
    switch (msg) {
    case WM_COMMAND: {
        const TControlKind kind = nc->Control->Desc().Kind;
        const UINT code = HIWORD(wp);
        if (kind == TControlKind::Memo) {
            if (code == EN_CHANGE) {
                nc->EndKnown = false; // typed by the user, or set by us and fixed up after
            }
        } else if (code == BN_CLICKED || code == STN_CLICKED) {
            // A label's double-click arrives as STN_DBLCLK and opens nothing more.
            nc->Control->DoClick();
        }
        result = 0;
        return true;
    }
    case WM_CTLCOLORSTATIC: {
        const auto dc = reinterpret_cast<HDC>(wp);
        SetTextColor(dc, ColorRef(nc->Control->Desc().Color));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        SetBkMode(dc, TRANSPARENT);
        result = reinterpret_cast<LRESULT>(n.Background);
        return true;
    }
    default:
        return false;
    }
}

} // namespace Forms
