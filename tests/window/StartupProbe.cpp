// Linked into a copy of the Qt program for tst_startup, and only there: once
// the event loop runs, it prints what Qt made of the program's start-up and
// ends the process, so main() is tested as it ships.
//
//   direction=<0 left to right, 1 right to left> style=<name> platform=<name>
//   title=<window title> at=<frame x>,<frame y> size=<client w>x<h>
#include <QApplication>
#include <QGuiApplication>
#include <QStyle>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace {

void Report() {
    const QWidget* form = nullptr;
    for (const QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("frmUsbTest")) {
            form = w;
        }
    }
    if (form == nullptr) {
        std::puts("no window");
        std::fflush(stdout);
        std::_Exit(2);
    }
    const QPoint at = form->frameGeometry().topLeft();
    std::printf("direction=%d style=%s platform=%s title=%s at=%d,%d size=%dx%d\n",
                int(QGuiApplication::layoutDirection()),
                qPrintable(QApplication::style()->name().toLower()),
                qPrintable(QGuiApplication::platformName()), qPrintable(form->windowTitle()),
                at.x(), at.y(), form->width(), form->height());
    std::fflush(stdout);
    std::_Exit(0);
}

void Install() {
    QTimer::singleShot(0, QCoreApplication::instance(), Report);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(Install)
