// The window on libusb, as the program sets it up (USBBOARDTEST_CAPTURE
// included), clicked once per control named on the command line, offscreen.
// Prints the memo when done. Run under the vboard launcher.
#include "MainForm.h"
#include "UsbStack.h"

#include <QApplication>

#include <cstdio>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    UsbStack::Wanted wanted;
    wanted.captureFromEnvironment = [](const std::string& line) {
        std::fprintf(stderr, "capture_session: %s\n", line.c_str());
    };
    const std::unique_ptr<UsbStack> usb = MakeUsbStack(wanted, nullptr);
    TfrmUsbTest form(usb->Top());
    for (int i = 1; i < argc; ++i) {
        Forms::TControl* control = form.FindControl(argv[i]);
        if (control == nullptr) {
            std::fprintf(stderr, "capture_session: no control %s\n", argv[i]);
            return 2;
        }
        control->Click();
    }
    std::fputs(form.Memo1.Text().c_str(), stdout);
    return 0;
}
