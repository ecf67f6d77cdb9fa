// The system's own text for an error code, as one line without its final
// full stop, for messages that name what failed and why.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace Win32Errors {

inline std::string SystemMessage(DWORD code) {
    char* text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = n > 0 && text != nullptr ? std::string(text, n) : std::string();
    LocalFree(text);
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    return out;
}

// " (error N: text)", or " (error N)" where the system has no text for it.
inline std::string Because(DWORD code) {
    const std::string reason = SystemMessage(code);
    return " (error " + std::to_string(code) + (reason.empty() ? "" : ": " + reason) + ")";
}

} // namespace Win32Errors
