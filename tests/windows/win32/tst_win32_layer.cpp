// The Win32 form layer as a Windows user meets it: the window's frame and
// geometry, the controls' classes, styles, fonts and colours, and the keys
// and clicks that reach them through the system's own input path.
#include "FakeUsbLibrary.h"
#include "MainForm.h"
#include "Native.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Forms::TControlKind;

// Dispatches what is queued, until nothing more comes for a moment: input
// injected with SendInput arrives through the server, not at once.
void Pump() {
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message != WM_QUIT) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT) == WAIT_TIMEOUT) {
            return;
        }
    }
}

INPUT KeyInput(WORD key, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = key;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return in;
}

// One key press as the keyboard makes it, with Shift held if asked.
void Press(WORD key, bool shift = false) {
    std::vector<INPUT> in;
    if (shift) {
        in.push_back(KeyInput(VK_SHIFT, false));
    }
    in.push_back(KeyInput(key, false));
    in.push_back(KeyInput(key, true));
    if (shift) {
        in.push_back(KeyInput(VK_SHIFT, true));
    }
    SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
    Pump();
}

// The keypad's Enter: VK_RETURN with the extended-key flag.
void PressKeypadEnter() {
    INPUT in[2] = {KeyInput(VK_RETURN, false), KeyInput(VK_RETURN, true)};
    in[0].ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
    in[1].ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
    SendInput(2, in, sizeof(INPUT));
    Pump();
}

// A key held down: pressed, auto-repeated `repeats` times, released; the
// keypad's Enter with the extended-key flag.
void Hold(WORD key, int repeats, bool keypad) {
    std::vector<INPUT> in(static_cast<std::size_t>(repeats) + 1, KeyInput(key, false));
    in.push_back(KeyInput(key, true));
    for (INPUT& i : in) {
        i.ki.dwFlags |= keypad ? KEYEVENTF_EXTENDEDKEY : 0;
    }
    SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
    Pump();
}

// Left-button clicks at a point of `h` (client coordinates), as the system
// delivers them to the control: a second press within a double-click is
// WM_LBUTTONDBLCLK for a class that asks for double-clicks, as STATIC and
// BUTTON do. (The end-to-end tests click with the real pointer.)
void ClickAt(HWND h, POINT at, int clicks = 1) {
    const LPARAM where = MAKELPARAM(at.x, at.y);
    const bool doubles = (GetClassLongW(h, GCL_STYLE) & CS_DBLCLKS) != 0;
    for (int i = 0; i < clicks; ++i) {
        PostMessageW(h, i % 2 == 1 && doubles ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN, MK_LBUTTON,
                     where);
        PostMessageW(h, WM_LBUTTONUP, 0, where);
    }
    Pump();
}

// The dpi the prefix runs at: 96, unless the test was started in a prefix
// set to another (USBTEST_DPI), where the layout must come out scaled.
int ExpectedDpi() {
    const char* dpi = std::getenv("USBTEST_DPI");
    return dpi != nullptr ? std::atoi(dpi) : 96;
}

// The face the controls are drawn in: the layout's, unless the prefix was
// made without wine's fonts (USBTEST_FACE names the system's dialog font).
std::wstring ExpectedFace() {
    const char* face = std::getenv("USBTEST_FACE");
    return face != nullptr ? std::wstring(face, face + std::strlen(face)) : L"MS Sans Serif";
}

int Scaled(int pixels) {
    return MulDiv(pixels, ExpectedDpi(), 96);
}

std::wstring ClassOf(HWND h) {
    wchar_t name[64] = {};
    GetClassNameW(h, name, 64);
    return name;
}

class Win32Layer : public testing::Test {
protected:
    FakeUsb::FakeUsbLibrary usb;
    TfrmUsbTest form{usb};

    void SetUp() override {
        form.Show();
        SetForegroundWindow(FormHandle());
        Pump();
    }

    HWND FormHandle() const { return form.Native().Handle; }
    HWND Handle(const char* name) const {
        Forms::TControl* c = form.FindControl(name);
        return c != nullptr ? c->Native().Handle : nullptr;
    }
    std::string Focused() const {
        for (const auto& c : form.Controls()) {
            if (c->Focused()) {
                return c->Name();
            }
        }
        return "(none)";
    }
};

