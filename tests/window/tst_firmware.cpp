// The pipe pair, the packet exchange with its error reaction, and the
// firmware version that rides on them.
#include "WindowRig.h"

using FakeUsb::Call;
using FakeUsb::ReadResult;
using FakeUsb::WriteResult;
using UsbAPI::InvalidPipe;
namespace Error = UsbAPI::Error;

namespace {

// The request is two bytes long and its reply four: the code, a byte that is ignored, then the
// minor and the major version.
const Call WriteVersionRequest = Call::Write(10, {0x00, 0x02});
const Call ReadVersionReply = Call::Read(11, 4);

// A version request that got as far as the read, then the pair closed.
std::vector<Call> FullExchange() {
    return {OpenOut,          OpenIn,          WriteVersionRequest,
            ReadVersionReply, Call::Close(10), Call::Close(11)};
}

// Fits any reply after which the pair is closed once in the normal way; cases with further closes
// append them to calls.
Scenario Replying(ReadResult reply, QStringList lines) {
    Scenario s;
    s.reads = {std::move(reply)};
    s.lines = std::move(lines);
    s.calls = FullExchange();
    return s;
}

} // namespace

class TestFirmware : public QObject {
    Q_OBJECT

private slots:
    void firmwareVersion_data();
    void firmwareVersion();
    void staleHandleIsClosedBeforeTheNextOpen_data();
    void staleHandleIsClosedBeforeTheNextOpen();
};

