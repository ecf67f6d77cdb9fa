// Works the installer's screens from outside, for its test: one step an
// argument, each waiting (up to 60 s) for what it needs, in the window of
// the setup (or uninstall) whose title begins with the first argument.
//
//   press TEXT     presses the main button (Next, Install, Close) once it
//                  reads TEXT and can be pressed
//   box            prints the text of the message box the window shows
//   answer ID      presses button ID of that box (4 Retry, 2 Cancel)
//   descriptions   prints, for each component on the list, "shown" or "cut"
//                  and the description that the page gives it
//   cancel         presses the window's Cancel
//   closed         waits until the window is gone
//
// Exit 0 when every step was done, else 1 with what went wrong on stderr.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// The dialog's controls, as NSIS makes them: its main button and, on the
// components page, the description.
constexpr int MainButton = IDOK;
constexpr int DescriptionText = 1043;

std::wstring Wide(const char* s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
    return w;
}

std::string Utf8(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    return s;
}

// Another process's window text, through WM_GETTEXT; '&' marks dropped.
std::wstring Text(HWND h) {
    wchar_t buffer[1024] = {};
    SendMessageTimeoutW(h, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG,
                        5000, nullptr);
    std::wstring text;
    for (const wchar_t* p = buffer; *p != L'\0'; ++p) {
        if (*p != L'&') {
            text += *p;
        }
    }
    return text;
}

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "setup-probe: %s\n", why.c_str());
    std::exit(1);
}

// Waits until `ready` gives a window.
HWND Until(const std::string& what, const std::function<HWND()>& ready) {
    for (int i = 0; i < 600; ++i) {
        if (const HWND h = ready()) {
            return h;
        }
        Sleep(100);
    }
    Fail("timed out waiting for " + what);
}

struct ChildSearch {
    int Id;
    const wchar_t* Class;
    HWND Found;
};

BOOL CALLBACK MatchChild(HWND h, LPARAM lp) {
    auto* s = reinterpret_cast<ChildSearch*>(lp);
    wchar_t name[64] = {};
    GetClassNameW(h, name, 64);
    if ((s->Class == nullptr && GetDlgCtrlID(h) == s->Id) ||
        (s->Class != nullptr && _wcsicmp(name, s->Class) == 0)) {
        s->Found = h;
        return FALSE;
    }
    return TRUE;
}

