// The Win32 side of the form layer's controls and form: the window handles
// behind them. Only the layer and the Win32-specific tests include this.
#pragma once

#include "Forms.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace Forms {

// The layout's pixels are pixels at this resolution.
inline constexpr int LayoutDpi = 96;

// A bitmap to draw on and read back: `width` x `height` pixels of 0x00RRGGBB
// at `bits`, top row first. Null if the system would not make it.
inline HBITMAP PixelBitmap(HDC like, int width, int height, void** bits) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    return CreateDIBSection(like, &bi, DIB_RGB_COLORS, bits, nullptr, 0);
}

struct TNativeControl {
    TControl* Control = nullptr;
    HWND Handle = nullptr;
    // The standard control's own window procedure, which ours hands on to.
    WNDPROC StandardProc = nullptr;
    // Whether the memo's text ends with a line break; known unless the user
    // typed since it was last set.
    bool EndsWithBreak = true;
    bool EndKnown = true;
    // The memo's lines logged since the message loop last ran, in the EDIT's
    // form: they go in as one edit (Win32Memo.cpp).
    std::wstring Pending;
    // The panel's font, which a plain window does not keep by itself.
    HFONT Font = nullptr;
};

struct TNativeForm {
    HWND Handle = nullptr;
    // The hidden window that owns the form and stands for the program in the
    // taskbar and in Alt+Tab, under the program file's name.
    HWND Application = nullptr;
    int Dpi = LayoutDpi;
    HFONT Font = nullptr;
    HFONT BoldFont = nullptr;
    HBRUSH Background = nullptr;
    bool OwnBackground = false;
    // The controls that take the focus, in tab order.
    std::vector<TControl*> TabOrder;
    // The control that had the focus when the window was last deactivated.
    HWND LastFocus = nullptr;

    int Scale(int pixels) const { return MulDiv(pixels, Dpi, LayoutDpi); }

    TNativeForm() = default;
    TNativeForm(const TNativeForm&) = delete;
    TNativeForm& operator=(const TNativeForm&) = delete;
    // The fonts and the brush; the window is the form's to destroy.
    ~TNativeForm() {
        DeleteObject(Font);
        DeleteObject(BoldFont);
        if (OwnBackground) {
            DeleteObject(Background);
        }
    }
};

} // namespace Forms
