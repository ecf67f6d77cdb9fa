// The 48-byte write-and-read test and the LED switch.
#include "WindowRig.h"

#include <QCheckBox>

using FakeUsb::Call;
using FakeUsb::ReadResult;
using FakeUsb::WriteResult;
using UsbAPI::InvalidPipe;
namespace Error = UsbAPI::Error;

namespace {

// A 50-byte reply: code, count byte, then the 48 data bytes.
ReadResult DataReply(std::uint8_t count, const std::vector<std::uint8_t>& data,
                     std::uint8_t code = 0x04) {
    // The count byte is taken as given and not checked against the data, so a case can announce 49
    // or 255 bytes while 48 follow.
    std::vector<std::uint8_t> bytes{code, count};
    bytes.insert(bytes.end(), data.begin(), data.end());
    // Pads with zeros, or cuts, to the 50 bytes the window asks for. Nine data bytes make 11 with
    // the header and gain 39 zeros; Echo()'s 48 already make 50.
    bytes.resize(50);
    return ReadResult::Reply(bytes);
}

// The test packet without its first two bytes, because DataReply puts a code and a count of its
// own in front. Both iterators must come from the same vector, hence the local copy.
std::vector<std::uint8_t> Echo() {
    const auto p = TestPattern();
    return {p.begin() + 2, p.end()};
}

// Rows of the echoed pattern 0 .. 47, as the dump shows them.
const QStringList EchoRows = {
    "  00  01  02  03  04  05  06  07  08  09", "  10  11  12  13  14  15  16  17  18  19",
    "  20  21  22  23  24  25  26  27  28  29", "  30  31  32  33  34  35  36  37  38  39",
    "  40  41  42  43  44  45  46  47"};

// Handle 10 is OUT and 11 is IN. The order matters: OUT is opened first and closed first.
std::vector<Call> DataExchange() {
    return {OpenOut,         OpenIn,         Call::Write(10, TestPattern()), Call::Read(11, 50),
            Call::Close(10), Call::Close(11)};
}

// For replies after which the pair is still opened, used and closed once. A case with extra closes
// has to append them to calls itself.
Scenario DataReplying(ReadResult reply, QStringList lines) {
    Scenario s;
    s.reads = {std::move(reply)};
    s.lines = std::move(lines);
    s.calls = DataExchange();
    return s;
}

// The LED command uses the OUT pipe alone, so one open is scripted and no read is expected.
Scenario Led(std::vector<WriteResult> writes, QStringList lines, std::vector<Call> calls) {
    Scenario s;
    s.opens = {10};
    s.writes = std::move(writes);
    s.lines = std::move(lines);
    s.calls = std::move(calls);
    return s;
}

} // namespace

class TestDataAndLed : public QObject {
    Q_OBJECT

private slots:
    void writeReadData_data();
    void writeReadData();
    void dumpAfterTheDriverVersion();
    void led_data();
    void led();
    void ledTwoClicksSendOnThenOff();
};

