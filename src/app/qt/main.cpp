#include "CaptureLibrary.h"
#include "LibusbAPI.h"
#include "MainForm.h"
#include "QtForms.h"
#include "StaleReplyGuard.h"

#include <QApplication>
#include <QIcon>
#include <QWidget>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Without a usable display Qt warns several times and then aborts: while the
// application object starts, say it in one line and exit instead.
void StartupMessages(QtMsgType type, const QMessageLogContext&, const QString&) {
    if (type == QtFatalMsg) {
        std::fputs("usbboardtest: cannot open a window: no usable display\n", stderr);
        std::_Exit(1);
    }
}

bool DisplayNamed() {
    return qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY") ||
           qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
}

} // namespace

int main(int argc, char** argv) {
    if (!DisplayNamed()) {
        std::fputs("usbboardtest: cannot open a window: DISPLAY and WAYLAND_DISPLAY are unset\n",
                   stderr);
        return 1;
    }
    // The program has no command line: Qt sees only the program's name, so
    // its own options (-style, -reverse, -platform ...) change nothing. Its
    // environment variables still apply.
    int qtArgc = argc > 0 ? 1 : 0;
    const QtMessageHandler previous = qInstallMessageHandler(StartupMessages);
    QApplication app(qtArgc, argv);
    qInstallMessageHandler(previous);

    LibusbAPI libusb(LibusbAPI::Start::OnFirstUse);
    // Next to libusb, so that what the guard reads away is recorded too.
    std::unique_ptr<UsbAPI::Library> capture;
    UsbAPI::Library& library = Capture::FromEnvironment(libusb, capture, [](const std::string& line) {
        std::fprintf(stderr, "usbboardtest: %s\n", line.c_str());
    });
    StaleReplyGuard usb(library);
    TfrmUsbTest frmUsbTest(usb);
    QApplication::setWindowIcon(QtForms::Widget(frmUsbTest)->windowIcon());
    frmUsbTest.Show();
    return app.exec();
}
