// What the Win32 layer's sources share among themselves: text conversions,
// the native side behind a window handle, and each concern's entry points.
// Not for the layer's users, who see Forms.h (and its tests Native.h).
#pragma once

#include "Native.h"
#include "SystemMessage.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Forms::Win32 {

inline std::wstring Wide(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

inline std::string Utf8(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
    return text;
}

inline std::wstring WindowText(HWND h) {
    const int length = GetWindowTextLengthW(h);
    std::wstring wide(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(h, wide.data(), length + 1);
    wide.resize(static_cast<std::size_t>(std::max(copied, 0)));
    return wide;
}

inline COLORREF ColorRef(TColor c) {
    return RGB((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

inline HINSTANCE Module() {
    return GetModuleHandleW(nullptr);
}

inline TNativeForm* FormOf(HWND h) {
    return reinterpret_cast<TNativeForm*>(GetWindowLongPtrW(h, GWLP_USERDATA));
}

inline TNativeControl* ControlOf(HWND h) {
    return reinterpret_cast<TNativeControl*>(GetWindowLongPtrW(h, GWLP_USERDATA));
}

// A window the system would not make: what it is, and the system's reason
// for the error `code` (GetLastError right after the failed creation).
[[noreturn]] inline void CreationFailed(const std::string& what, DWORD code) {
    throw std::runtime_error(what + " could not be created" + Win32Errors::Because(code) + ".");
}

// The window classes (Win32Window.cpp).
inline constexpr wchar_t FormClass[] = L"TForm";
inline constexpr wchar_t PanelClass[] = L"TPanel";
inline constexpr wchar_t ApplicationClass[] = L"TApplication";
void RegisterClasses();

// Tab, Enter and Escape (Win32Keys.cpp).
LRESULT CALLBACK ControlProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
// The focus to the control that last had it, else the first in tab order.
void FocusFirst(TNativeForm& n);

// Shared by the form and the panel (Win32Parent.cpp): their background, and
// the notifications and colours their children ask their parent for. True
// when the message was handled, its answer in `result`.
bool ParentMessage(TNativeForm& n, HWND parent, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result);

// The memo's line breaks (Win32Memo.cpp): "\r\n" in the EDIT, '\n' outside.
std::wstring EditText(std::string_view text);
std::string PlainText(std::wstring_view wide);
// Posted to the memo when lines wait for it; ControlProc hands it to
// FlushMemo, which puts them in.
inline constexpr UINT FlushMessage = WM_APP + 1;
void FlushMemo(TNativeControl& n);

// What assistive tools are told beyond what the standard controls say
// (Win32Accessibility.cpp).
void AccessibleName(HWND h, const char* name);
// The form as a dialog.
void AccessibleAsDialog(HWND h);

} // namespace Forms::Win32
