// The operations as a user sees them on working boards, on none, and on a
// board pulled out and plugged back in between two clicks.
#include "BoardRig.h"

#include <QCheckBox>

namespace {

const QString OneBoard = QStringLiteral("1 device(s) with vid_04d8&pid_000c currently attached");

} // namespace

// Qt Test runs each slot once, or once per row where a slot of the same name ending in _data fills
// a table. Every test builds its own BoardRig, so no memo text, board state or open pipe carries
// over from one row or test to the next.
class TestExamples : public QObject {
    Q_OBJECT

private slots:
    void firmwareVersion_data();
    void firmwareVersion();
    void dataDump();
    void ledOnThenOff();
    void twoBoards();
    void noBoard_data();
    void noBoard();
    void driverVersionThenDataTest();
    void unplugAndPlugBack_data();
    void unplugAndPlugBack();
};

// The second row has a two-digit minor number, so a version printed in hexadecimal or cut to one
// digit fails: 15 must show as "2.15".
void TestExamples::firmwareVersion_data() {
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<QString>("line");
    QTest::newRow("1.0") << 1 << 0 << "USB Demo Firmware Version 1.0";
    QTest::newRow("2.15") << 2 << 15 << "USB Demo Firmware Version 2.15";
}

void TestExamples::firmwareVersion() {
    QFETCH(int, major);
    QFETCH(int, minor);
    QFETCH(QString, line);
    // The casts keep only the low byte, so a new row must stay within 0 to 255; 256 would reach
    // the board as 0.
    BoardRig rig(1, {std::uint8_t(major), std::uint8_t(minor)});
    QVERIFY(rig.Show());
    rig.Click("btnReadUSBFirmwareVersion");
    QCOMPARE(rig.MemoText(), LoggedText({line}));
    // The whole list of received packets is compared, so a repeated or additional request fails as
    // well as a wrong one.
    QCOMPARE(Hex(rig.bus.received(0)), Hex({VersionRequest}));
    rig.CheckNothingOpen();
}

void TestExamples::dataDump() {
    BoardRig rig;
    QVERIFY(rig.Show());
    rig.Click("btnWriteReadData");
    QCOMPARE(rig.MemoText(), LoggedText(DumpLines()));
    // One break per logged line: the heading, the empty line and five rows of up to ten values.
    QCOMPARE(rig.MemoText().count(QLatin1Char('\n')), 7);
    QCOMPARE(Hex(rig.bus.received(0)), Hex({TestPattern()}));
    rig.CheckNothingOpen();
}

void TestExamples::ledOnThenOff() {
    BoardRig rig;
    // Declared after the rig so that it is destroyed first: its destructor takes the observer off
    // a bus that must still exist.
    LedLog leds(rig.bus);
    QVERIFY(rig.Show());
    auto* box = rig.Widget<QCheckBox>("chkSwitchLed3");
    rig.Click("chkSwitchLed3");
    QVERIFY(box->isChecked());
    QVERIFY(rig.bus.led3(0));
    rig.Click("chkSwitchLed3");
    QVERIFY(!box->isChecked());
    QVERIFY(!rig.bus.led3(0));
    QCOMPARE(rig.MemoText(), QString());
    QCOMPARE(Hex(rig.bus.received(0)), Hex({LedRequest(true), LedRequest(false)}));
    // The observer fills the log on the bus's worker thread, so the second change may arrive after
    // the click has returned; the comparison is retried until it holds or times out.
    QTRY_COMPARE(leds.changes(), (std::vector<bool>{true, false}));
    rig.CheckNothingOpen();
}

void TestExamples::twoBoards() {
    BoardRig rig(2);
    // Board 0 keeps the default version, which shows as 1.0, so an answer from the wrong board
    // would be visible in the memo.
    rig.bus.setVersion(1, {2, 15});
    QVERIFY(rig.Show());
    rig.Click("btnGetSummary");
    QCOMPARE(rig.MemoText(), LoggedText({"2 device(s) with vid_04d8&pid_000c currently attached",
                                         "Instance Index 0", "Instance Index 1"}));
    // The data operations talk to instance 0 alone.
    rig.Click("btnReadUSBFirmwareVersion");
    // The summary is still in the memo, so only its end is compared; the leading break makes sure
    // the version stands on a line of its own.
    QVERIFY(rig.MemoText().endsWith(QStringLiteral("\nUSB Demo Firmware Version 1.0\n")));
    QCOMPARE(Hex(rig.bus.received(0)), Hex({VersionRequest}));
    // An empty packet list gives an empty string: neither the summary nor the version click sent
    // this board anything.
    QCOMPARE(Hex(rig.bus.received(1)), QString());
    rig.CheckNothingOpen();
}

