// The form layer over Win32's standard controls: EDIT, BUTTON, STATIC and a
// plain child window for the panel.
//
// There is no dialog manager here (the program's loop is GetMessage and
// DispatchMessage): each focusable control's window procedure is wrapped to
// give Tab, Enter and Escape the meaning they have in a dialog-style form, so
// any message loop, the program's or a test's, gets the same keys.
#include "Native.h"

#include <commctrl.h>
#include <initguid.h>
#include <oleacc.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace Forms {

namespace {

constexpr wchar_t FormClass[] = L"TForm";
constexpr wchar_t PanelClass[] = L"TPanel";
// Fixed size with the close box only: no sizing frame, no minimize, no
// maximize. The modal frame, with no icon of the window's own, leaves the
// title bar without one.
constexpr DWORD FormStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD FormExStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
// The dpi the layout's pixels are given at.

std::wstring Wide(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string Utf8(std::wstring_view wide) {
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

// The EDIT control breaks lines with "\r\n"; the layer's callers with '\n'.
std::wstring EditText(std::string_view text) {
    const std::wstring wide = Wide(text);
    std::wstring out;
    out.reserve(wide.size() + wide.size() / 8);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        if (wide[i] == L'\n' && (i == 0 || wide[i - 1] != L'\r')) {
            out.push_back(L'\r');
        }
        out.push_back(wide[i]);
    }
    return out;
}

std::string PlainText(std::wstring_view wide) {
    std::wstring out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        if (wide[i] == L'\r' && i + 1 < wide.size() && wide[i + 1] == L'\n') {
            continue;
        }
        out.push_back(wide[i]);
    }
    return Utf8(out);
}

std::wstring WindowText(HWND h) {
    const int length = GetWindowTextLengthW(h);
    std::wstring wide(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(h, wide.data(), length + 1);
    wide.resize(static_cast<std::size_t>(std::max(copied, 0)));
    return wide;
}

COLORREF ColorRef(TColor c) {
    return RGB((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

HINSTANCE Module() {
    return GetModuleHandleW(nullptr);
}

TNativeForm* FormOf(HWND h) {
    return reinterpret_cast<TNativeForm*>(GetWindowLongPtrW(h, GWLP_USERDATA));
}

TNativeControl* ControlOf(HWND h) {
    return reinterpret_cast<TNativeControl*>(GetWindowLongPtrW(h, GWLP_USERDATA));
}

void FocusFirst(TNativeForm& n) {
    HWND target = n.LastFocus;
    if ((target == nullptr || !IsWindow(target)) && !n.TabOrder.empty()) {
        target = n.TabOrder.front()->Native().Handle;
    }
    if (target != nullptr) {
        SetFocus(target);
    }
}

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

// Shared by the form and the panel: their background, and the notifications
// and colours their children ask their parent for.
bool ParentMessage(TNativeForm& n, HWND parent, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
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

// Wraps a focusable standard control's own procedure.
LRESULT CALLBACK ControlProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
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
        // Enter on the check box, like Escape anywhere, does nothing.
        if (wp == VK_RETURN && kind == TControlKind::Button) {
            nc->Control->Click();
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

void RegisterClasses() {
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
        return true;
    }();
    (void)registered;
}

// What assistive tools are told beyond what the standard controls say: a
// name where a caption does not give one (the memo is the log), and the
// form's role as a dialog. Through oleacc's annotation service; where there
// is none (wine has only a stub), the controls keep their own.
class TAnnotations {
public:
    TAnnotations() {
        CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER, IID_IAccPropServices,
                         reinterpret_cast<void**>(&FServices));
    }
    // Kept for the process's life: released by a static destructor, it
    // could outlive COM.
    ~TAnnotations() = default;
    TAnnotations(const TAnnotations&) = delete;
    TAnnotations& operator=(const TAnnotations&) = delete;

    void Name(HWND h, const char* name) {
        if (FServices != nullptr) {
            FServices->SetHwndPropStr(h, OBJID_CLIENT, CHILDID_SELF, PROPID_ACC_NAME,
                                      Wide(name).c_str());
        }
    }
    void Role(HWND h, long role) {
        if (FServices != nullptr) {
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_I4;
            v.lVal = role;
            FServices->SetHwndProp(h, OBJID_CLIENT, CHILDID_SELF, PROPID_ACC_ROLE, v);
        }
    }

private:
    IAccPropServices* FServices = nullptr;
};

TAnnotations& Annotations() {
    static TAnnotations annotations;
    return annotations;
}

int SystemDpi() {
    const HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : LayoutDpi;
}

HFONT MakeFont(const TFormDesc& desc, int dpi, bool bold) {
    const std::wstring face = Wide(desc.FontName);
    return CreateFontW(-MulDiv(desc.FontPointSize, dpi, 72), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL,
                       FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                       face.c_str());
}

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
        // SS_NOTIFY: a label reports its clicks.
        return {L"STATIC", SS_LEFT | SS_NOPREFIX | SS_NOTIFY, 0};
    case TControlKind::Panel:
        return {PanelClass, WS_CLIPSIBLINGS, WS_EX_CONTROLPARENT};
    }
    return {L"STATIC", 0, 0};
}

} // namespace

TControl::TControl(TForm& owner, const TControlDesc& desc)
    : FDesc(desc), FNative(std::make_unique<TNativeControl>()) {
    TNativeForm& form = owner.Native();
    FNative->Control = this;

    const TControl* p = owner.ParentOf(desc);
    const HWND parent = p != nullptr ? p->Native().Handle : form.Handle;
    const WindowKind kind = KindOf(desc.Kind);
    static int nextId = 100;
    FNative->Handle = CreateWindowExW(
        kind.ExStyle, kind.ClassName, Wide(desc.Caption).c_str(),
        WS_CHILD | WS_VISIBLE | kind.Style, form.Scale(desc.Left), form.Scale(desc.Top),
        form.Scale(desc.Width), form.Scale(desc.Height), parent,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(nextId++)), Module(), nullptr);
    const HWND h = FNative->Handle;
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(FNative.get()));
    SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(desc.Bold ? form.BoldFont : form.Font),
                 FALSE);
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
        Annotations().Name(h, desc.AccessibleName);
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

