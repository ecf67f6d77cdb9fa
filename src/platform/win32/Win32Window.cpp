// The window classes of the form and the panel, the form's styles and its
// dpi: the frame around the layout, scaled from 96 dpi to the screen's.
//
// There is no dialog manager here (the program's loop is GetMessage and
// DispatchMessage); Win32Keys.cpp gives the keys their dialog meaning.
#include "Win32Layer.h"

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

namespace Forms {

using namespace Win32;

namespace {

// Fixed size with the close box only: no sizing frame, no minimize, no
// maximize. The modal frame, with no icon of the window's own, leaves the
// title bar without one.
constexpr DWORD FormStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD FormExStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;

LRESULT CALLBACK FormProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* n = static_cast<TNativeForm*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        n->Handle = h;
        SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(n));
    }
    TNativeForm* n = FormOf(h);
    if (n == nullptr) {
        return DefWindowProcW(h, msg, wp, lp);
    }
    if (LRESULT result = 0; ParentMessage(*n, h, msg, wp, lp, result)) {
        return result;
    }
    switch (msg) {
    case WM_ACTIVATE:
        // As a dialog does: the focus leaves with the window and comes back
        // to the same control.
        if (LOWORD(wp) == WA_INACTIVE) {
            const HWND focused = GetFocus();
            if (focused != nullptr && IsChild(h, focused)) {
                n->LastFocus = focused;
            }
        } else if (HIWORD(wp) == 0) {
            FocusFirst(*n);
        }
        return 0;
    case WM_SETFOCUS:
        FocusFirst(*n);
        return 0;
    case WM_CLOSE:
        // The main window closes and the program ends; the window itself
        // stays until its object goes, so its controls can still be read.
        ShowWindow(h, SW_HIDE);
        ShowWindow(GetWindow(h, GW_OWNER), SW_HIDE);
        PostQuitMessage(0);
        return 0;
    case WM_NCDESTROY:
        SetWindowLongPtrW(h, GWLP_USERDATA, 0);
        n->Handle = nullptr;
        break;
    default:
        break;
    }
    return DefWindowProcW(h, msg, wp, lp);
}

LRESULT CALLBACK PanelProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    TNativeForm* n = FormOf(GetAncestor(h, GA_ROOT));
    if (n == nullptr) {
        return DefWindowProcW(h, msg, wp, lp);
    }
    if (LRESULT result = 0; ParentMessage(*n, h, msg, wp, lp, result)) {
        return result;
    }
    switch (msg) {
    case WM_SETFONT:
        if (TNativeControl* nc = ControlOf(h)) {
            nc->Font = reinterpret_cast<HFONT>(wp);
        }
        return 0;
    case WM_GETFONT: {
        const TNativeControl* nc = ControlOf(h);
        return nc != nullptr ? reinterpret_cast<LRESULT>(nc->Font) : 0;
    }
    case WM_PAINT: {
        // The lowered outer bevel, one pixel wide, drawn inside the panel's
        // own area so its labels keep their places.
        PAINTSTRUCT ps;
        const HDC dc = BeginPaint(h, &ps);
        RECT r;
        GetClientRect(h, &r);
        DrawEdge(dc, &r, BDR_SUNKENOUTER, BF_RECT);
        EndPaint(h, &ps);
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(h, msg, wp, lp);
}

// The program's stand-in in the taskbar, as the platform's application
// object has one: a visible window of no size that owns the form, so the
// button and Alt+Tab show its title, the program file's name, while the
// form keeps its caption. Activated from there, it hands on to the form.
LRESULT CALLBACK ApplicationProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    const auto form = reinterpret_cast<HWND>(GetWindowLongPtrW(h, GWLP_USERDATA));
    switch (msg) {
    case WM_ACTIVATE:
        if (LOWORD(wp) != WA_INACTIVE && form != nullptr && IsWindowVisible(form) &&
            IsWindowEnabled(form)) {
            SetActiveWindow(form);
        }
        return 0;
    case WM_CLOSE:
        // The taskbar's Close: the form's own close.
        if (form != nullptr) {
            SendMessageW(form, WM_CLOSE, 0, 0);
        }
        return 0;
    default:
        break;
    }
    return DefWindowProcW(h, msg, wp, lp);
}

// The program file's name without its folder and extension.
std::wstring ProgramTitle() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring title(path, n < MAX_PATH ? n : 0);
    title.erase(0, title.find_last_of(L'\\') + 1);
    const std::size_t dot = title.find_last_of(L'.');
    return dot == std::wstring::npos || dot == 0 ? title : title.substr(0, dot);
}

int SystemDpi() {
    const HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : LayoutDpi;
}

HFONT MakeFont(const std::wstring& face, int pointSize, int dpi, bool bold) {
    return CreateFontW(-MulDiv(pointSize, dpi, 72), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE,
                       FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                       DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face.c_str());
}

// Whether the font mapper gave `font` the face it was asked for, not a
// stand-in of its own choosing.
bool HasOwnFace(HFONT font, const std::wstring& face) {
    const HDC dc = CreateCompatibleDC(nullptr);
    const HGDIOBJ old = SelectObject(dc, font);
    wchar_t got[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, got);
    SelectObject(dc, old);
    DeleteDC(dc);
    return _wcsicmp(got, face.c_str()) == 0;
}

