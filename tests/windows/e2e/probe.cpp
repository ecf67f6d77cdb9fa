// Reads the running program's window from outside, for the end-to-end tests:
// one command a line on stdin, one answer a line on stdout.
//
//   text          the memo's whole text, line breaks as "\n" (escaped)
//   focus         the caption of the control with the keyboard focus, or "-"
//   checked       1 or 0: the LED check box
//   rect CAPTION  screen x y width height of the control with that caption
//   client        screen x y width height of the window's client area
//   window        1 while the window exists and is visible, else 0
//   env NAME VALUE  sets a variable for the program start launches
//   hook PATH     installs the CBT hook of refuse.dll at PATH for the whole
//                 desktop; "ok" or the error code
//   start PATH    starts the program; "ok" or the error code
//   wait          the started program's exit code, or "running"
//   box           the text of the message box the program shows, or "-"
//   taskbar       the titles of the started program's windows that get a
//                 taskbar button and an Alt+Tab entry, '|' between them
//   activate-taskbar  activates the first of them, as its button does
//   kill          ends the started program
//
// A memo read through WM_GETTEXT needs no keys pressed in it, unlike a select
// all and copy, which wine's EDIT does not do with ctrl+a.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr wchar_t Caption[] = L"DEMO example for ZEMTA USB controller board";

