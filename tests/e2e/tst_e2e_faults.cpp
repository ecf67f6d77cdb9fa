// Every fault of the board against every operation of the window: what the
// memo says, what reached the board, that nothing stays open, and that the
// same operation works again once the fault is over.
#include "BoardRig.h"

#include <QCheckBox>

using vboard::Fault;
using vboard::FaultMode;

enum class Op { DriverVersion, Summary, Firmware, Data, Led, Close };
Q_DECLARE_METATYPE(Op)
Q_DECLARE_METATYPE(Fault)

namespace {

const QString CountLine = QStringLiteral("1 device(s) with vid_04d8&pid_000c currently attached");
const QString Failed = QStringLiteral("USB Operation Failed");

struct OpInfo {
    const char* name;
    const char* widget;
    QStringList lines; // with a working board
    Bytes request;     // what the board receives; empty: nothing
};

OpInfo Info(Op op) {
    switch (op) {
    case Op::DriverVersion:
        return {"driver version", "btnGetUSBDriverVersion", {}, {}};
    case Op::Summary:
        return {"summary", "btnGetSummary", {CountLine, "Instance Index 0"}, {}};
    case Op::Firmware:
        return {"firmware",
                "btnReadUSBFirmwareVersion",
                {"USB Demo Firmware Version 1.0"},
                VersionRequest};
    case Op::Data:
        return {"data", "btnWriteReadData", DumpLines(), TestPattern()};
    case Op::Led:
        return {"LED", "chkSwitchLed3", {}, LedRequest(true)};
    case Op::Close:
        return {"close", "btnClose", {}, {}};
    }
    return {};
}

// What the window logs when `fault` strikes `op`. The driver version and the
// close button do not touch the board, the summary only opens it, and the LED
// command has no reply for the faults of a reply to bend.
QStringList FaultLines(Op op, Fault fault) {
    if (op == Op::DriverVersion || op == Op::Close) {
        return Info(op).lines;
    }
    if (op == Op::Summary) {
        return fault == Fault::NoAccess ? QStringList{CountLine} : Info(op).lines;
    }
    if (op == Op::Led) {
        return fault == Fault::StallOut ? QStringList{"Error Code 31"} : QStringList{};
    }
    switch (fault) {
    case Fault::NoReply:
    case Fault::Late:
        return {"Error Code 121", Failed};
    case Fault::ShortReply:
        return {Failed};
    case Fault::LongReply:
        return {"Error Code 234", Failed};
    case Fault::WrongCode:
        return {"upper cerita is error!"};
    case Fault::StallOut:
    case Fault::StallIn:
        return {"Error Code 31", Failed};
    case Fault::Gone:
        return {"Error Code 1167", Failed};
    case Fault::NoAccess:
        if (op == Op::Firmware) {
            return {"Failed to open data pipes."};
        }
        return {"Failed to open out data pipe", "Failed to open in data pipe"};
    }
    return {};
}

// Whether the request got to the firmware: a stalled OUT endpoint and a
// refused open keep it away.
bool Delivered(Op op, Fault fault) {
    return !Info(op).request.empty() && fault != Fault::StallOut && fault != Fault::NoAccess;
}

} // namespace

class TestFaults : public QObject {
    Q_OBJECT

private slots:
    void matrix_data();
    void matrix();
    void refusedOnceKeepsOnePipeUntilTheNextOpen();
    void staleReplyThenEachClickItsOwn_data();
    void staleReplyThenEachClickItsOwn();
};

void TestFaults::matrix_data() {
    QTest::addColumn<Op>("op");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QStringList>("lines");
    for (Op op : {Op::DriverVersion, Op::Summary, Op::Firmware, Op::Data, Op::Led, Op::Close}) {
        for (Fault fault : vboard::AllFaults) {
            QTest::addRow("%s, %s", Info(op).name, std::string(vboard::faultName(fault)).c_str())
                << op << fault << FaultLines(op, fault);
        }
    }
}