// The layout's face where the system has it (Windows has MS Sans Serif);
// else the system's dialog font, which a dialog would get, rather than
// whatever the mapper picks. The labels size themselves to either.
void MakeFonts(TNativeForm& n, const TFormDesc& desc) {
    std::wstring face = Wide(desc.FontName);
    n.Font = MakeFont(face, desc.FontPointSize, n.Dpi, false);
    if (!HasOwnFace(n.Font, face)) {
        DeleteObject(n.Font);
        face = L"MS Shell Dlg";
        n.Font = MakeFont(face, desc.FontPointSize, n.Dpi, false);
    }
    n.BoldFont = MakeFont(face, desc.FontPointSize, n.Dpi, true);
}

} // namespace

void Win32::RegisterClasses() {
    static const bool registered = [] {
        // Common controls 6, which the manifest asks for, supply the standard
        // controls' newer look once the library is loaded.
        INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&icc);
        // The shell's "open" and the annotation service want COM on this,
        // the GUI thread.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = FormProc;
        wc.hInstance = Module();
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // No icon: a dialog-style window shows none in its title bar, and
        // the shell takes the program file's own.
        wc.lpszClassName = FormClass;
        RegisterClassExW(&wc);

        wc.lpfnWndProc = PanelProc;
        wc.lpszClassName = PanelClass;
        RegisterClassExW(&wc);

        // The taskbar's button shows the program file's icon.
        wc.lpfnWndProc = ApplicationProc;
        wc.lpszClassName = ApplicationClass;
        wc.hIcon = LoadIconW(Module(), L"MAINICON");
        RegisterClassExW(&wc);
        return true;
    }();
    (void)registered;
}

TForm::TForm(const TFormDesc& desc) : FDesc(desc), FNative(std::make_unique<TNativeForm>()) {
    RegisterClasses();
    TNativeForm& n = *FNative;
    n.Dpi = SystemDpi();
    MakeFonts(n, desc);
    if (desc.Color == clBtnFace) {
        n.Background = GetSysColorBrush(COLOR_BTNFACE);
    } else {
        n.Background = CreateSolidBrush(ColorRef(desc.Color));
        n.OwnBackground = true;
    }

    RECT frame{0, 0, n.Scale(desc.ClientWidth), n.Scale(desc.ClientHeight)};
    AdjustWindowRectEx(&frame, FormStyle, FALSE, FormExStyle);
    // The top-left corner of the work area, as the system places a
    // dialog-style main window.
    RECT work{0, 0, 0, 0};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    n.Application =
        CreateWindowExW(0, ApplicationClass, ProgramTitle().c_str(),
                        WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPSIBLINGS,
                        GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 0, 0,
                        nullptr, nullptr, Module(), nullptr);
    if (n.Application == nullptr) {
        CreationFailed("The application window", GetLastError());
    }
    CreateWindowExW(FormExStyle, FormClass, Wide(desc.Caption).c_str(), FormStyle, work.left,
                    work.top, frame.right - frame.left, frame.bottom - frame.top, n.Application,
                    nullptr, Module(), &n);
    if (n.Handle == nullptr) {
        const DWORD code = GetLastError();
        DestroyWindow(n.Application);
        CreationFailed(std::string("The window ") + desc.Name, code);
    }
    SetWindowLongPtrW(n.Application, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(n.Handle));
    SendMessageW(n.Handle, WM_SETFONT, reinterpret_cast<WPARAM>(n.Font), FALSE);
    AccessibleAsDialog(n.Handle);

    try {
        CreateControls();
    } catch (...) {
        // Gone before the controls' objects are, so no message reaches one
        // that is freed (a message box's loop dispatches to every window).
        DestroyWindow(n.Handle);
        DestroyWindow(n.Application);
        throw;
    }
    n.TabOrder = TabOrder();
    // The focus mark shows from the start, not only once a key was pressed.
    SendMessageW(n.Handle, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS | UISF_HIDEACCEL),
                 0);
}

TForm::~TForm() {
    if (FNative->Handle != nullptr) {
        DestroyWindow(FNative->Handle);
    }
    DestroyWindow(FNative->Application);
}

void TForm::Show() {
    TNativeForm& n = *FNative;
    ShowWindow(n.Application, SW_SHOWNA);
    ShowWindow(n.Handle, SW_SHOWNORMAL);
    UpdateWindow(n.Handle);
    const HWND focused = GetFocus();
    if (focused == nullptr || !IsChild(n.Handle, focused)) {
        FocusFirst(n);
    }
}

void TForm::Close() {
    SendMessageW(FNative->Handle, WM_CLOSE, 0, 0);
}

bool TForm::Visible() const {
    return FNative->Handle != nullptr && IsWindowVisible(FNative->Handle) != FALSE;
}

void TForm::ShellOpen(const char* address) {
    // The shell is loaded on first use, from the system folder: imported, it
    // and the two libraries it brings came with every start, for one link.
    using ShellExecuteAFn = decltype(&ShellExecuteA);
    static const ShellExecuteAFn shellExecute = [] {
        wchar_t path[MAX_PATH] = {};
        const UINT length = GetSystemDirectoryW(path, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) {
            return ShellExecuteAFn{};
        }
        const HMODULE shell = LoadLibraryW((std::wstring(path, length) + L"\\shell32.dll").c_str());
        return shell == nullptr ? ShellExecuteAFn{}
                                : reinterpret_cast<ShellExecuteAFn>(reinterpret_cast<void*>(
                                      GetProcAddress(shell, "ShellExecuteA")));
    }();
    if (shellExecute != nullptr) {
        shellExecute(FNative->Handle, "open", address, nullptr, nullptr, SW_SHOWNORMAL);
    }
}

} // namespace Forms
