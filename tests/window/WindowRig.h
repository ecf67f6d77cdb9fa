// One window on a scripted library, shown and active as a user finds it, with
// the helpers every window test needs.
#pragma once

#include "FakeUsbLibrary.h"
#include "TfrmUsbTest.h"
#include "WindowDriver.h"

#include <QAbstractButton>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTest>

#include <set>
#include <vector>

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

inline QString Described(const std::vector<FakeUsb::Call>& calls) {
    return QString::fromStdString(FakeUsb::Describe(calls));
}

// Compares call sequences as text, so a failure shows both sequences in full.
#define COMPARE_CALLS(actual, expected) QCOMPARE(Described(actual), Described(expected))

// The calls the operations make, with the window's fixed arguments.
inline const FakeUsb::Call OpenOut = FakeUsb::Call::Open(0, UsbAPI::OutPipeName, UsbAPI::DirOut);
inline const FakeUsb::Call OpenIn = FakeUsb::Call::Open(0, UsbAPI::InPipeName, UsbAPI::DirIn);

// What the library answers during one operation, and what the operation must
// have logged and called. Handles 10 (OUT) and 11 (IN) unless a row says otherwise.
struct Scenario {
    std::vector<UsbAPI::TPipeHandle> opens{10, 11};
    std::vector<FakeUsb::WriteResult> writes;
    std::vector<FakeUsb::ReadResult> reads;
    QStringList lines;
    std::vector<FakeUsb::Call> calls;
    UsbAPI::TPipeHandle outAfter = UsbAPI::InvalidPipe;
    UsbAPI::TPipeHandle inAfter = UsbAPI::InvalidPipe;

    void Load(FakeUsb::FakeUsbLibrary& usb) const {
        usb.opens.assign(opens.begin(), opens.end());
        usb.writes.assign(writes.begin(), writes.end());
        usb.reads.assign(reads.begin(), reads.end());
    }
};
Q_DECLARE_METATYPE(Scenario)

// Clicks `button` with the library scripted as `s` says, and checks the lines,
// the calls, the fields afterwards, and that no handle is left open except
// those the fields still hold.
inline void RunScenario(WindowRig& rig, const char* button, const Scenario& s) {
    s.Load(rig.usb);
    rig.Click(button);
    QCOMPARE(rig.MemoText(), LoggedText(s.lines));
    COMPARE_CALLS(rig.usb.calls, s.calls);
    QCOMPARE(rig.form.OutPipe(), s.outAfter);
    QCOMPARE(rig.form.InPipe(), s.inAfter);
    std::multiset<UsbAPI::TPipeHandle> held;
    for (auto h : {s.outAfter, s.inAfter}) {
        if (h != UsbAPI::InvalidPipe) {
            held.insert(h);
        }
    }
    QCOMPARE(rig.usb.liveHandles, held);
    // Everything scripted was used: the operation made every call expected of it.
    QVERIFY(rig.usb.writes.empty());
    QVERIFY(rig.usb.reads.empty());
}