TEST_F(Win32Layer, FixedDialogFrameWithTheCloseBoxOnly) {
    const auto style = static_cast<DWORD>(GetWindowLongW(FormHandle(), GWL_STYLE));
    EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU), DWORD(WS_CAPTION | WS_SYSMENU));
    EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME), 0u);
    wchar_t caption[128] = {};
    GetWindowTextW(FormHandle(), caption, 128);
    EXPECT_STREQ(caption, L"DEMO example for ZEMTA USB controller board");
}

TEST_F(Win32Layer, ClientAreaAndPlaceAtTheSystemsDpi) {
    ASSERT_EQ(form.Native().Dpi, ExpectedDpi());
    RECT client;
    GetClientRect(FormHandle(), &client);
    EXPECT_EQ(client.right, Scaled(465));
    EXPECT_EQ(client.bottom, Scaled(417));
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    RECT frame;
    GetWindowRect(FormHandle(), &frame);
    EXPECT_EQ(frame.left, work.left);
    EXPECT_EQ(frame.top, work.top);
}

TEST_F(Win32Layer, EveryControlWhereTheLayoutPutsIt) {
    ASSERT_EQ(form.Native().Dpi, ExpectedDpi());
    for (const Forms::TControlDesc& d : TfrmUsbTest::Layout.Controls) {
        SCOPED_TRACE(d.Name);
        const HWND h = Handle(d.Name);
        ASSERT_NE(h, nullptr);
        RECT r;
        GetWindowRect(h, &r);
        MapWindowPoints(nullptr, GetParent(h), reinterpret_cast<POINT*>(&r), 2);
        EXPECT_EQ(r.left, Scaled(d.Left));
        EXPECT_EQ(r.top, Scaled(d.Top));
        if (d.Kind != TControlKind::Label) { // a label's size is its caption's
            EXPECT_EQ(r.right - r.left, Scaled(d.Width));
            EXPECT_EQ(r.bottom - r.top, Scaled(d.Height));
        }
        EXPECT_EQ(GetParent(h), d.Parent != nullptr ? Handle(d.Parent) : FormHandle());
    }
}

// Whatever the dpi and the face, no label cuts its caption.
TEST_F(Win32Layer, EveryLabelAsLargeAsItsCaption) {
    int labels = 0;
    for (const Forms::TControlDesc& d : TfrmUsbTest::Layout.Controls) {
        if (d.Kind != TControlKind::Label) {
            continue;
        }
        SCOPED_TRACE(d.Name);
        ++labels;
        const HWND h = Handle(d.Name);
        wchar_t caption[128] = {};
        const int length = GetWindowTextW(h, caption, 128);
        ASSERT_GT(length, 0);
        const HDC dc = GetDC(h);
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0)));
        SIZE text{};
        GetTextExtentPoint32W(dc, caption, length, &text);
        ReleaseDC(h, dc);
        RECT r;
        GetClientRect(h, &r);
        EXPECT_GE(r.right, text.cx);
        EXPECT_GE(r.bottom, text.cy);
    }
    EXPECT_EQ(labels, 8);
}

// What `h` draws of itself into a bitmap of `width` x `height` on the button
// face, one 0x00RRGGBB value a pixel, row by row.
std::vector<DWORD> Drawn(HWND h, int width, int height) {
    const HDC screen = GetDC(nullptr);
    const HDC dc = CreateCompatibleDC(screen);
    void* bits = nullptr;
    const HBITMAP bitmap = Forms::PixelBitmap(screen, width, height, &bits);
    ReleaseDC(nullptr, screen);
    std::vector<DWORD> pixels;
    if (bitmap != nullptr) {
        const HGDIOBJ old = SelectObject(dc, bitmap);
        const RECT all{0, 0, width, height};
        FillRect(dc, &all, GetSysColorBrush(COLOR_BTNFACE));
        SendMessageW(h, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT | PRF_ERASEBKGND);
        GdiFlush();
        const auto* p = static_cast<const DWORD*>(bits);
        pixels.assign(p, p + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        SelectObject(dc, old);
        DeleteObject(bitmap);
    }
    DeleteDC(dc);
    return pixels;
}

// Whatever the dpi and the face, a label shows all that its control draws
// of its caption: made wider and taller, it draws no pixel more or other.
TEST_F(Win32Layer, EveryLabelShowsAllItDraws) {
    for (const Forms::TControlDesc& d : TfrmUsbTest::Layout.Controls) {
        if (d.Kind != TControlKind::Label) {
            continue;
        }
        SCOPED_TRACE(d.Name);
        const HWND h = Handle(d.Name);
        RECT own;
        GetClientRect(h, &own);
        ASSERT_GT(own.right, 0);
        const int width = own.right * 2 + 20;
        const int height = own.bottom * 2 + 10;
        const std::vector<DWORD> atItsSize = Drawn(h, width, height);
        constexpr UINT Quiet = SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOREDRAW;
        SetWindowPos(h, nullptr, 0, 0, width, height, Quiet);
        const std::vector<DWORD> larger = Drawn(h, width, height);
        SetWindowPos(h, nullptr, 0, 0, own.right, own.bottom, Quiet);
        ASSERT_EQ(larger.size(), static_cast<std::size_t>(width) * height);
        const DWORD face = larger.back(); // far from any text
        int ink = 0;
        int cutAt = -1; // the first column where the larger one draws more
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * width + x;
                ink += larger[i] != face ? 1 : 0;
                if (larger[i] != atItsSize[i] && (cutAt < 0 || x < cutAt)) {
                    cutAt = x;
                }
            }
        }
        EXPECT_GT(ink, 0) << "the label drew nothing";
        EXPECT_EQ(cutAt, -1) << "drawn " << own.right << " x " << own.bottom
                             << ", it cuts its caption at column " << cutAt;
    }
}

