// A second baseline for the start-up benchmark: the program's seventeen
// controls, made straight from its layout table with CreateWindowEx, with
// the same icon, manifest and fonts, and nothing else: no form layer, no
// DLL, no COM, no taskbar window. What the standard controls cost alone.
#include "Bare.h"
#include "MainForm.h"

#include <commctrl.h>

#include <string>

namespace {

// Turns each byte into the character of the same number, which is right for ASCII and Latin-1 but
// not for multi-byte text. The step through unsigned char matters where char is signed: byte 0xE9
// would otherwise become 0xFFE9.
std::wstring Wide(const char* text) {
    std::wstring wide;
    for (; *text != '\0'; ++text) {
        wide += static_cast<wchar_t>(static_cast<unsigned char>(*text));
    }
    return wide;
}

// Converts points to pixels at a fixed 96 dpi: 8 points are 10.67, which MulDiv rounds to 11. The
// minus sign asks for that character height, without the internal leading.
HFONT Font(const Forms::TFormDesc& form, bool bold) {
    return CreateFontW(-MulDiv(form.FontPointSize, 96, 72), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL,
                       FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                       Wide(form.FontName).c_str());
}

} // namespace

extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    // Only the form's class uses Proc, which posts the quit message on WM_DESTROY; the panel's
    // class must not end the program.
    bare::Register(instance, L"BareForm");
    // The panel's bevel, one DrawEdge, left out.
    bare::Register(instance, L"BarePanel", DefWindowProcW);

    const Forms::TFormDesc& layout = TfrmUsbTest::Layout;
    const HFONT font = Font(layout, false);
    const HFONT bold = Font(layout, true);
    constexpr DWORD Style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
    constexpr DWORD ExStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
    // The layout gives the client area, so the frame is added around it. The styles must be those
    // passed to CreateWindowExW, or the client area comes out at another size.
    RECT frame{0, 0, layout.ClientWidth, layout.ClientHeight};
    AdjustWindowRectEx(&frame, Style, FALSE, ExStyle);
    const HWND form = CreateWindowExW(ExStyle, L"BareForm", Wide(layout.Caption).c_str(), Style, 0,
                                      0, frame.right - frame.left, frame.bottom - frame.top,
                                      nullptr, nullptr, instance, nullptr);
    SendMessageW(form, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    // Filled in as the loop meets the panel. The table must therefore list the panel before the
    // controls inside it, and there can be only one level of it.
    HWND panel = nullptr;
    HWND memo = nullptr;
    for (const Forms::TControlDesc& c : layout.Controls) {
        const wchar_t* kind = L"STATIC";
        DWORD style = WS_CHILD | WS_VISIBLE;
        DWORD exStyle = 0;
        switch (c.Kind) {
        case Forms::TControlKind::Memo:
            kind = L"EDIT";
            style |= WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN;
            exStyle = WS_EX_CLIENTEDGE;
            break;
        case Forms::TControlKind::Button:
            kind = L"BUTTON";
            style |= WS_TABSTOP | BS_PUSHBUTTON;
            break;
        case Forms::TControlKind::CheckBox:
            kind = L"BUTTON";
            style |= WS_TABSTOP | BS_AUTOCHECKBOX;
            break;
        case Forms::TControlKind::Label:
            style |= SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_NOTIFY;
            break;
        case Forms::TControlKind::Panel:
            kind = L"BarePanel";
            style |= WS_CLIPSIBLINGS;
            exStyle = WS_EX_CONTROLPARENT;
            break;
        }
        const HWND h = CreateWindowExW(exStyle, kind, Wide(c.Caption).c_str(), style, c.Left, c.Top,
                                       c.Width, c.Height, c.Parent != nullptr ? panel : form,
                                       nullptr, instance, nullptr);
        SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(c.Bold ? bold : font), FALSE);
        // An edit control created with WS_HSCROLL would scroll sideways and not wrap, so the bar
        // is added afterwards.
        if (c.Kind == Forms::TControlKind::Memo) {
            // As the program's memo: wrapped, with both bars.
            SetWindowLongW(h, GWL_STYLE, GetWindowLongW(h, GWL_STYLE) | WS_HSCROLL);
            // Makes the window work out its frame again; without SWP_FRAMECHANGED the new style
            // would not take effect on the cached frame.
            SetWindowPos(h, nullptr, 0, 0, 0, 0,
                         SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE |
                             SWP_FRAMECHANGED);
            // Wrapped text never needs sideways scrolling, so the bar is shown greyed.
            EnableScrollBar(h, SB_HORZ, ESB_DISABLE_BOTH);
            memo = h;
        } else if (c.Kind == Forms::TControlKind::Panel) {
            panel = h;
        }
    }
    // The form was created without WS_VISIBLE, so it first appears here, with its controls in
    // place.
    ShowWindow(form, SW_SHOWNORMAL);
    // The first in tab order, as the program's form does.
    SetFocus(memo);
    // Paints the form at once, without waiting for the message loop to get to it.
    UpdateWindow(form);
    return bare::Loop();
}
