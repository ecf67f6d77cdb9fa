// One window on a scripted library, shown and active as a user finds it, with
// the helpers every window test needs.
#pragma once

#include "FakeUsbLibrary.h"
#include "MainForm.h"
#include "WindowDriver.h"

#include <QAbstractButton>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTest>

struct WindowRig {
    FakeUsb::FakeUsbLibrary usb;
    TfrmUsbTest form{usb};

    // QVERIFY(rig.Show()).
    bool Show() { return WindowDriver::Show(form); }
    QWidget* Window() const { return QtForms::Widget(form); }
    template <class W = QWidget> W* Widget(const char* name) const {
        return WindowDriver::Widget<W>(form, name);
    }
    QPlainTextEdit* Memo() const { return Widget<QPlainTextEdit>("Memo1"); }
    QString MemoText() const { return Memo()->toPlainText(); }
    void Click(const char* name) const { WindowDriver::Click(form, name); }

    // A key pressed with the keyboard focus wherever it is.
    static void Key(Qt::Key key) { QTest::keyClick(static_cast<QWidget*>(nullptr), key); }
};

// No library call was made; a failure lists those that were.
#define VERIFY_NO_CALLS(usb) QVERIFY2((usb).calls.empty(), FakeUsb::Describe((usb).calls).c_str())