struct StyleRow {
    const char* name;
    const wchar_t* windowClass;
    DWORD required;
    DWORD forbidden;
    DWORD buttonType; // BS_TYPEMASK part; only for buttons
};

class Win32Styles : public Win32Layer, public testing::WithParamInterface<StyleRow> {};

// The memo wraps (no ES_AUTOHSCROLL) yet has both scroll bars; no button is a
// default button; the check box toggles itself; the web label reports clicks.
const StyleRow Styles[] = {
    {"Memo1", L"Edit", WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE,
     ES_AUTOHSCROLL | ES_READONLY, 0},
    {"btnGetUSBDriverVersion", L"Button", WS_TABSTOP, 0, BS_PUSHBUTTON},
    {"btnReadUSBFirmwareVersion", L"Button", WS_TABSTOP, 0, BS_PUSHBUTTON},
    {"btnGetSummary", L"Button", WS_TABSTOP, 0, BS_PUSHBUTTON},
    {"btnWriteReadData", L"Button", WS_TABSTOP, 0, BS_PUSHBUTTON},
    {"btnClose", L"Button", WS_TABSTOP, 0, BS_PUSHBUTTON},
    {"chkSwitchLed3", L"Button", WS_TABSTOP, 0, BS_AUTOCHECKBOX},
    {"lblWebInfo", L"Static", SS_NOTIFY, WS_TABSTOP, 0},
    {"Label7", L"Static", 0, WS_TABSTOP, 0},
    {"Panel1", L"TPanel", 0, WS_TABSTOP, 0},
};

TEST_P(Win32Styles, ClassAndStyle) {
    const StyleRow& row = GetParam();
    const HWND h = Handle(row.name);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(_wcsicmp(ClassOf(h).c_str(), row.windowClass), 0);
    const auto style = static_cast<DWORD>(GetWindowLongW(h, GWL_STYLE));
    EXPECT_EQ(style & row.required, row.required);
    EXPECT_EQ(style & row.forbidden, 0u);
    if (row.buttonType != 0) {
        EXPECT_EQ(style & BS_TYPEMASK, row.buttonType);
    }
}

INSTANTIATE_TEST_SUITE_P(Controls, Win32Styles, testing::ValuesIn(Styles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Win32Layer, EveryControlInTheDialogFontBoldWhereTheLayoutSays) {
    ASSERT_EQ(form.Native().Dpi, ExpectedDpi());
    for (const Forms::TControlDesc& d : TfrmUsbTest::Layout.Controls) {
        SCOPED_TRACE(d.Name);
        const auto font = reinterpret_cast<HFONT>(SendMessageW(Handle(d.Name), WM_GETFONT, 0, 0));
        ASSERT_NE(font, nullptr);
        LOGFONTW lf{};
        GetObjectW(font, sizeof(lf), &lf);
        EXPECT_STREQ(lf.lfFaceName, ExpectedFace().c_str());
        // 8 points: -11 at 96 dpi.
        EXPECT_EQ(lf.lfHeight, -MulDiv(8, ExpectedDpi(), 72));
        EXPECT_EQ(lf.lfWeight >= FW_BOLD, d.Bold);
    }
}

// The face is the real bitmap font: a caption measures what the layout stores.
TEST_F(Win32Layer, CaptionsMeasureAsTheLayoutWasDrawn) {
    ASSERT_EQ(form.Native().Dpi, 96) << "the layout was drawn at 96 dpi";
    const HWND label = Handle("Label1");
    const HDC dc = GetDC(label);
    SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0)));
    SIZE size{};
    GetTextExtentPoint32W(dc, L"Available functions:", 20, &size);
    ReleaseDC(label, dc);
    EXPECT_EQ(size.cx, 92);
    EXPECT_EQ(size.cy, 13);
}

