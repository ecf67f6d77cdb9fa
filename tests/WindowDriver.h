// Drives the window through its widgets as a user does: shared by the tests on
// the scripted library and those on the virtual board.
#pragma once

#include "BoardProtocol.h"
#include "MainForm.h"
#include "QtForms.h"
#include "TestPattern.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTest>

namespace WindowDriver {

// Shows the window and waits until it has the keyboard.
inline bool Show(TfrmUsbTest& form) {
    form.Show();
    QWidget* w = QtForms::Widget(form);
    w->activateWindow();
    return QTest::qWaitForWindowActive(w);
}

template <class W = QWidget> W* Widget(const TfrmUsbTest& form, const char* name) {
    return QtForms::Widget(form)->findChild<W*>(QString::fromLatin1(name));
}

// A left click in the middle of a button, or on a check box's indicator, and
// the events it leaves posted handled, as the event loop does before a user's
// next click. (Left unhandled, the memo's updates pile up, about 1 KB per
// logged operation.)
inline void Click(const TfrmUsbTest& form, const char* name) {
    auto* b = Widget<QAbstractButton>(form, name);
    QVERIFY2(b != nullptr, name);
    const QPoint at = b->inherits("QCheckBox") ? QPoint(6, b->height() / 2) : b->rect().center();
    QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, at);
    QCoreApplication::processEvents();
}

} // namespace WindowDriver

// The memo's text after logging these lines into an empty memo.
inline QString LoggedText(const QStringList& lines) {
    QString text;
    for (const QString& l : lines) {
        text += l + QLatin1Char('\n');
    }
    return text;
}