// Each row is one click on the version button: what the library answers, the lines the memo must
// gain and the exact calls in order.
void TestFirmware::firmwareVersion_data() {
    QTest::addColumn<Scenario>("scenario");
    const QString failed = QStringLiteral("USB Operation Failed");

    QTest::newRow("version 1.0") << Replying(ReadResult::Reply({0x00, 0x02, 0, 1}),
                                             {"USB Demo Firmware Version 1.0"});
    // The last byte is the major version and comes first in the text: 15, 2 reads 2.15. Both are
    // plain decimal numbers without padding.
    QTest::newRow("no leading zeros")
        << Replying(ReadResult::Reply({0x00, 0x02, 15, 2}), {"USB Demo Firmware Version 2.15"});
    QTest::newRow("largest bytes") << Replying(ReadResult::Reply({0x00, 0x02, 255, 255}),
                                               {"USB Demo Firmware Version 255.255"});
    // The second reply byte is not checked, so all four values must give the same version, 1.3.
    for (int byte1 : {0, 2, 0x30, 255}) {
        QTest::addRow("byte 1 = %d has no influence", byte1)
            << Replying(ReadResult::Reply({0x00, std::uint8_t(byte1), 3, 1}),
                        {"USB Demo Firmware Version 1.3"});
    }

    // Replies of the wrong length: no line from the exchange itself.
    QTest::newRow("3-byte reply") << Replying(ReadResult::Reply({0x00, 0x02, 0}), {failed});
    // The read succeeds with nothing in it. It is refused for its length, and as no transfer
    // failed there is no "Error Code" line.
    QTest::newRow("empty reply") << Replying(ReadResult::Reply({}), {failed});
    // Four good bytes arrive but the library reports five. The count has to equal the four asked
    // for, so a larger one is refused too.
    QTest::newRow("count above the bytes wanted")
        << Replying(ReadResult::Counted({0x00, 0x02, 0, 1}, 5), {failed});

    // Four bytes as wanted, so the exchange passes; the code is compared afterwards and has a
    // message of its own.
    QTest::newRow("another code") << Replying(ReadResult::Reply({0x04, 0x02, 0, 1}),
                                              {"upper cerita is error!"});
    QTest::newRow("code of a LED reply")
        << Replying(ReadResult::Reply({0x06, 0x02, 0, 1}), {"upper cerita is error!"});

    // Failed reads: the code, unless the handle is gone.
    QTest::newRow("read times out")
        << Replying(ReadResult::Fails(Error::SemTimeout), {"Error Code 121", failed});
    QTest::newRow("read stalls") << Replying(ReadResult::Fails(Error::GenFailure),
                                             {"Error Code 31", failed});
    QTest::newRow("board pulled before the read")
        << Replying(ReadResult::Fails(Error::DeviceNotConnected), {"Error Code 1167", failed});
    QTest::newRow("reply longer than asked for") << Replying(
        ReadResult::Fails(Error::MoreData, {0x00, 0x02, 0, 1}), {"Error Code 234", failed});
    // The buffer holds a complete, valid reply, but the read reported failure, and that decides:
    // no version is shown.
    QTest::newRow("failed read that filled the buffer") << Replying(
        ReadResult::Fails(Error::SemTimeout, {0x00, 0x02, 0, 1}), {"Error Code 121", failed});
    {
        Scenario s = Replying(ReadResult::Fails(Error::InvalidHandle), {failed});
        // Closed silently by the error reaction, then once more with -1 by the pair's close.
        s.calls.insert(s.calls.end(), {Call::Close(InvalidPipe), Call::Close(InvalidPipe)});
        QTest::newRow("read on a handle gone") << s;
    }

    // Failed writes: no read follows.
    {
        // Shared by the two rows below; the second replaces writes, lines and calls and keeps the
        // rest.
        Scenario s;
        s.writes = {WriteResult::Fails(Error::GenFailure)};
        s.lines = {"Error Code 31", failed};
        s.calls = {OpenOut, OpenIn, WriteVersionRequest, Call::Close(10), Call::Close(11)};
        QTest::newRow("write fails with 31") << s;

        s.writes = {WriteResult::Fails(Error::InvalidHandle)};
        s.lines = {failed};
        // The error reaction closes 10 and 11 and sets both fields to -1; the pair's own close
        // then repeats both calls with -1. Error 6 itself is not logged, so only the general line
        // appears.
        s.calls = {OpenOut,         OpenIn,          WriteVersionRequest, Call::Close(10),
                   Call::Close(11), Call::Close(-1), Call::Close(-1)};
        QTest::newRow("write fails with 6") << s;
    }
    {
        // The library reports one of the two request bytes as written. The read still follows and
        // the version is shown, whereas the LED command does compare its count.
        Scenario s =
            Replying(ReadResult::Reply({0x00, 0x02, 5, 1}), {"USB Demo Firmware Version 1.5"});
        s.writes = {WriteResult::Ok(1)};
        QTest::newRow("short write is not noticed") << s;
    }

    // Open failures: one line, both opens attempted, nothing closed.
    {
        // One line covers all three rows, whichever open failed; the data test names the pipe
        // instead.
        Scenario s;
        s.lines = {"Failed to open data pipes."};
        s.calls = {OpenOut, OpenIn};

        s.opens = {InvalidPipe, InvalidPipe};
        QTest::newRow("both opens fail") << s;

        s.opens = {InvalidPipe, 11};
        // The pipe that opened stays open in its field. This is the state the stale handle test
        // starts from.
        s.inAfter = 11;
        QTest::newRow("OUT open fails") << s;

        s.opens = {10, InvalidPipe};
        s.outAfter = 10;
        // Undoes the 11 set for the row before, since the scenario is reused.
        s.inAfter = InvalidPipe;
        QTest::newRow("IN open fails") << s;
    }
}

void TestFirmware::firmwareVersion() {
    QFETCH(Scenario, scenario);
    WindowRig rig;
    QVERIFY(rig.Show());
    RunScenario(rig, "btnReadUSBFirmwareVersion", scenario);
}

