// The pipe pair, the packet exchange with its error reaction, and the
// firmware version that rides on them.
#include "FormRig.h"

using FakeUsb::Call;
using FakeUsb::ReadResult;
using FakeUsb::WriteResult;
using UsbAPI::InvalidPipe;
namespace Error = UsbAPI::Error;

namespace {

// The request goes out on the OUT handle 10 and the reply is read on the IN handle 11. The read
// asks for exactly four bytes, which is the length the reply rows are measured against.
const Call WriteVersionRequest = Call::Write(10, {0x00, 0x02});
const Call ReadVersionReply = Call::Read(11, 4);
const std::string Failed = "USB Operation Failed";

// A version request that got as far as the read, then the pair closed.
std::vector<Call> FullExchange() {
    return {OpenOut,          OpenIn,          WriteVersionRequest,
            ReadVersionReply, Call::Close(10), Call::Close(11)};
}

// Leaves writes unscripted and the handles at their defaults, so a row states just the reply and
// the lines it must produce.
Scenario Replying(ReadResult reply, Lines lines) {
    return Exchanged(FullExchange(), std::move(reply), std::move(lines));
}

std::vector<Row<Scenario>> FirmwareRows() {
    // The last byte is shown before the dot and the one ahead of it after the dot: 15, 2 reads as
    // 2.15. Both are printed as plain decimals without padding.
    std::vector<Row<Scenario>> rows = {
        {"version 1.0",
         Replying(ReadResult::Reply({0x00, 0x02, 0, 1}), {"USB Demo Firmware Version 1.0"})},
        {"no leading zeros",
         Replying(ReadResult::Reply({0x00, 0x02, 15, 2}), {"USB Demo Firmware Version 2.15"})},
        {"largest bytes", Replying(ReadResult::Reply({0x00, 0x02, 255, 255}),
                                   {"USB Demo Firmware Version 255.255"})},
    };
    // Byte 1 of the reply is not compared with the request's 0x02. The number also goes into the
    // row's name, which must stay unique because gtest rejects duplicate parameter names.
    for (int byte1 : {0, 2, 0x30, 255}) {
        rows.push_back({"byte 1 = " + std::to_string(byte1) + " has no influence",
                        Replying(ReadResult::Reply({0x00, std::uint8_t(byte1), 3, 1}),
                                 {"USB Demo Firmware Version 1.3"})});
    }

    // Replies of the wrong length: no line from the exchange itself.
    rows.push_back({"3-byte reply", Replying(ReadResult::Reply({0x00, 0x02, 0}), {Failed})});
    rows.push_back({"empty reply", Replying(ReadResult::Reply({}), {Failed})});
    // The four bytes would make a good version 1.0, but the reported count is 5. The count has to
    // equal the length asked for; reaching it is not enough.
    rows.push_back({"count above the bytes wanted",
                    Replying(ReadResult::Counted({0x00, 0x02, 0, 1}, 5), {Failed})});

    // The length is right, so the exchange itself succeeds, and the mismatch shows up in the first
    // byte, which must be 0x00 here. That gives its own message and no "USB Operation Failed"
    // line.
    rows.push_back({"another code",
                    Replying(ReadResult::Reply({0x04, 0x02, 0, 1}), {"upper cerita is error!"})});
    rows.push_back({"code of a LED reply",
                    Replying(ReadResult::Reply({0x06, 0x02, 0, 1}), {"upper cerita is error!"})});

    // Failed reads: the code, unless the handle is gone.
    rows.push_back({"read times out",
                    Replying(ReadResult::Fails(Error::SemTimeout), {"Error Code 121", Failed})});
    // Error codes appear in decimal, and the line with the code comes before the general failure
    // line.
    rows.push_back(
        {"read stalls", Replying(ReadResult::Fails(Error::GenFailure), {"Error Code 31", Failed})});
    rows.push_back(
        {"board pulled before the read",
         Replying(ReadResult::Fails(Error::DeviceNotConnected), {"Error Code 1167", Failed})});
    rows.push_back({"reply longer than asked for",
                    Replying(ReadResult::Fails(Error::MoreData, {0x00, 0x02, 0, 1}),
                             {"Error Code 234", Failed})});
    // The buffer holds what would read as version 1.0, but a failed read must not be taken for a
    // reply, however many bytes arrived.
    rows.push_back({"failed read that filled the buffer",
                    Replying(ReadResult::Fails(Error::SemTimeout, {0x00, 0x02, 0, 1}),
                             {"Error Code 121", Failed})});
    {
        Scenario s = Replying(ReadResult::Fails(Error::InvalidHandle), {Failed});
        // Closed silently by the error reaction, then once more with -1 by the pair's close.
        s.calls.insert(s.calls.end(), {Call::Close(InvalidPipe), Call::Close(InvalidPipe)});
        rows.push_back({"read on a handle gone", s});
    }

    // Failed writes: no read follows.
    {
        Scenario s;
        // A failed write ends the exchange. The expected calls go straight from the write to
        // closing both handles, and no read is scripted.
        s.writes = {WriteResult::Fails(Error::GenFailure)};
        s.lines = {"Error Code 31", Failed};
        s.calls = {OpenOut, OpenIn, WriteVersionRequest, Call::Close(10), Call::Close(11)};
        rows.push_back({"write fails with 31", s});

        // Reuses the scenario above with the invalid handle error. The code line disappears, and
        // four closes follow: 10 and 11 from the error reaction, then -1 twice from the pair's
        // close on the fields it reset.
        s.writes = {WriteResult::Fails(Error::InvalidHandle)};
        s.lines = {Failed};
        s.calls = {OpenOut,         OpenIn,          WriteVersionRequest, Call::Close(10),
                   Call::Close(11), Call::Close(-1), Call::Close(-1)};
        rows.push_back({"write fails with 6", s});
    }
    {
        Scenario s =
            Replying(ReadResult::Reply({0x00, 0x02, 5, 1}), {"USB Demo Firmware Version 1.5"});
        // One of the two request bytes is counted as written, and the exchange still goes on to
        // the read and shows the version. The LED button differs: it compares its write count.
        s.writes = {WriteResult::Ok(1)};
        rows.push_back({"short write is not noticed", s});
    }

    // Open failures: one line, both opens attempted, nothing closed.
    {
        // Lines and calls are the same for the three rows below; just the opens and the fields
        // left behind change. OUT failing does not stop the attempt on IN.
        Scenario s;
        s.lines = {"Failed to open data pipes."};
        s.calls = {OpenOut, OpenIn};

        s.opens = {InvalidPipe, InvalidPipe};
        rows.push_back({"both opens fail", s});

        s.opens = {InvalidPipe, 11};
        // The side that did open is not closed but stays in its field until a later operation
        // takes it back. The StaleHandle rows pick up from this state.
        s.inAfter = 11;
        rows.push_back({"OUT open fails", s});

        s.opens = {10, InvalidPipe};
        s.outAfter = 10;
        // Undoes the 11 set for the previous row, since the scenario is shared. Here OUT is the
        // side left open.
        s.inAfter = InvalidPipe;
        rows.push_back({"IN open fails", s});
    }
    return rows;
}

class FirmwareVersion : public testing::TestWithParam<Row<Scenario>> {};

TEST_P(FirmwareVersion, LogsWhatTheExchangeBrought) {
    FormRig rig;
    RunScenario(rig, "btnReadUSBFirmwareVersion", GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Rows, FirmwareVersion, testing::ValuesIn(FirmwareRows()),
                         RowName<Scenario>);

// Describes two clicks in a row: the first gets one good handle and one failure, which leaves a
// handle behind, and the second must deal with it.
struct StaleHandleCase {
    std::vector<UsbAPI::TPipeHandle> firstOpens;
    std::string control;
    Scenario second;
};

// Leftover handles are 10 or 11 and new ones 20 and 21, so the call sequence shows at once whether
// an old or a new handle was closed or used.
std::vector<Row<StaleHandleCase>> StaleHandleRows() {
    const std::vector<UsbAPI::TPipeHandle> outLeft{10, InvalidPipe};
    const std::vector<UsbAPI::TPipeHandle> inLeft{InvalidPipe, 11};
    const std::string version = "btnReadUSBFirmwareVersion";
    const std::string data = "btnWriteReadData";
    const std::string led = "chkSwitchLed3";
    std::vector<Row<StaleHandleCase>> rows;

    Scenario s;
    s.opens = {20, 21};
    s.reads = {ReadResult::Reply({0x00, 0x02, 0, 1})};
    s.lines = {"USB Demo Firmware Version 1.0"};
    // The leftover OUT handle is closed before OUT is opened again, otherwise its value would be
    // overwritten and the handle lost.
    s.calls = {Call::Close(10),   OpenOut,         OpenIn,         Call::Write(20, {0x00, 0x02}),
               Call::Read(21, 4), Call::Close(20), Call::Close(21)};
    rows.push_back({"OUT left, firmware version", {outLeft, version, s}});

    // Here the close sits between the two opens: each field is cleared right before its own pipe
    // is opened, not both at the start.
    s.calls = {OpenOut,           Call::Close(11), OpenIn,         Call::Write(20, {0x00, 0x02}),
               Call::Read(21, 4), Call::Close(20), Call::Close(21)};
    rows.push_back({"IN left, firmware version", {inLeft, version, s}});

    // The old handle is closed even though the new opens fail. Both after-fields keep their
    // default -1, so nothing may remain live.
    Scenario fails;
    fails.opens = {InvalidPipe, InvalidPipe};
    fails.lines = {"Failed to open data pipes."};
    fails.calls = {Call::Close(10), OpenOut, OpenIn};
    rows.push_back({"OUT left, next opens fail", {outLeft, version, fails}});

    Scenario d;
    d.opens = {20, 21};
    d.reads = {ReadResult::Reply({0x04, 1, 42})};
    // Fills the three bytes up to the 50 the data test requires. The count byte is 1, so the added
    // zeros do not show and 42 is the one value dumped.
    d.reads.front().bytes.resize(50);
    d.lines = {"Read 1 bytes from Pic ", "", "  42"};
    d.calls = {Call::Close(10),    OpenOut,         OpenIn,         Call::Write(20, TestPattern()),
               Call::Read(21, 50), Call::Close(20), Call::Close(21)};
    rows.push_back({"OUT left, data test", {outLeft, data, d}});

    Scenario l;
    l.opens = {20};
    l.calls = {Call::Close(10), OpenOut, Call::Write(20, {0x06, 3, 1}), Call::Close(20)};
    rows.push_back({"OUT left, LED", {outLeft, led, l}});

    // The LED leaves the IN field alone ...
    l.calls = {OpenOut, Call::Write(20, {0x06, 3, 1}), Call::Close(20)};
    // The LED opens and closes OUT alone, so the 11 left in the IN field must still be live
    // afterwards.
    l.inAfter = 11;
    rows.push_back({"IN left, LED", {inLeft, led, l}});

    // ... unless the error reaction takes both pipes back.
    l.writes = {WriteResult::Fails(Error::InvalidHandle)};
    // The reaction closes the new 20 and also the old 11, although the LED never used it. The
    // LED's own close then comes with -1.
    l.calls = {OpenOut, Call::Write(20, {0x06, 3, 1}), Call::Close(20), Call::Close(11),
               Call::Close(InvalidPipe)};
    l.inAfter = InvalidPipe;
    rows.push_back({"IN left, LED on a handle gone", {inLeft, led, l}});
    return rows;
}

class StaleHandle : public testing::TestWithParam<Row<StaleHandleCase>> {};

TEST_P(StaleHandle, IsClosedBeforeTheNextOpen) {
    const StaleHandleCase& c = GetParam().value;
    FormRig rig;
    // The half-open state is always produced with the firmware version button, whichever control
    // the second click uses.
    rig.usb.opens.assign(c.firstOpens.begin(), c.firstOpens.end());
    rig.Click("btnReadUSBFirmwareVersion");
    EXPECT_EQ(rig.usb.liveHandles.size(), 1U);

    // The first click has recorded its calls and logged its open failure. Both are cleared so that
    // RunScenario compares the second click alone; it scripts the new opens itself.
    rig.usb.calls.clear();
    rig.form.Memo1.SetText("");
    RunScenario(rig, c.control.c_str(), c.second);
}

INSTANTIATE_TEST_SUITE_P(Rows, StaleHandle, testing::ValuesIn(StaleHandleRows()),
                         RowName<StaleHandleCase>);

} // namespace
