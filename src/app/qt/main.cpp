#include "MainForm.h"
#include "QtForms.h"
#include "UsbStack.h"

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

    UsbStack::Wanted wanted;
    wanted.captureFromEnvironment = [](const std::string& line) {
        std::fprintf(stderr, "usbboardtest: %s\n", line.c_str());
    };
    wanted.start = UsbAPI::BackendStart::OnFirstUse;
    // libusb does not fail to be made: it fails its counts and opens.
    const std::unique_ptr<UsbStack> usb = MakeUsbStack(wanted, nullptr);
    TfrmUsbTest frmUsbTest(usb->Top());
    QApplication::setWindowIcon(QtForms::Widget(frmUsbTest)->windowIcon());
    frmUsbTest.Show();
    return app.exec();
}