std::string Utf8(const std::wstring& w) {
    if (w.empty()) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

std::wstring Wide(const std::string& s) {
    if (s.empty()) {
        return {};
    }
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

HWND Form() {
    return FindWindowW(L"TForm", Caption);
}

std::wstring TextOf(HWND h) {
    // Another process's window: WM_GETTEXT is marshalled, GetWindowText is not.
    const auto length = SendMessageW(h, WM_GETTEXTLENGTH, 0, 0);
    std::wstring w(static_cast<std::size_t>(length) + 1, L'\0');
    const auto got = SendMessageW(h, WM_GETTEXT, w.size(), reinterpret_cast<LPARAM>(w.data()));
    w.resize(static_cast<std::size_t>(got));
    return w;
}

HWND ChildOfClass(HWND form, const wchar_t* cls) {
    return FindWindowExW(form, nullptr, cls, nullptr);
}

struct Search {
    std::wstring caption;
    HWND found = nullptr;
};

BOOL CALLBACK Match(HWND h, LPARAM lp) {
    auto* s = reinterpret_cast<Search*>(lp);
    if (TextOf(h) == s->caption) {
        s->found = h;
        return FALSE;
    }
    return TRUE;
}

// Escapes the text so one answer stays one line.
std::string Escaped(const std::wstring& w) {
    std::string out;
    for (char c : Utf8(w)) {
        if (c == '\r') {
            continue;
        }
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string Rect(HWND h, bool client) {
    RECT r{};
    if (client) {
        GetClientRect(h, &r);
        MapWindowPoints(h, nullptr, reinterpret_cast<POINT*>(&r), 2);
    } else {
        GetWindowRect(h, &r);
    }
    return std::to_string(r.left) + " " + std::to_string(r.top) + " " +
           std::to_string(r.right - r.left) + " " + std::to_string(r.bottom - r.top);
}

PROCESS_INFORMATION Started{};

struct TaskbarSearch {
    DWORD process;
    std::vector<HWND> windows;
};

// The shell's rule for a taskbar button and an Alt+Tab entry: a visible
// top-level window, not a tool window, and unowned unless it asks for one.
BOOL CALLBACK OnTaskbar(HWND h, LPARAM lp) {
    auto* search = reinterpret_cast<TaskbarSearch*>(lp);
    DWORD process = 0;
    GetWindowThreadProcessId(h, &process);
    const auto ex = static_cast<DWORD>(GetWindowLongW(h, GWL_EXSTYLE));
    if (process == search->process && IsWindowVisible(h) && (ex & WS_EX_TOOLWINDOW) == 0 &&
        (GetWindow(h, GW_OWNER) == nullptr || (ex & WS_EX_APPWINDOW) != 0)) {
        search->windows.push_back(h);
    }
    return TRUE;
}

std::vector<HWND> TaskbarWindows(DWORD process) {
    TaskbarSearch search{process, {}};
    EnumWindows(OnTaskbar, reinterpret_cast<LPARAM>(&search));
    return search.windows;
}

// The commands about the started program; nullopt for the others.
std::optional<std::string> Control(const std::string& line) {
    if (line.rfind("env ", 0) == 0) {
        const std::size_t space = line.find(' ', 4);
        const std::string name = line.substr(4, space - 4);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        SetEnvironmentVariableW(Wide(name).c_str(), value.empty() ? nullptr : Wide(value).c_str());
        return "ok";
    }
    if (line.rfind("hook ", 0) == 0) {
        const HMODULE dll = LoadLibraryW(Wide(line.substr(5)).c_str());
        const auto proc = reinterpret_cast<HOOKPROC>(
            reinterpret_cast<void*>(GetProcAddress(dll, "RefuseCreation")));
        if (proc == nullptr || SetWindowsHookExW(WH_CBT, proc, dll, 0) == nullptr) {
            return "error " + std::to_string(GetLastError());
        }
        return "ok";
    }
    if (line.rfind("start ", 0) == 0) {
        std::wstring command = L"\"" + Wide(line.substr(6)) + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           &si, &Started) == 0) {
            return "error " + std::to_string(GetLastError());
        }
        return "ok";
    }
    if (line == "wait") {
        DWORD code = 0;
        if (Started.hProcess == nullptr ||
            WaitForSingleObject(Started.hProcess, 0) != WAIT_OBJECT_0 ||
            GetExitCodeProcess(Started.hProcess, &code) == 0) {
            return "running";
        }
        return std::to_string(code);
    }
    if (line == "kill") {
        if (Started.hProcess != nullptr) {
            TerminateProcess(Started.hProcess, 255);
        }
        return "ok";
    }
    if (line == "taskbar" || line == "activate-taskbar") {
        const std::vector<HWND> shown = TaskbarWindows(Started.dwProcessId);
        if (line == "activate-taskbar") {
            return !shown.empty() && SetForegroundWindow(shown.front()) ? "ok" : "none";
        }
        std::string titles;
        for (const HWND h : shown) {
            titles += (titles.empty() ? "" : "|") + Utf8(TextOf(h));
        }
        return titles.empty() ? "-" : titles;
    }
    if (line == "box") {
        // The message box's text is its static control 0xFFFF.
        const HWND box = FindWindowW(L"#32770", nullptr);
        const std::string text = box != nullptr ? Escaped(TextOf(GetDlgItem(box, 0xFFFF))) : "";
        return text.empty() ? "-" : text;
    }
    return std::nullopt;
}

std::string Answer(const std::string& line) {
    if (std::optional<std::string> answer = Control(line)) {
        return *answer;
    }
    const HWND form = Form();
    if (line == "window") {
        return form != nullptr && IsWindowVisible(form) ? "1" : "0";
    }
    if (form == nullptr) {
        return "no window";
    }
    if (line == "text") {
        return Escaped(TextOf(ChildOfClass(form, L"EDIT")));
    }
    if (line == "client") {
        return Rect(form, true);
    }
    if (line == "focus") {
        GUITHREADINFO info{};
        info.cbSize = sizeof(info);
        if (GetGUIThreadInfo(GetWindowThreadProcessId(form, nullptr), &info) == 0 ||
            info.hwndFocus == nullptr) {
            return "-";
        }
        wchar_t cls[32] = {};
        GetClassNameW(info.hwndFocus, cls, 32);
        return std::wstring(cls) == L"Edit" || std::wstring(cls) == L"EDIT"
                   ? "Memo1"
                   : Utf8(TextOf(info.hwndFocus));
    }
    if (line == "checked") {
        Search s{L"Switch LED 3 (CLKZ on/off"};
        EnumChildWindows(form, Match, reinterpret_cast<LPARAM>(&s));
        return s.found != nullptr && SendMessageW(s.found, BM_GETCHECK, 0, 0) == BST_CHECKED ? "1"
                                                                                             : "0";
    }
    if (line.rfind("rect ", 0) == 0) {
        Search s{Wide(line.substr(5))};
        EnumChildWindows(form, Match, reinterpret_cast<LPARAM>(&s));
        return s.found != nullptr ? Rect(s.found, false) : "none";
    }
    return "unknown command";
}

} // namespace

int main() {
    // Binary: msvcrt would turn each '\n' written into "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string answer = Answer(line) + "\n";
        std::fwrite(answer.data(), 1, answer.size(), stdout);
        std::fflush(stdout);
    }
    return 0;
}
