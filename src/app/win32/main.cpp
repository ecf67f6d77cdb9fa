// The Windows program: binds MPUSBAPI.dll, then shows the window and runs its
// message loop until it closes. It reads no command line.
#include "MainForm.h"
#include "MpusbAPI.h"
#include "StaleReplyGuard.h"

#include <windows.h>

#include <string>

extern "C" int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                              int /*show*/) {
    // Before any window, as Windows' loader binds a DLL the program imports:
    // without it the program does not start.
    std::string why;
    const std::unique_ptr<MpusbAPI> dll = MpusbAPI::Bind(&why);
    if (!dll) {
        MessageBoxA(nullptr, why.c_str(), "usbboardtest", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
        return 1;
    }

    StaleReplyGuard usb(*dll);
    TfrmUsbTest frmUsbTest(usb);
    frmUsbTest.Show();
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return static_cast<int>(msg.wParam);
}
