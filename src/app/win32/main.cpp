// The Windows program: binds MPUSBAPI.dll, then shows the window and runs its
// message loop until it closes. It reads no command line.
#include "CaptureLibrary.h"
#include "MainForm.h"
#include "MpusbAPI.h"

#include <windows.h>

#include <memory>
#include <string>

extern "C" int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                              int /*show*/) {
    // Before any window, as Windows' loader binds a DLL the program imports:
    // without it the program does not start.
    std::string why;
    const std::unique_ptr<MpusbAPI> usb = MpusbAPI::Bind(&why);
    if (!usb) {
        MessageBoxA(nullptr, why.c_str(), "usbboardtest", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
        return 1;
    }

    // A capture file that cannot be made is told before the window, which
    // then runs without it.
    std::unique_ptr<UsbAPI::Library> capture;
    UsbAPI::Library& library = Capture::FromEnvironment(*usb, capture, [](const std::string& line) {
        MessageBoxA(nullptr, line.c_str(), "usbboardtest",
                    MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
    });

    TfrmUsbTest frmUsbTest(library);
    frmUsbTest.Show();
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return static_cast<int>(msg.wParam);
}
