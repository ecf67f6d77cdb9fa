// Control creation: each control of the layout as the standard control that
// draws it (EDIT, BUTTON, STATIC, or our panel), scaled to the form's dpi,
// in the form's font; and what the window asks of a control afterwards.
#include "Win32Layer.h"

namespace Forms {

using namespace Win32;

namespace {

struct WindowKind {
    const wchar_t* ClassName;
    DWORD Style;
    DWORD ExStyle;
};

WindowKind KindOf(TControlKind kind) {
    switch (kind) {
    case TControlKind::Memo:
        // No ES_AUTOHSCROLL: long lines wrap at the memo's width. The
        // horizontal bar comes after creation (see the constructor).
        return {L"EDIT", WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN,
                WS_EX_CLIENTEDGE};
    case TControlKind::Button:
        return {L"BUTTON", WS_TABSTOP | BS_PUSHBUTTON, 0};
    case TControlKind::CheckBox:
        return {L"BUTTON", WS_TABSTOP | BS_AUTOCHECKBOX, 0};
    case TControlKind::Label:
        // SS_NOTIFY: a label reports its clicks. One line, as its caption
        // is measured (LabelTextFormat).
        return {L"STATIC", SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_NOTIFY, 0};
    case TControlKind::Panel:
        return {PanelClass, WS_CLIPSIBLINGS, WS_EX_CONTROLPARENT};
    }
    return {L"STATIC", 0, 0};
}

// What a label's STATIC draws its caption with (a SS_LEFTNOWORDWRAP one).
constexpr UINT LabelTextFormat = DT_LEFT | DT_EXPANDTABS | DT_NOPREFIX;

// What a caption takes in `font` as the STATIC draws it: its text's box, and
// as far as its ink reaches past that box. A face drawn from outlines may
// come out wider than its advances measure (a fallback face drew a pixel
// past its 93), so the caption is drawn here on a bitmap as the screen's
// and its ink looked for.
SIZE CaptionSize(const std::wstring& caption, HFONT font) {
    const HDC screen = GetDC(nullptr);
    const HDC dc = CreateCompatibleDC(screen);
    const HGDIOBJ oldFont = SelectObject(dc, font);
    const int length = static_cast<int>(caption.size());
    RECT box{0, 0, 0, 0};
    DrawTextW(dc, caption.c_str(), length, &box, DT_CALCRECT | LabelTextFormat);
    // Room for ink well past the box.
    const int width = box.right * 2 + box.bottom + 16;
    const int height = box.bottom * 2 + 16;
    void* bits = nullptr;
    const HBITMAP bitmap = PixelBitmap(screen, width, height, &bits);
    SIZE size{box.right, box.bottom};
    if (bitmap != nullptr) {
        const HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
        RECT all{0, 0, width, height};
        FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        SetTextColor(dc, RGB(0, 0, 0));
        SetBkMode(dc, TRANSPARENT);
        DrawTextW(dc, caption.c_str(), length, &all, LabelTextFormat);
        GdiFlush();
        const auto* pixels = static_cast<const DWORD*>(bits);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::size_t at =
                    static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                    static_cast<std::size_t>(x);
                if ((pixels[at] & 0xFFFFFFu) != 0xFFFFFFu) {
                    size.cx = std::max(size.cx, static_cast<LONG>(x + 1));
                    size.cy = std::max(size.cy, static_cast<LONG>(y + 1));
                }
            }
        }
        SelectObject(dc, oldBitmap);
        DeleteObject(bitmap);
    }
    SelectObject(dc, oldFont);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return size;
}

} // namespace

TControl::TControl(TForm& owner, const TControlDesc& desc)
    : FDesc(desc), FNative(std::make_unique<TNativeControl>()) {
    TNativeForm& form = owner.Native();
    FNative->Control = this;

    const TControl* p = owner.ParentOf(desc);
    const HWND parent = p != nullptr ? p->Native().Handle : form.Handle;
    const WindowKind kind = KindOf(desc.Kind);
    const std::wstring caption = Wide(desc.Caption);
    const HFONT font = desc.Bold ? form.BoldFont : form.Font;
    SIZE size{form.Scale(desc.Width), form.Scale(desc.Height)};
    if (desc.Kind == TControlKind::Label && !caption.empty()) {
        // A label is as large as its caption, as an auto-sized label is: the
        // layout's sizes are what MS Sans Serif came to at 96 dpi, and
        // another dpi or face measures otherwise. Its place stays.
        size = CaptionSize(caption, font);
    }
    static int nextId = 100;
    FNative->Handle = CreateWindowExW(
        kind.ExStyle, kind.ClassName, caption.c_str(), WS_CHILD | WS_VISIBLE | kind.Style,
        form.Scale(desc.Left), form.Scale(desc.Top), size.cx, size.cy, parent,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(nextId++)), Module(), nullptr);
    const HWND h = FNative->Handle;
    if (h == nullptr) {
        CreationFailed(std::string("The window's control ") + desc.Name, GetLastError());
    }
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(FNative.get()));
    SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    if (desc.Kind == TControlKind::Memo) {
        // The log grows past the EDIT's default limit of about 30000 characters.
        SendMessageW(h, EM_SETLIMITTEXT, 0, 0);
        // Both scroll bars, yet wrapped: an EDIT created with WS_HSCROLL takes
        // it for ES_AUTOHSCROLL and stops wrapping, so the bar is added once
        // the control has settled on wrapping. Wrapped lines leave it nothing
        // to scroll.
        SetWindowLongW(h, GWL_STYLE, GetWindowLongW(h, GWL_STYLE) | WS_HSCROLL);
        SetWindowPos(h, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
        EnableScrollBar(h, SB_HORZ, ESB_DISABLE_BOTH);
    }
    if (desc.AccessibleName != nullptr) {
        AccessibleName(h, desc.AccessibleName);
    }
    if (TakesFocus(desc.Kind)) {
        FNative->StandardProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ControlProc)));
    }
}

// The window goes with its parent, which the form destroys first.
TControl::~TControl() = default;

void TControl::Click() {
    const HWND h = FNative->Handle;
    switch (FDesc.Kind) {
    case TControlKind::Button:
    case TControlKind::CheckBox:
        // The button's own path: pressed and released, toggled if it is a
        // check box, then BN_CLICKED to the parent.
        SendMessageW(h, BM_CLICK, 0, 0);
        break;
    case TControlKind::Label:
        SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, 0);
        SendMessageW(h, WM_LBUTTONUP, 0, 0);
        break;
    case TControlKind::Memo:
    case TControlKind::Panel:
        DoClick();
        break;
    }
}

void TControl::SetFocus() {
    if (TakesFocus(FDesc.Kind)) {
        ::SetFocus(FNative->Handle);
    }
}

bool TControl::Focused() const {
    return FNative->Handle != nullptr && GetFocus() == FNative->Handle;
}

bool TCheckBox::Checked() const {
    return SendMessageW(Native().Handle, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void TCheckBox::SetChecked(bool checked) {
    SendMessageW(Native().Handle, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

} // namespace Forms
