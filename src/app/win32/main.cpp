// The Windows program: binds MPUSBAPI.dll, then shows the window and runs its
// message loop until it closes. It reads no command line.
#include "MainForm.h"
#include "UsbStack.h"

#include <windows.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

// As Windows itself does for a program that cannot start: a box that says
// why, then exit code 1.
int CannotStart(const char* why) {
    MessageBoxA(nullptr, why, "usbboardtest", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return 1;
}

} // namespace

extern "C" int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                              int /*show*/) {
    // Before any window, as Windows' loader binds a DLL the program imports:
    // without it the program does not start.
    // A capture file that cannot be made is told after that and before the
    // window, which then runs without it; one that cannot be written, in the
    // middle of an operation, with the window disabled until the box goes, so
    // that no click starts another.
    UsbStack::Wanted wanted;
    wanted.captureFromEnvironment = [](const std::string& line) {
        MessageBoxA(nullptr, line.c_str(), "usbboardtest",
                    MB_OK | MB_ICONWARNING | MB_SETFOREGROUND | MB_TASKMODAL);
    };
    std::string why;
    const std::unique_ptr<UsbStack> usb = MakeUsbStack(wanted, &why);
    if (!usb) {
        return CannotStart(why.c_str());
    }

    std::unique_ptr<TfrmUsbTest> frmUsbTest;
    try {
        frmUsbTest = std::make_unique<TfrmUsbTest>(usb->Top());
    } catch (const std::runtime_error& e) {
        // A window half built is no window: say which part, and stop.
        return CannotStart(e.what());
    }
    frmUsbTest->Show();
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return static_cast<int>(msg.wParam);
}