// Each row scripts the library's answers and gives the memo lines and library calls that one click
// must produce.
void TestDataAndLed::writeReadData_data() {
    QTest::addColumn<Scenario>("scenario");
    const QString failed = QStringLiteral("USB Operation Failed");

    // Ten values go to a row, so 48 values fill four rows and leave eight for a fifth. With the
    // "Read" line and the empty line that makes seven.
    QTest::newRow("worked example: seven lines") << DataReplying(
        DataReply(48, Echo()), QStringList{"Read 48 bytes from Pic ", ""} + EchoRows);
    // Exactly one full row: no empty second row may follow. The next case, with 11, puts a single
    // value on a second row.
    QTest::newRow("n = 10") << DataReplying(DataReply(10, Echo()),
                                            {"Read 10 bytes from Pic ", "", EchoRows[0]});
    QTest::newRow("n = 11") << DataReplying(DataReply(11, Echo()),
                                            {"Read 11 bytes from Pic ", "", EchoRows[0], "  10"});
    QTest::newRow("n = 1") << DataReplying(DataReply(1, Echo()),
                                           {"Read 1 bytes from Pic ", "", "  00"});
    // Values below 10 are padded to two digits and longer ones keep all theirs: 7 shows as 07, 200
    // stays 200.
    QTest::newRow("two digits at least")
        << DataReplying(DataReply(9, {7, 200, 9, 10, 99, 100, 255, 0, 1}),
                        {"Read 9 bytes from Pic ", "", "  07  200  09  10  99  100  255  00  01"});
    // The count byte is shown as the board sent it; the rows never go past
    // the 48 values that arrived.
    QTest::newRow("n = 0") << DataReplying(DataReply(0, Echo()), {"Read 0 bytes from Pic ", ""});
    QTest::newRow("n = 49") << DataReplying(DataReply(49, Echo()),
                                            QStringList{"Read 49 bytes from Pic ", ""} + EchoRows);
    QTest::newRow("n = 255") << DataReplying(
        DataReply(255, Echo()), QStringList{"Read 255 bytes from Pic ", ""} + EchoRows);

    // The length is right, so the exchange succeeds and only the code 0x00 in place of 0x04 is
    // wrong. That gives its own message, without the general failure line or a dump.
    QTest::newRow("another code") << DataReplying(DataReply(48, Echo(), 0x00),
                                                  {"upper cerita is error!"});
    {
        // DataReply makes 50 bytes whatever it is given, so the reply is cut afterwards, to one
        // byte less than asked for.
        ReadResult shorter = DataReply(48, Echo());
        shorter.bytes.resize(49);
        QTest::newRow("49-byte reply") << DataReplying(shorter, {failed});
    }
    // Code and count byte are both right here; the number of bytes received decides, not the
    // number announced.
    QTest::newRow("2-byte reply") << DataReplying(ReadResult::Reply({0x04, 48}), {failed});
    QTest::newRow("read times out")
        << DataReplying(ReadResult::Fails(Error::SemTimeout), {"Error Code 121", failed});
    // All 50 bytes arrive along with the error, yet nothing is dumped: a failed read counts as
    // failed whatever is in the buffer.
    QTest::newRow("reply longer than asked for")
        << DataReplying(ReadResult::Fails(Error::MoreData, DataReply(48, Echo()).bytes),
                        {"Error Code 234", failed});
    {
        // An invalid handle logs no "Error Code" line. The error reaction closes 10 and 11 and
        // resets both fields, so the pair's regular close then passes InvalidPipe twice.
        Scenario s = DataReplying(ReadResult::Fails(Error::InvalidHandle), {failed});
        s.calls.insert(s.calls.end(), {Call::Close(InvalidPipe), Call::Close(InvalidPipe)});
        QTest::newRow("read on a handle gone") << s;
    }
    {
        Scenario s;
        s.writes = {WriteResult::Fails(Error::GenFailure)};
        s.lines = {"Error Code 31", failed};
        // No read follows the failed write, but both pipes are still closed.
        s.calls = {OpenOut, OpenIn, Call::Write(10, TestPattern()), Call::Close(10),
                   Call::Close(11)};
        QTest::newRow("write stalls") << s;
    }

    // One scenario is altered from row to row. Each row keeps a copy, but whatever a row sets
    // carries over to the next unless it is set again.
    Scenario open;
    open.calls = {OpenOut, OpenIn};
    open.opens = {10, InvalidPipe};
    open.lines = {"Failed to open in data pipe"};
    // The pipe that did open is not closed on this path: its handle stays in the form's field, and
    // calls holds no Close.
    open.outAfter = 10;
    QTest::newRow("only IN fails to open") << open;

    open.opens = {InvalidPipe, 11};
    open.lines = {"Failed to open out data pipe"};
    // Takes back the 10 of the row before; here it is IN that stays open.
    open.outAfter = InvalidPipe;
    open.inAfter = 11;
    QTest::newRow("only OUT fails to open") << open;

    open.opens = {InvalidPipe, InvalidPipe};
    // Each pipe has its own message, OUT first; the second open is tried even though the first
    // failed.
    open.lines = {"Failed to open out data pipe", "Failed to open in data pipe"};
    open.inAfter = InvalidPipe;
    QTest::newRow("both fail to open") << open;
}

void TestDataAndLed::writeReadData() {
    QFETCH(Scenario, scenario);
    WindowRig rig;
    QVERIFY(rig.Show());
    RunScenario(rig, "btnWriteReadData", scenario);
}

