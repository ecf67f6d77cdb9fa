// The window on libusb, as the program sets it up (USBBOARDTEST_CAPTURE
// included), clicked once per control named on the command line, offscreen.
// Prints the memo when done. Run under the vboard launcher.
#include "CaptureLibrary.h"
#include "LibusbAPI.h"
#include "MainForm.h"

#include <QApplication>

#include <cstdio>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    LibusbAPI libusb;
    std::unique_ptr<UsbAPI::Library> capture;
    UsbAPI::Library& usb = Capture::FromEnvironment(libusb, capture, [](const std::string& line) {
        std::fprintf(stderr, "capture_session: %s\n", line.c_str());
    });
    TfrmUsbTest form(usb);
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