TEST_F(Win32Layer, WebLabelBlueOnButtonFace) {
    for (const char* name : {"lblWebInfo", "Label1", "Label7", "chkSwitchLed3"}) {
        SCOPED_TRACE(name);
        const HWND h = Handle(name);
        const HDC dc = GetDC(h);
        const auto brush = reinterpret_cast<HBRUSH>(SendMessageW(GetParent(h), WM_CTLCOLORSTATIC,
                                                                 reinterpret_cast<WPARAM>(dc),
                                                                 reinterpret_cast<LPARAM>(h)));
        EXPECT_EQ(GetTextColor(dc),
                  std::string(name) == "lblWebInfo" ? RGB(0, 0, 255) : RGB(0, 0, 0));
        ReleaseDC(h, dc);
        LOGBRUSH lb{};
        GetObjectW(brush, sizeof(lb), &lb);
        EXPECT_EQ(lb.lbColor, GetSysColor(COLOR_BTNFACE));
    }
}

TEST_F(Win32Layer, MemoFocusedAtStart) {
    EXPECT_EQ(Focused(), "Memo1");
}

TEST_F(Win32Layer, TabCyclesInTheLayoutsOrderAndShiftTabBack) {
    const std::vector<std::string> cycle = {"btnGetUSBDriverVersion",
                                            "btnClose",
                                            "btnWriteReadData",
                                            "btnGetSummary",
                                            "btnReadUSBFirmwareVersion",
                                            "chkSwitchLed3",
                                            "Memo1"};
    for (const std::string& next : cycle) {
        Press(VK_TAB);
        EXPECT_EQ(Focused(), next);
    }
    for (auto it = cycle.rbegin() + 1; it != cycle.rend(); ++it) {
        Press(VK_TAB, true);
        EXPECT_EQ(Focused(), *it);
    }
    // Tab typed nothing into the memo on the way.
    EXPECT_EQ(form.Memo1.Text(), "");
}

struct KeyRow {
    const char* control;
    WORD key;
    bool keypad;
    // What must follow: the first library call the handler makes (none when
    // empty), the window still shown, the check box's state.
    std::vector<FakeUsb::Op> calls;
    bool visible;
    bool checked;
    const char* memo;
};

void PrintTo(const KeyRow& row, std::ostream* os) {
    *os << row.control << " key " << row.key;
}

class Win32Keys : public Win32Layer, public testing::WithParamInterface<KeyRow> {};

using FakeUsb::Op;
// Enter presses the focused button and nothing else: no default button, the
// check box ignores it, the memo takes a line break; Escape does nothing.
// One row a line, as the table it is.
// clang-format off
const KeyRow Keys[] = {
    // control, key, keypad, calls, visible, checked, memo
    {"btnGetUSBDriverVersion", VK_RETURN, false, {Op::DriverVersion}, true, false, "USB Driver Version 0.0.0.0"},
    {"btnGetUSBDriverVersion", VK_RETURN, true, {Op::DriverVersion}, true, false, "USB Driver Version 0.0.0.0"},
    {"btnGetSummary", VK_RETURN, false, {Op::DeviceCount}, true, false, "No device found\n"},
    {"btnReadUSBFirmwareVersion", VK_RETURN, true, {Op::Open, Op::Open}, true, false, "Failed to open data pipes.\n"},
    {"btnWriteReadData", VK_RETURN, false, {Op::Open, Op::Open}, true, false,
     "Failed to open out data pipe\nFailed to open in data pipe\n"},
    {"btnClose", VK_RETURN, false, {}, false, false, ""},
    {"btnClose", VK_RETURN, true, {}, false, false, ""},
    {"chkSwitchLed3", VK_RETURN, false, {}, true, false, ""},
    {"chkSwitchLed3", VK_RETURN, true, {}, true, false, ""},
    {"chkSwitchLed3", VK_SPACE, false, {Op::Open}, true, true, ""},
    {"btnGetSummary", VK_SPACE, false, {Op::DeviceCount}, true, false, "No device found\n"},
    {"Memo1", VK_RETURN, false, {}, true, false, "\n"},
    {"Memo1", VK_RETURN, true, {}, true, false, "\n"},
    {"Memo1", VK_ESCAPE, false, {}, true, false, ""},
    {"btnClose", VK_ESCAPE, false, {}, true, false, ""},
    {"btnGetSummary", VK_ESCAPE, false, {}, true, false, ""},
    {"chkSwitchLed3", VK_ESCAPE, false, {}, true, false, ""},
};
// clang-format on

