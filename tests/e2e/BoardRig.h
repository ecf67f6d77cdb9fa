// The program as a user runs it, on virtual boards: the window on the real
// libusb library, clicked through its widgets.
//
// Every test binary here starts with E2E_MAIN: the process must run under the
// virtual bus's preload libraries before Qt or libusb start.
#pragma once

#include "BoardProtocol.h"
#include "MainForm.h"
#include "ProcessState.h"
#include "UsbStack.h"
#include "VirtualBus.h"
#include "WatchedLibrary.h"
#include "WindowDriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTest>

#include <libusb.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#define E2E_MAIN(TestClass)                                                                        \
    int main(int argc, char** argv) {                                                              \
        vboard::ensurePreloaded(argc, argv);                                                       \
        QApplication app(argc, argv);                                                              \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }

using Bytes = std::vector<std::uint8_t>;

// The window's requests, as the board receives them.
inline const Bytes VersionRequest{Board::CmdReadVersion, Board::VersionBytes};
inline Bytes LedRequest(bool on) {
    return {Board::CmdSwitchLed, Board::LedRequestLength, on ? Board::LedOn : Board::LedOff};
}

// The lines of the data test for the echo of the test pattern.
inline QStringList DumpLines() {
    QStringList lines{QStringLiteral("Read 48 bytes from Pic "), QString()};
    QString row;
    for (int i = 0; i < Board::TestDataBytes; ++i) {
        row += QStringLiteral("  %1").arg(i, 2, 10, QLatin1Char('0'));
        if (i % 10 == 9 || i == Board::TestDataBytes - 1) {
            lines << row;
            row.clear();
        }
    }
    return lines;
}

// What "Get USB Driver Version" shows for the libusb it runs on.
inline QString DriverVersionLine() {
    const libusb_version* v = libusb_get_version();
    return QStringLiteral("USB Driver Version %1.%2.%3.%4")
        .arg(v->major)
        .arg(v->minor)
        .arg(v->micro)
        .arg(v->nano <= 0xFF ? v->nano : 0);
}

inline QString Hex(const std::vector<Bytes>& packets) {
    QStringList out;
    for (const Bytes& p : packets) {
        out << QString::fromLatin1(
            QByteArray(reinterpret_cast<const char*>(p.data()), static_cast<qsizetype>(p.size()))
                .toHex(' '));
    }
    return out.join(QLatin1String(" | "));
}

struct BoardRig {
    vboard::VirtualBus bus;
    // Made after the bus, so the backend finds the boards when it starts;
    // as the program makes it, without a capture.
    std::unique_ptr<UsbStack> stack = MakeUsbStack({}, nullptr);
    // What the window holds open, seen from the library's side.
    WatchedLibrary usb{stack->Top()};
    TfrmUsbTest form{usb};
    explicit BoardRig(int boards = 1, vboard::FirmwareVersion version = {})
        : bus(boards, version) {}

    // QVERIFY(rig.Show()).
    bool Show() {
        Track();
        return WindowDriver::Show(form);
    }
    QWidget* Window() const { return QtForms::Widget(form); }
    template <class W = QWidget> W* Widget(const char* name) const {
        return WindowDriver::Widget<W>(form, name);
    }
    QPlainTextEdit* Memo() const { return Widget<QPlainTextEdit>("Memo1"); }
    QString MemoText() const { return Memo()->toPlainText(); }
    void Click(const char* name) const { WindowDriver::Click(form, name); }

    // libusb hears of plugging on its own thread; a user clicks later than that.
    bool WaitForBoards(std::uint32_t n) {
        return QTest::qWaitFor([&] { return usb.DeviceCount(UsbAPI::DeviceId) == n; }, 5000);
    }

    // Nothing of ours is open: no pipe the window holds, and no
    // descriptor on any board's node beyond the bus's own, which goes with
    // the board once every client has closed it. The descriptor count of the
    // whole process is the soak's business: the bus keeps a listening socket
    // per plugging, and Qt and GLib open theirs when first needed.
    void CheckNothingOpen() {
        QCOMPARE(usb.Held(), std::size_t(0));
        Track();
        for (const std::string& node : nodes) {
            bool plugged = false;
            for (int b = 0; b < bus.boardCount(); ++b) {
                plugged = plugged || bus.devnode(b) == node;
            }
            const std::size_t own = plugged ? 1 : 0;
            QVERIFY2(QTest::qWaitFor([&] { return ProcessState::FdsOn(node) == own; }, 5000),
                     (node + ": " + std::to_string(ProcessState::FdsOn(node)) +
                      " descriptors open, the bus's own included\n" +
                      ProcessState::Describe(ProcessState::OpenFds()))
                         .c_str());
        }
    }

    // Remembers the nodes of the boards plugged now, for CheckNothingOpen.
    void Track() {
        for (int b = 0; b < bus.boardCount(); ++b) {
            if (bus.plugged(b)) {
                nodes.insert(bus.devnode(b));
            }
        }
    }

    std::set<std::string> nodes;
};

// LED changes as the board reports them. The observer runs on the bus's
// worker thread and may still be running when the log goes, hence the
// shared state.
class LedLog {
public:
    explicit LedLog(vboard::VirtualBus& bus) : bus_(bus) {
        bus_.setObserver([state = state_](const vboard::Event& e) {
            if (e.kind == vboard::EventKind::Led) {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->changes.push_back(e.led);
            }
        });
    }
    ~LedLog() { bus_.setObserver({}); }
    LedLog(const LedLog&) = delete;
    LedLog& operator=(const LedLog&) = delete;

    std::vector<bool> changes() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->changes;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<bool> changes;
    };
    vboard::VirtualBus& bus_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