// The fault shows on the operation's next exchange; an open refused is
// refused every time, so that neither pipe of a pair opens.
void TestFaults::matrix() {
    QFETCH(Op, op);
    QFETCH(Fault, fault);
    QFETCH(QStringList, lines);
    const OpInfo info = Info(op);
    BoardRig rig;
    QVERIFY(rig.Show());
    rig.bus.setFault(0, fault, fault == Fault::NoAccess ? FaultMode::Always : FaultMode::Once);

    rig.Click(info.widget);
    if (op == Op::DriverVersion) {
        QCOMPARE(rig.MemoText(), DriverVersionLine());
    } else {
        QCOMPARE(rig.MemoText(), LoggedText(lines));
    }
    const bool delivered = Delivered(op, fault);
    QCOMPARE(Hex(rig.bus.received(0)), delivered ? Hex({info.request}) : QString());
    if (fault == Fault::Gone && op != Op::Led) {
        QCOMPARE(rig.bus.plugged(0), !delivered);
    }
    // A board that went away took its LED with it.
    QCOMPARE(rig.bus.led3(0), op == Op::Led && delivered && rig.bus.plugged(0));
    rig.CheckNothingOpen();
    if (QTest::currentTestFailed()) {
        return;
    }
    if (op == Op::Close) {
        QVERIFY(!rig.Window()->isVisible());
        return;
    }

    // Once the fault is over the operation works again, without a restart.
    rig.bus.clearFaults(0);
    rig.bus.clearReceived(0);
    if (fault == Fault::Gone) {
        // After the LED command the board may still be on its way out.
        rig.bus.unplug(0);
        QVERIFY(rig.WaitForBoards(0));
        QVERIFY(rig.bus.plug(0));
        QVERIFY(rig.WaitForBoards(1));
    }
    rig.Memo()->clear();
    rig.Click(info.widget);
    if (op == Op::DriverVersion) {
        QCOMPARE(rig.MemoText(), DriverVersionLine());
    } else {
        QCOMPARE(rig.MemoText(), LoggedText(info.lines));
    }
    if (op == Op::Led) {
        // The second click clears the box and sends "off".
        QCOMPARE(Hex(rig.bus.received(0)), Hex({LedRequest(false)}));
        QVERIFY(!rig.bus.led3(0));
    } else {
        QCOMPARE(Hex(rig.bus.received(0)), info.request.empty() ? QString() : Hex({info.request}));
    }
    rig.CheckNothingOpen();
}

// With the OUT pipe refused and the IN pipe open, the operation ends at once
// and leaves the IN pipe in its field; the next open closes it first.
void TestFaults::refusedOnceKeepsOnePipeUntilTheNextOpen() {
    BoardRig rig;
    QVERIFY(rig.Show());
    rig.bus.setFault(0, Fault::NoAccess, FaultMode::Once);
    rig.Click("btnReadUSBFirmwareVersion");
    QCOMPARE(rig.MemoText(), LoggedText({"Failed to open data pipes."}));
    QCOMPARE(rig.usb.Held(UsbAPI::DirOut), std::size_t(0));
    QCOMPARE(rig.usb.Held(UsbAPI::DirIn), std::size_t(1));
    QCOMPARE(ProcessState::FdsOn(rig.bus.devnode(0)), std::size_t(2));

    rig.Click("btnReadUSBFirmwareVersion");
    QCOMPARE(rig.MemoText(),
             LoggedText({"Failed to open data pipes.", "USB Demo Firmware Version 1.0"}));
    rig.CheckNothingOpen();
}

void TestFaults::staleReplyThenEachClickItsOwn_data() {
    QTest::addColumn<bool>("late");
    QTest::addRow("a late reply") << true;
    QTest::addRow("another client's unread command") << false;
}

// A reply left in the board's buffer, by a board that answered after the
// read gave up or by a client that wrote and went: the click that meets it
// fails, and every click after it shows its own answer. The firmware version
// changes before each firmware click, so that an answer one click behind
// shows.
void TestFaults::staleReplyThenEachClickItsOwn() {
    QFETCH(bool, late);
    BoardRig rig;
    QVERIFY(rig.Show());
    if (late) {
        rig.bus.setFault(0, Fault::Late, FaultMode::Once);
        rig.Click("btnReadUSBFirmwareVersion");
        QCOMPARE(rig.MemoText(), LoggedText({"Error Code 121", Failed}));
    } else {
        libusb_context* ctx = nullptr;
        QCOMPARE(libusb_init(&ctx), 0);
        libusb_device_handle* other =
            libusb_open_device_with_vid_pid(ctx, Board::VendorId, Board::ProductId);
        QVERIFY(other != nullptr);
        QCOMPARE(libusb_claim_interface(other, Board::Interface), 0);
        Bytes request = VersionRequest;
        int sent = 0;
        QCOMPARE(libusb_bulk_transfer(other, Board::EndpointOut, request.data(),
                                      static_cast<int>(request.size()), &sent, Board::TimeoutMs),
                 0);
        libusb_release_interface(other, Board::Interface);
        libusb_close(other);
        libusb_exit(ctx);
        // The version reply where the data test's echo was asked for.
        rig.Click("btnWriteReadData");
        QCOMPARE(rig.MemoText(), LoggedText({Failed}));
    }

    QStringList lines = rig.MemoText().split('\n', Qt::SkipEmptyParts);
    for (std::uint8_t round = 1; round <= 3; ++round) {
        rig.bus.setVersion(0, {1, round});
        rig.Click("btnReadUSBFirmwareVersion");
        lines << QStringLiteral("USB Demo Firmware Version 1.%1").arg(round);
        rig.Click("btnWriteReadData");
        lines << DumpLines();
        rig.bus.clearReceived(0);
        rig.Click("chkSwitchLed3");
        QCOMPARE(Hex(rig.bus.received(0)), Hex({LedRequest(round % 2 == 1)}));
        QCOMPARE(rig.bus.led3(0), round % 2 == 1);
        QCOMPARE(rig.MemoText(), LoggedText(lines));
    }
    rig.CheckNothingOpen();
}

E2E_MAIN(TestFaults)
#include "tst_e2e_faults.moc"
