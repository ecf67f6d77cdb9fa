// The memo's line rule, and the two survey buttons that ask the library
// without opening the data pipes.
#include "WindowRig.h"

#include <QPushButton>

using FakeUsb::Call;

namespace {

// Types into the memo as a user would, "\n" as the Return key.
void Type(QPlainTextEdit* memo, const QString& text) {
    // A text with n breaks gives n + 1 parts, and Return is pressed before each part but the
    // first. "typed\n" splits into "typed" and "", so the keys are the word and then Return; an
    // empty text presses nothing.
    const QStringList parts = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            QTest::keyClick(memo, Qt::Key_Return);
        }
        QTest::keyClicks(memo, parts[i]);
    }
}

} // namespace

// Each test builds its own WindowRig, presses buttons by object name, and compares the memo text
// or the calls recorded by the fake library. No state passes from one row to the next.
class TestSurvey : public QObject {
    Q_OBJECT

private slots:
    void memoLines_data();
    void memoLines();
    void driverVersion_data();
    void driverVersion();
    void summary_data();
    void summary();
};

// The rows pin one rule: if the memo is empty or ends in a break, a logged line goes in with a
// break after it; otherwise the break goes before it and none follows.
void TestSurvey::memoLines_data() {
    QTest::addColumn<bool>("versionFirst");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("summaries");
    QTest::addColumn<QString>("memoText");

    // "No device found" is the line logged by each summary with no board.
    QTest::newRow("empty memo") << false << "" << 1 << "No device found\n";
    QTest::newRow("after a logged line")
        << false << "" << 3 << "No device found\nNo device found\nNo device found\n";
    QTest::newRow("after typing") << false << "typed" << 1 << "typed\nNo device found";
    // Once the text lacks a final break, appended lines keep it that way.
    QTest::newRow("after typing, twice")
        << false << "typed" << 2 << "typed\nNo device found\nNo device found";
    // The typed break already ends the line, so no second one is put in between, and the logged
    // line brings its own.
    QTest::newRow("after typing a line break") << false << "typed\n"
                                               << 1 << "typed\nNo device found\n";
    QTest::newRow("after an empty typed line") << false << "\n\n" << 1 << "\n\nNo device found\n";
    // The version line is written without a final break, so the summary after it behaves as it
    // does after typed text.
    QTest::newRow("after the driver version")
        << true << "" << 1 << "USB Driver Version 4.3.2.1\nNo device found";
}