TEST_P(Win32Keys, KeyOnTheFocusedControl) {
    const KeyRow& row = GetParam();
    form.FindControl(row.control)->SetFocus();
    Pump();
    ASSERT_EQ(Focused(), row.control);
    if (row.keypad) {
        PressKeypadEnter();
    } else {
        Press(row.key);
    }
    std::vector<Op> ops;
    for (const auto& c : usb.calls) {
        ops.push_back(c.op);
    }
    EXPECT_EQ(ops, row.calls);
    EXPECT_EQ(form.Visible(), row.visible);
    EXPECT_EQ(form.chkSwitchLed3.Checked(), row.checked);
    EXPECT_EQ(form.Memo1.Text(), row.memo);
}

INSTANTIATE_TEST_SUITE_P(Keys, Win32Keys, testing::ValuesIn(Keys));

// One press, one click, however long Enter is held: the auto-repeats that
// come between its key-down and its key-up press nothing.
TEST_F(Win32Layer, EnterHeldDownPressesOnce) {
    for (const bool keypad : {false, true}) {
        SCOPED_TRACE(keypad ? "keypad Enter" : "Enter");
        usb.calls.clear();
        form.btnGetSummary.SetFocus();
        Pump();
        Hold(VK_RETURN, 2, keypad);
        ASSERT_EQ(usb.calls.size(), 1u);
        EXPECT_EQ(usb.calls[0].op, Op::DeviceCount);
    }
    EXPECT_EQ(form.Memo1.Text(), "No device found\nNo device found\n");
}

// The whole 185 x 17 area takes the click, not only the box and its text.
TEST_F(Win32Layer, CheckBoxTakesAClickAtTheFarEndOfItsArea) {
    ClickAt(Handle("chkSwitchLed3"), {183, 8});
    EXPECT_TRUE(form.chkSwitchLed3.Checked());
    ClickAt(Handle("chkSwitchLed3"), {183, 15});
    EXPECT_FALSE(form.chkSwitchLed3.Checked());
}

TEST_F(Win32Layer, DoubleClickOnTheWebLabelOpensOnce) {
    int opened = 0;
    form.lblWebInfo.OnClick = [&] { ++opened; };
    ClickAt(Handle("lblWebInfo"), {40, 6}, 2);
    EXPECT_EQ(opened, 1);
    ClickAt(Handle("lblWebInfo"), {60, 6});
    EXPECT_EQ(opened, 2);
}

// Click() goes through the control's own path, so the check box toggles
// before its handler runs, as with the mouse.
TEST_F(Win32Layer, ClickTogglesTheCheckBoxBeforeItsHandler) {
    bool seen = false;
    form.chkSwitchLed3.OnClick = [&] { seen = form.chkSwitchLed3.Checked(); };
    form.chkSwitchLed3.Click();
    EXPECT_TRUE(seen);
}

struct TextRow {
    const char* set;    // SetText
    const char* append; // then Append
    const wchar_t* stored;
};

class Win32MemoText : public Win32Layer, public testing::WithParamInterface<TextRow> {};

// '\n' of the layer is the EDIT's "\r\n" (what the shared tables read back
// through Text() they check themselves).
const TextRow Texts[] = {
    {"a\nb", "", L"a\r\nb"}, {"a\n", "b\n", L"a\r\nb\r\n"},     {"", "\n\n", L"\r\n\r\n"},
    {"x", "\ny", L"x\r\ny"}, {"\xc3\xa4", "\n", L"\u00e4\r\n"},
};