void TestDataAndLed::dumpAfterTheDriverVersion() {
    // Right after the memo's text was replaced, the empty line after "Read"
    // only ends that line: no gap shows before the values.
    WindowRig rig;
    QVERIFY(rig.Show());
    // The lowest byte is shown first, so this value reads 1.0.0.0.
    rig.usb.driverVersion = 0x00000001;
    rig.usb.opens = {10, 11};
    rig.usb.reads = {DataReply(10, Echo())};
    rig.Click("btnGetUSBDriverVersion");
    rig.Click("btnWriteReadData");
    // The whole text is compared, because the missing empty line between the "Read" line and the
    // values is what counts here.
    QCOMPARE(rig.MemoText(),
             "USB Driver Version 1.0.0.0\nRead 10 bytes from Pic \n" + EchoRows[0] + "\n");
}

void TestDataAndLed::led_data() {
    QTest::addColumn<Scenario>("scenario");
    // The last byte is the state wanted. The box starts unchecked, so a single click sends 1.
    const Call write = Call::Write(10, {0x06, 3, 1});
    const QString failure = QStringLiteral("Failure on sending command LED ON/OFF");

    {
        // Unlike the data test, a failed open logs nothing here, and neither a write nor a close
        // follows.
        Scenario absent;
        absent.opens = {InvalidPipe};
        absent.calls = {OpenOut};
        QTest::newRow("board absent") << absent;
    }
    QTest::newRow("success logs nothing")
        << Led({WriteResult::Ok()}, {}, {OpenOut, write, Call::Close(10)});
    QTest::newRow("2 bytes written")
        << Led({WriteResult::Ok(2)}, {failure}, {OpenOut, write, Call::Close(10)});
    // The count must be exactly 3; more is as much a failure as less.
    QTest::newRow("4 bytes written")
        << Led({WriteResult::Ok(4)}, {failure}, {OpenOut, write, Call::Close(10)});
    QTest::newRow("0 bytes written")
        << Led({WriteResult::Ok(0)}, {failure}, {OpenOut, write, Call::Close(10)});
    QTest::newRow("write fails with 31")
        << Led({WriteResult::Fails(Error::GenFailure)}, {"Error Code 31"},
               {OpenOut, write, Call::Close(10)});
    // The count is the right one, but the write's result is looked at first. A failed write logs
    // its code and not the LED failure line.
    QTest::newRow("write fails with 121, 3 counted")
        << Led({WriteResult::Fails(Error::SemTimeout, 3)}, {"Error Code 121"},
               {OpenOut, write, Call::Close(10)});
    // The error reaction closes both (IN was never open), then the LED's own
    // close comes with -1.
    QTest::newRow("write fails with 6") << Led(
        {WriteResult::Fails(Error::InvalidHandle)}, {},
        {OpenOut, write, Call::Close(10), Call::Close(InvalidPipe), Call::Close(InvalidPipe)});
}

void TestDataAndLed::led() {
    QFETCH(Scenario, scenario);
    WindowRig rig;
    QVERIFY(rig.Show());
    auto* box = rig.Widget<QCheckBox>("chkSwitchLed3");
    RunScenario(rig, "chkSwitchLed3", scenario);
    // Never set back, whatever happened.
    QVERIFY(box->isChecked());
}

void TestDataAndLed::ledTwoClicksSendOnThenOff() {
    WindowRig rig;
    QVERIFY(rig.Show());
    auto* box = rig.Widget<QCheckBox>("chkSwitchLed3");
    // The second open yields a different handle, so a handle kept from the first click would show
    // up in the write or the close.
    rig.usb.opens = {10, 12};

    rig.Click("chkSwitchLed3");
    QVERIFY(box->isChecked());
    rig.Click("chkSwitchLed3");
    QVERIFY(!box->isChecked());

    COMPARE_CALLS(rig.usb.calls,
                  (std::vector<Call>{OpenOut, Call::Write(10, {0x06, 3, 1}), Call::Close(10),
                                     OpenOut, Call::Write(12, {0x06, 3, 0}), Call::Close(12)}));
    QCOMPARE(rig.MemoText(), QString());
    // Closing also resets the field, so the next click finds no old handle to close.
    QCOMPARE(rig.form.OutPipe(), InvalidPipe);
}

// The class with Q_OBJECT stands in this source file, so the moc output has to be included below
// it.
QTEST_MAIN(TestDataAndLed)
#include "tst_data_led.moc"