// firstOpens makes a first version request fail halfway and leave one handle behind; button is
// then clicked, and second says what that click must do.
void TestFirmware::staleHandleIsClosedBeforeTheNextOpen_data() {
    QTest::addColumn<std::vector<UsbAPI::TPipeHandle>>("firstOpens");
    QTest::addColumn<QString>("button");
    QTest::addColumn<Scenario>("second");

    // Handles are given out in the order OUT, IN, so here OUT gets 10 and IN fails; in the next
    // list it is the other way round.
    const std::vector<UsbAPI::TPipeHandle> outLeft{10, InvalidPipe};
    const std::vector<UsbAPI::TPipeHandle> inLeft{InvalidPipe, 11};
    const QString version = QStringLiteral("btnReadUSBFirmwareVersion");
    const QString data = QStringLiteral("btnWriteReadData");
    const QString led = QStringLiteral("chkSwitchLed3");

    Scenario s;
    // New numbers, so that a transfer on a stale 10 or 11 cannot pass for one on the new pair.
    s.opens = {20, 21};
    s.reads = {ReadResult::Reply({0x00, 0x02, 0, 1})};
    s.lines = {"USB Demo Firmware Version 1.0"};
    s.calls = {Call::Close(10),   OpenOut,         OpenIn,         Call::Write(20, {0x00, 0x02}),
               Call::Read(21, 4), Call::Close(20), Call::Close(21)};
    QTest::newRow("OUT left, firmware version") << outLeft << version << s;

    // Each open first closes what its own field still holds, so the stale IN handle is closed
    // between the two opens and not before them.
    s.calls = {OpenOut,           Call::Close(11), OpenIn,         Call::Write(20, {0x00, 0x02}),
               Call::Read(21, 4), Call::Close(20), Call::Close(21)};
    QTest::newRow("IN left, firmware version") << inLeft << version << s;

    Scenario fails;
    fails.opens = {InvalidPipe, InvalidPipe};
    fails.lines = {"Failed to open data pipes."};
    // The stale handle is closed even though no new one can be had.
    fails.calls = {Call::Close(10), OpenOut, OpenIn};
    QTest::newRow("OUT left, next opens fail") << outLeft << version << fails;

    Scenario d;
    d.opens = {20, 21};
    d.reads = {ReadResult::Reply({0x04, 1, 42})};
    // Only three bytes are given; zeros fill the reply up to the 50 asked for. With a count of 1,
    // just the 42 is shown.
    d.reads.front().bytes.resize(50);
    d.lines = {"Read 1 bytes from Pic ", "", "  42"};
    d.calls = {Call::Close(10),    OpenOut,         OpenIn,         Call::Write(20, TestPattern()),
               Call::Read(21, 50), Call::Close(20), Call::Close(21)};
    QTest::newRow("OUT left, data test") << outLeft << data << d;

    Scenario l;
    l.opens = {20};
    // Only OUT is opened, so only the stale OUT handle needs closing first.
    l.calls = {Call::Close(10), OpenOut, Call::Write(20, {0x06, 3, 1}), Call::Close(20)};
    QTest::newRow("OUT left, LED") << outLeft << led << l;

    // The LED leaves the IN field alone ...
    l.calls = {OpenOut, Call::Write(20, {0x06, 3, 1}), Call::Close(20)};
    l.inAfter = 11;
    QTest::newRow("IN left, LED") << inLeft << led << l;

    // ... unless the error reaction takes both pipes back.
    l.writes = {WriteResult::Fails(Error::InvalidHandle)};
    // The reaction closes the new OUT handle 20 and the IN handle 11 left from the first click.
    // The LED's own close then finds OUT reset and passes InvalidPipe.
    l.calls = {OpenOut, Call::Write(20, {0x06, 3, 1}), Call::Close(20), Call::Close(11),
               Call::Close(InvalidPipe)};
    l.inAfter = InvalidPipe;
    QTest::newRow("IN left, LED on a handle gone") << inLeft << led << l;
}

void TestFirmware::staleHandleIsClosedBeforeTheNextOpen() {
    // QFETCH looks a column up by this name and needs the very type it was added with.
    QFETCH(std::vector<UsbAPI::TPipeHandle>, firstOpens);
    QFETCH(QString, button);
    QFETCH(Scenario, second);

    WindowRig rig;
    QVERIFY(rig.Show());
    rig.usb.opens.assign(firstOpens.begin(), firstOpens.end());
    rig.Click("btnReadUSBFirmwareVersion");
    // Checks the starting point: exactly one handle was left open by the failed first click.
    QCOMPARE(rig.usb.liveHandles.size(), 1u);

    // Calls and memo are emptied so that only the second click is compared; the stale handle stays
    // in the form.
    rig.usb.calls.clear();
    rig.Memo()->clear();
    RunScenario(rig, qPrintable(button), second);
}

QTEST_MAIN(TestFirmware)
#include "tst_firmware.moc"