TEST_P(Win32MemoText, StoredWithTheEditsLineBreaks) {
    const TextRow& row = GetParam();
    form.Memo1.SetText(row.set);
    form.Memo1.Append(row.append);
    Pump(); // the loop puts appended lines in
    std::wstring stored(256, L'\0');
    stored.resize(static_cast<std::size_t>(GetWindowTextW(Handle("Memo1"), stored.data(), 256)));
    EXPECT_EQ(stored, row.stored);
}

INSTANTIATE_TEST_SUITE_P(Texts, Win32MemoText, testing::ValuesIn(Texts));

// What the user typed counts for the next line, as the memo's lines do.
TEST_F(Win32Layer, TypedTextDecidesWhereTheNextLineGoes) {
    form.Memo1.Append("one\n");
    Press('X');
    EXPECT_FALSE(form.Memo1.AtLineStart());
    Press(VK_RETURN);
    EXPECT_TRUE(form.Memo1.AtLineStart());
}

// Counts the edits that reach the memo, under the layer's own procedure.
WNDPROC gMemoProc = nullptr;
int gReplaces = 0;
LRESULT CALLBACK CountingProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == EM_REPLACESEL || msg == WM_SETTEXT) {
        ++gReplaces;
    }
    return CallWindowProcW(gMemoProc, h, msg, wp, lp);
}

// A click's lines go into the memo in one edit, once the loop runs, and
// read back as logged a line at a time.
TEST_F(Win32Layer, AClicksLinesGoInAsOneEdit) {
    const HWND memo = Handle("Memo1");
    gMemoProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(memo, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(CountingProc)));
    gReplaces = 0;
    form.btnWriteReadData.Click();
    Pump();
    EXPECT_EQ(gReplaces, 1);
    form.btnGetSummary.Click();
    form.btnGetUSBDriverVersion.Click();
    form.btnGetSummary.Click();
    Pump();
    SetWindowLongPtrW(memo, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(gMemoProc));
    // After the replaced text, which ends without a break, the next line
    // follows on a line of its own.
    EXPECT_EQ(form.Memo1.Text(), "USB Driver Version 0.0.0.0\nNo device found");
    wchar_t shown[128] = {};
    GetWindowTextW(memo, shown, 128);
    EXPECT_STREQ(shown, L"USB Driver Version 0.0.0.0\r\nNo device found");
}

TEST_F(Win32Layer, LongLinesWrapAtTheMemosWidth) {
    form.Memo1.SetText(std::string(40, 'w') + " " + std::string(40, 'w') + " " +
                       std::string(40, 'w'));
    EXPECT_GE(SendMessageW(Handle("Memo1"), EM_GETLINECOUNT, 0, 0), 2);
}

TEST_F(Win32Layer, TheLogGrowsPastTheEditsDefaultLimit) {
    const std::string line(99, 'x');
    for (int i = 0; i < 310; ++i) {
        form.Memo1.Append(line + "\n");
    }
    EXPECT_EQ(form.Memo1.Text().size(), 310u * 100u);
}

// The taskbar's button is the hidden window that owns the form, under the
// program file's name: activated from there, it hands on to the form and
// its focused control; its Close is the form's.
TEST_F(Win32Layer, TheTaskbarsWindowStandsForTheForm) {
    const HWND app = GetWindow(FormHandle(), GW_OWNER);
    ASSERT_NE(app, nullptr);
    wchar_t title[64] = {};
    GetWindowTextW(app, title, 64);
    EXPECT_STREQ(title, L"tst_win32_layer");
    EXPECT_TRUE(IsWindowVisible(app));
    RECT r;
    GetWindowRect(app, &r);
    EXPECT_TRUE(IsRectEmpty(&r));

    form.btnGetSummary.SetFocus();
    SetActiveWindow(app);
    Pump();
    EXPECT_EQ(GetActiveWindow(), FormHandle());
    EXPECT_EQ(Focused(), "btnGetSummary");

    SendMessageW(app, WM_CLOSE, 0, 0);
    EXPECT_FALSE(form.Visible());
    EXPECT_FALSE(IsWindowVisible(app));
}

TEST_F(Win32Layer, CloseProgramHidesTheWindowAndEndsTheLoop) {
    form.btnClose.Click();
    EXPECT_FALSE(form.Visible());
    MSG msg;
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

} // namespace