// The first window below `parent` with the control id `id`, or of the class
// `windowClass` when one is given.
HWND Descendant(HWND parent, int id, const wchar_t* windowClass = nullptr) {
    ChildSearch search{id, windowClass, nullptr};
    EnumChildWindows(parent, MatchChild, reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

struct BoxSearch {
    HWND Owner;
    HWND Found;
};

BOOL CALLBACK MatchBox(HWND h, LPARAM lp) {
    auto* s = reinterpret_cast<BoxSearch*>(lp);
    if (h != s->Owner && GetWindow(h, GW_OWNER) == s->Owner && IsWindowVisible(h) &&
        GetDlgItem(h, 0xFFFF) != nullptr) {
        s->Found = h;
        return FALSE;
    }
    return TRUE;
}

// The visible message box that `owner` shows, if any.
HWND BoxOf(HWND owner) {
    BoxSearch search{owner, nullptr};
    EnumWindows(MatchBox, reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

struct TitleSearch {
    const std::wstring* Title;
    HWND Found;
};

BOOL CALLBACK MatchTitle(HWND h, LPARAM lp) {
    auto* s = reinterpret_cast<TitleSearch*>(lp);
    wchar_t name[64] = {};
    GetClassNameW(h, name, 64);
    wchar_t title[256] = {};
    GetWindowTextW(h, title, 256);
    if (wcscmp(name, L"#32770") == 0 && GetWindow(h, GW_OWNER) == nullptr &&
        std::wstring(title).rfind(*s->Title, 0) == 0) {
        s->Found = h;
        return FALSE;
    }
    return TRUE;
}

// The setup's own window: a dialog of no owner whose title begins with
// `title` (NSIS ends it with a space).
HWND SetupWindow(const std::wstring& title) {
    TitleSearch search{&title, nullptr};
    EnumWindows(MatchTitle, reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

void Press(HWND dialog, HWND button) {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));
}

// Whether `text` fits a word-wrapped control of `width` x `height` in the
// dialogs' font: no word wider than a line, no line below the last shown.
bool Fits(const std::wstring& text, int width, int height) {
    const HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    const HFONT font = CreateFontW(-MulDiv(8, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                   DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                   DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"MS Shell Dlg");
    const HGDIOBJ old = SelectObject(screen, font);
    RECT r{0, 0, width, 0};
    DrawTextW(screen, text.c_str(), static_cast<int>(text.size()), &r,
              DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
    SelectObject(screen, old);
    DeleteObject(font);
    ReleaseDC(nullptr, screen);
    return r.right <= width && r.bottom <= height;
}

void Descriptions(HWND dialog) {
    const HWND tree =
        Until("the list of components", [&] { return Descendant(dialog, 0, WC_TREEVIEWW); });
    const HWND description =
        Until("the description", [&] { return Descendant(dialog, DescriptionText); });
    RECT box;
    GetClientRect(description, &box);
    // Not over the list, where the page would describe what is under it.
    SetCursorPos(0, 0);
    std::vector<HTREEITEM> items;
    for (auto item = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
         item != nullptr; item = reinterpret_cast<HTREEITEM>(SendMessageW(
                              tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(item)))) {
        items.push_back(item);
    }
    // From the last, so that the first, which has the caret, is selected anew.
    if (!items.empty()) {
        SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(items.back()));
    }
    for (const HTREEITEM item : items) {
        SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
        Sleep(200);
        const std::wstring text = Text(description);
        std::printf("%s %s\n", Fits(text, box.right, box.bottom) ? "shown" : "cut",
                    Utf8(text).c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        Fail("usage: setup-probe TITLE STEP...");
    }
    const std::wstring title = Wide(argv[1]);
    const auto window = [&] { return SetupWindow(title); };
    HWND box = nullptr;
    for (int i = 2; i < argc; ++i) {
        const std::string step = argv[i];
        const bool hasArgument = i + 1 < argc;
        if (step == "press" && hasArgument) {
            const std::wstring want = Wide(argv[++i]);
            HWND dialog = nullptr;
            const HWND button = Until("a button " + Utf8(want), [&]() -> HWND {
                dialog = window();
                const HWND b = dialog != nullptr ? GetDlgItem(dialog, MainButton) : nullptr;
                return b != nullptr && IsWindowVisible(b) && IsWindowEnabled(b) &&
                               BoxOf(dialog) == nullptr && Text(b) == want
                           ? b
                           : nullptr;
            });
            Press(dialog, button);
            Sleep(300); // the next page, before the button is looked at again
        } else if (step == "box") {
            box = Until("a message box", [&]() -> HWND {
                const HWND dialog = window();
                return dialog != nullptr ? BoxOf(dialog) : nullptr;
            });
            std::wstring text = Text(GetDlgItem(box, 0xFFFF));
            for (wchar_t& c : text) {
                c = c == L'\r' || c == L'\n' ? L' ' : c;
            }
            std::printf("%s\n", Utf8(text).c_str());
        } else if (step == "answer" && hasArgument && box != nullptr) {
            const int id = std::atoi(argv[++i]);
            const HWND button = GetDlgItem(box, id);
            if (button == nullptr) {
                Fail("the message box has no button " + std::to_string(id));
            }
            Press(box, button);
            box = nullptr;
        } else if (step == "descriptions") {
            Descriptions(Until("the setup's window", window));
        } else if (step == "cancel") {
            const HWND dialog = Until("the setup's window", window);
            Press(dialog, Until("its Cancel", [&] { return GetDlgItem(dialog, IDCANCEL); }));
        } else if (step == "closed") {
            Until("the window to close",
                  [&] { return window() == nullptr ? GetDesktopWindow() : nullptr; });
        } else {
            Fail("unknown step " + step);
        }
        std::fflush(stdout);
    }
    return 0;
}