void TestExamples::noBoard_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("memoText");
    QTest::newRow("summary") << "btnGetSummary" << LoggedText({"No device found"});
    QTest::newRow("firmware") << "btnReadUSBFirmwareVersion"
                              << LoggedText({"Failed to open data pipes."});
    // The data test reports each pipe separately, out before in, where the firmware click logs one
    // line for the pair.
    QTest::newRow("data") << "btnWriteReadData"
                          << LoggedText(
                                 {"Failed to open out data pipe", "Failed to open in data pipe"});
    QTest::newRow("LED") << "chkSwitchLed3" << QString();
    QTest::newRow("driver version") << "btnGetUSBDriverVersion" << DriverVersionLine();
}

void TestExamples::noBoard() {
    QFETCH(QString, button);
    QFETCH(QString, memoText);
    BoardRig rig(0);
    QVERIFY(rig.Show());
    rig.Click(button.toLatin1().constData());
    QCOMPARE(rig.MemoText(), memoText);
    // The box follows the click, board or not.
    QCOMPARE(rig.Widget<QCheckBox>("chkSwitchLed3")->isChecked(), button == "chkSwitchLed3");
    // With no board plugged the rig has no nodes to look at, so this checks only that the window
    // holds no pipe.
    rig.CheckNothingOpen();
}

// The version replaces the memo's text and leaves it without a final line
// break, so the data test's empty line only ends it and does not show.
void TestExamples::driverVersionThenDataTest() {
    BoardRig rig;
    QVERIFY(rig.Show());
    rig.Click("btnGetUSBDriverVersion");
    QCOMPARE(rig.MemoText(), DriverVersionLine());
    rig.Click("btnWriteReadData");
    QStringList dump = DumpLines();
    // Index 1 is the empty line. The heading goes in after a break and leaves the text
    // unterminated, so the empty line adds just the break that ends it, and the rows then follow
    // directly.
    dump.removeAt(1);
    QCOMPARE(rig.MemoText(), DriverVersionLine() + QLatin1Char('\n') + LoggedText(dump));
    rig.CheckNothingOpen();
}

void TestExamples::unplugAndPlugBack_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    QTest::newRow("summary") << "btnGetSummary" << QStringList{OneBoard, "Instance Index 0"}
                             << QStringList{"No device found"};
    QTest::newRow("firmware") << "btnReadUSBFirmwareVersion"
                              << QStringList{"USB Demo Firmware Version 1.0"}
                              << QStringList{"Failed to open data pipes."};
    QTest::newRow("data") << "btnWriteReadData" << DumpLines()
                          << QStringList{"Failed to open out data pipe",
                                         "Failed to open in data pipe"};
    QTest::newRow("LED") << "chkSwitchLed3" << QStringList() << QStringList();
}

void TestExamples::unplugAndPlugBack() {
    QFETCH(QString, button);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    // Kept in a variable because its character pointer is used for three clicks; a temporary would
    // be gone after the first.
    const QByteArray name = button.toLatin1();
    BoardRig rig;
    QVERIFY(rig.Show());

    rig.Click(name.constData());
    QCOMPARE(rig.MemoText(), LoggedText(present));
    // Must come before the unplug, since Track passes over boards that are not plugged. The nodes
    // form a set, so noting one again changes nothing.
    rig.Track();
    QVERIFY(rig.bus.unplug(0));
    QVERIFY(rig.WaitForBoards(0));
    rig.Click(name.constData());
    // The memo accumulates over the clicks. For the firmware row it now reads version 1.0, then
    // the failure to open the pipes, and after the replug version 1.0 again.
    QCOMPARE(rig.MemoText(), LoggedText(present + absent));
    QVERIFY(rig.bus.plug(0));
    QVERIFY(rig.WaitForBoards(1));
    rig.Click(name.constData());
    QCOMPARE(rig.MemoText(), LoggedText(present + absent + present));

    if (button == "chkSwitchLed3") {
        // On, (off with no board to tell), on again: the replugged board lit.
        QVERIFY(rig.bus.led3(0));
        // The received list spans the replug: the first request dates from before the unplug, the
        // second from after it.
        QCOMPARE(Hex(rig.bus.received(0)), Hex({LedRequest(true), LedRequest(true)}));
    }
    // Should the board return under another node, both are checked: the old one must have no
    // descriptors left, the current one just the bus's own.
    rig.CheckNothingOpen();
}

E2E_MAIN(TestExamples)
#include "tst_e2e_examples.moc"