std::string TMemo::Text() const {
    return PlainText(WindowText(Native().Handle));
}

void TMemo::SetText(std::string_view text) {
    SetWindowTextW(Native().Handle, EditText(text).c_str());
    Native().EndsWithBreak = text.empty() || text.back() == '\n';
    Native().EndKnown = true;
}

void TMemo::Append(std::string_view text) {
    TNativeControl& n = Native();
    const bool endsWithBreak = text.empty() ? AtLineStart() : text.back() == '\n';
    // The text's length is kept by the control: putting the caret at the end
    // and replacing the empty selection there touches only the new text.
    const int end = GetWindowTextLengthW(n.Handle);
    SendMessageW(n.Handle, EM_SETSEL, end, end);
    SendMessageW(n.Handle, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(EditText(text).c_str()));
    SendMessageW(n.Handle, EM_SCROLLCARET, 0, 0);
    n.EndsWithBreak = endsWithBreak;
    n.EndKnown = true;
}

bool TMemo::AtLineStart() const {
    TNativeControl& n = Native();
    if (!n.EndKnown) {
        // Only after the user typed: read once, then known again.
        const std::wstring text = WindowText(n.Handle);
        n.EndsWithBreak = text.empty() || text.back() == L'\n';
        n.EndKnown = true;
    }
    return n.EndsWithBreak;
}

bool TCheckBox::Checked() const {
    return SendMessageW(Native().Handle, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void TCheckBox::SetChecked(bool checked) {
    SendMessageW(Native().Handle, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

TForm::TForm(const TFormDesc& desc) : FDesc(desc), FNative(std::make_unique<TNativeForm>()) {
    RegisterClasses();
    TNativeForm& n = *FNative;
    n.Dpi = SystemDpi();
    n.Font = MakeFont(desc, n.Dpi, false);
    n.BoldFont = MakeFont(desc, n.Dpi, true);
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
    CreateWindowExW(FormExStyle, FormClass, Wide(desc.Caption).c_str(), FormStyle, work.left,
                    work.top, frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                    Module(), &n);
    if (n.Handle == nullptr) {
        // Without its window the program would wait for messages forever.
        std::abort();
    }
    SendMessageW(n.Handle, WM_SETFONT, reinterpret_cast<WPARAM>(n.Font), FALSE);
    Annotations().Role(n.Handle, ROLE_SYSTEM_DIALOG);

    CreateControls();
    n.TabOrder = TabOrder();
    // The focus mark shows from the start, not only once a key was pressed.
    SendMessageW(n.Handle, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS | UISF_HIDEACCEL),
                 0);
}

TForm::~TForm() {
    TNativeForm& n = *FNative;
    if (n.Handle != nullptr) {
        DestroyWindow(n.Handle);
    }
    DeleteObject(n.Font);
    DeleteObject(n.BoldFont);
    if (n.OwnBackground) {
        DeleteObject(n.Background);
    }
}

void TForm::Show() {
    TNativeForm& n = *FNative;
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
    ShellExecuteA(FNative->Handle, "open", address, nullptr, nullptr, SW_SHOWNORMAL);
}

} // namespace Forms
