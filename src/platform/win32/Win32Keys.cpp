// Tab, Enter and Escape. There is no dialog manager (the program's loop is
// GetMessage and DispatchMessage): each focusable control's window procedure
// is wrapped to give these keys the meaning they have in a dialog-style
// form, so any message loop, the program's or a test's, gets the same keys.
#include "Win32Layer.h"

namespace Forms {

using namespace Win32;

namespace {

// Tab and Shift+Tab: the next control in tab order that can take the focus,
// round and round.
void MoveFocus(TNativeForm& n, bool backward) {
    const auto count = static_cast<int>(n.TabOrder.size());
    if (count == 0) {
        return;
    }
    const HWND focused = GetFocus();
    int at = backward ? 0 : -1;
    for (int i = 0; i < count; ++i) {
        if (n.TabOrder[static_cast<std::size_t>(i)]->Native().Handle == focused) {
            at = i;
        }
    }
    for (int step = 1; step <= count; ++step) {
        const int i = ((at + (backward ? -step : step)) % count + count) % count;
        const HWND h = n.TabOrder[static_cast<std::size_t>(i)]->Native().Handle;
        if (IsWindowVisible(h) && IsWindowEnabled(h)) {
            SetFocus(h);
            return;
        }
    }
}

bool KeyDown(int key) {
    return GetKeyState(key) < 0;
}

} // namespace

void Win32::FocusFirst(TNativeForm& n) {
    HWND target = n.LastFocus;
    if ((target == nullptr || !IsWindow(target)) && !n.TabOrder.empty()) {
        target = n.TabOrder.front()->Native().Handle;
    }
    if (target != nullptr) {
        SetFocus(target);
    }
}

LRESULT CALLBACK Win32::ControlProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    TNativeControl* nc = ControlOf(h);
    const WNDPROC standard = nc->StandardProc;
    const TControlKind kind = nc->Control->Desc().Kind;
    switch (msg) {
    case WM_KEYDOWN:
        if (wp == VK_TAB && !KeyDown(VK_CONTROL) && !KeyDown(VK_MENU)) {
            TNativeForm* n = FormOf(GetAncestor(h, GA_ROOT));
            if (n != nullptr) {
                MoveFocus(*n, KeyDown(VK_SHIFT));
            }
            return 0;
        }
        // Enter presses the focused button; there is no default button, and
        // Enter on the check box, like Escape anywhere, does nothing. One
        // press is one click: a held key's auto-repeats (the key was already
        // down) press nothing more.
        if (wp == VK_RETURN && kind == TControlKind::Button) {
            if ((HIWORD(lp) & KF_REPEAT) == 0) {
                nc->Control->Click();
            }
            return 0;
        }
        if ((wp == VK_RETURN && kind == TControlKind::CheckBox) || wp == VK_ESCAPE) {
            return 0;
        }
        break;
    case WM_CHAR:
        if (wp == L'\t' || wp == VK_ESCAPE) {
            return 0;
        }
        // In the memo Enter is a line break, which the EDIT makes itself.
        if ((wp == L'\r' || wp == L'\n') && kind != TControlKind::Memo) {
            return 0;
        }
        break;
    case FlushMessage:
        FlushMemo(*nc);
        return 0;
    case WM_NCDESTROY:
        SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(standard));
        SetWindowLongPtrW(h, GWLP_USERDATA, 0);
        nc->Handle = nullptr;
        break;
    default:
        break;
    }
    return CallWindowProcW(standard, h, msg, wp, lp);
}

} // namespace Forms