// The order is version, typing, summaries. The last check subtracts 1 because characterCount also
// counts the paragraph end that a document has even when empty, so the result is the last place
// the caret can be.
void TestSurvey::memoLines() {
    QFETCH(bool, versionFirst);
    QFETCH(QString, typed);
    QFETCH(int, summaries);
    QFETCH(QString, memoText);

    WindowRig rig;
    QVERIFY(rig.Show());
    rig.usb.driverVersion = 0x01020304;
    if (versionFirst) {
        rig.Click("btnGetUSBDriverVersion");
    }
    Type(rig.Memo(), typed);
    for (int i = 0; i < summaries; ++i) {
        rig.Click("btnGetSummary");
    }
    QCOMPARE(rig.MemoText(), memoText);
    // Logged lines are not undoable: Ctrl+Z takes back nothing.
    QTest::keyClick(rig.Memo(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(rig.MemoText(), memoText);
    // The caret follows the log, so the user types after the newest line.
    QCOMPARE(rig.Memo()->textCursor().position(), rig.Memo()->document()->characterCount() - 1);
}

// The version is shown byte by byte, lowest byte first: 0x01020304 holds 04, 03, 02, 01 from the
// bottom and gives 4.3.2.1.
void TestSurvey::driverVersion_data() {
    QTest::addColumn<quint32>("version");
    QTest::addColumn<QString>("line");

    QTest::newRow("bytes 1,2,3,4 from the top") << 0x01020304u << "USB Driver Version 4.3.2.1";
    QTest::newRow("zero") << 0u << "USB Driver Version 0.0.0.0";
    QTest::newRow("all bits") << 0xFFFFFFFFu << "USB Driver Version 255.255.255.255";
    // The bytes are printed in decimal: 01 gives 1 and 0A gives 10.
    QTest::newRow("low bytes only") << 0x00000A01u << "USB Driver Version 1.10.0.0";
    // The top byte 0x80 must come out as 128, which a signed reading would turn negative.
    QTest::newRow("top bit") << 0x80000000u << "USB Driver Version 0.0.0.128";
}

void TestSurvey::driverVersion() {
    QFETCH(quint32, version);
    QFETCH(QString, line);

    WindowRig rig;
    QVERIFY(rig.Show());
    rig.usb.driverVersion = version;
    // Whatever the memo held before is replaced by the one line.
    rig.Click("btnGetSummary");
    QTest::keyClicks(rig.Memo(), QStringLiteral("typed"));
    // Drops the calls made by the summary above, so that the comparison below sees those of the
    // version button alone.
    rig.usb.calls.clear();

    rig.Click("btnGetUSBDriverVersion");
    QCOMPARE(rig.MemoText(), line);
    // A break after the line would start a second, empty block and make this 2.
    QCOMPARE(rig.Memo()->blockCount(), 1);
    COMPARE_CALLS(rig.usb.calls, {Call::DriverVersion()});
    QCOMPARE(rig.form.OutPipe(), UsbAPI::InvalidPipe);
    QCOMPARE(rig.form.InPipe(), UsbAPI::InvalidPipe);
}

// A row sets the count the library reports, the indexes that open, the last index that may be
// tried, and the memo lines that result.
void TestSurvey::summary_data() {
    QTest::addColumn<quint32>("count");
    QTest::addColumn<QList<int>>("answering");
    QTest::addColumn<int>("lastProbed"); // -1: no probe at all
    QTest::addColumn<QStringList>("lines");

    const QString one = QStringLiteral("1 device(s) with vid_04d8&pid_000c currently attached");
    const QString two = QStringLiteral("2 device(s) with vid_04d8&pid_000c currently attached");
    // Index 0 would answer, yet with a count of 0 it must not be tried.
    QTest::newRow("count 0") << 0u << QList<int>{0} << -1 << QStringList{"No device found"};
    QTest::newRow("count 1, at 0")
        << 1u << QList<int>{0} << 0 << QStringList{one, "Instance Index 0"};
    // The search ends once as many instances have answered as were counted, so index 1 is never
    // opened.
    QTest::newRow("count 1, two answer")
        << 1u << QList<int>{0, 1} << 0 << QStringList{one, "Instance Index 0"};
    QTest::newRow("count 2, at 0 and 5")
        << 2u << QList<int>{0, 5} << 5 << QStringList{two, "Instance Index 0", "Instance Index 5"};
    // With too few answers the search runs through all 127 indexes, 0 to 126, and logs just the
    // count line.
    QTest::newRow("count 1, none answers") << 1u << QList<int>{} << 126 << QStringList{one};
    QTest::newRow("count 1, at the last index")
        << 1u << QList<int>{126} << 126 << QStringList{one, "Instance Index 126"};
    QTest::newRow("count 2, one answers")
        << 2u << QList<int>{17} << 126 << QStringList{two, "Instance Index 17"};
    // The largest 32-bit count must print unsigned, and the search must still end at index 126.
    QTest::newRow("count above 127")
        << 4294967295u << QList<int>{3} << 126
        << QStringList{"4294967295 device(s) with vid_04d8&pid_000c currently attached",
                       "Instance Index 3"};
}

void TestSurvey::summary() {
    QFETCH(quint32, count);
    QFETCH(QList<int>, answering);
    QFETCH(int, lastProbed);
    QFETCH(QStringList, lines);

    WindowRig rig;
    QVERIFY(rig.Show());
    // The count and the answers are set separately, which lets a row make them disagree.
    rig.usb.deviceCount = count;
    // Each answering instance gets a handle of its own, 100 + its index.
    rig.usb.openFallback = [&](std::uint32_t instance, const char*, std::uint32_t) {
        return answering.contains(int(instance)) ? UsbAPI::TPipeHandle(100 + instance)
                                                 : UsbAPI::InvalidPipe;
    };

    rig.Click("btnGetSummary");
    QCOMPARE(rig.MemoText(), LoggedText(lines));

    // The exact order matters: the count first, then each open, with a handle closed before the
    // next index is tried. For answers at 0 and 5 that is the count, open 0, close 100, opens 1 to
    // 5, close 105.
    std::vector<Call> expected{Call::DeviceCount()};
    // With lastProbed at -1 the loop does not run, leaving the count as the only call expected.
    for (int i = 0; i <= lastProbed; ++i) {
        expected.push_back(Call::Open(i, nullptr, UsbAPI::DirIn));
        if (answering.contains(i)) {
            expected.push_back(Call::Close(100 + i));
        }
    }
    COMPARE_CALLS(rig.usb.calls, expected);
    QVERIFY(rig.usb.liveHandles.empty());
    // Probe handles are never kept in the pipe fields.
    QCOMPARE(rig.form.OutPipe(), UsbAPI::InvalidPipe);
    QCOMPARE(rig.form.InPipe(), UsbAPI::InvalidPipe);
}

QTEST_MAIN(TestSurvey)
#include "tst_survey.moc"
