// The 48-byte write-and-read test and the LED switch.
#include "FormRig.h"

using FakeUsb::Call;
using FakeUsb::ReadResult;
using FakeUsb::WriteResult;
using UsbAPI::InvalidPipe;
namespace Error = UsbAPI::Error;

namespace {

// This line ends the memo in rows where the read or write fails or the reply has the wrong length.
// A reported error code is logged before it, except for an invalid handle, which brings no code
// line.
const std::string Failed = "USB Operation Failed";

// A 50-byte reply: code, count byte, then the 48 data bytes.
ReadResult DataReply(std::uint8_t count, const std::vector<std::uint8_t>& data,
                     std::uint8_t code = 0x04) {
    // The resize pads with zeros or cuts, so the reply is 50 bytes long whatever data is passed.
    // With nine values, 2 + 9 = 11 bytes are filled and 39 zeros follow, which keeps the length
    // check from interfering with rows that test the count byte.
    std::vector<std::uint8_t> bytes{code, count};
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.resize(50);
    return ReadResult::Reply(bytes);
}

// Drops the first two bytes of the pattern, because DataReply puts its own code and count there.
// The pattern is held in a local so that both iterators come from the same container.
std::vector<std::uint8_t> Echo() {
    const auto p = TestPattern();
    return {p.begin() + 2, p.end()};
}

// Rows of the echoed pattern 0 .. 47, as the dump shows them.
const Lines EchoRows = {
    "  00  01  02  03  04  05  06  07  08  09", "  10  11  12  13  14  15  16  17  18  19",
    "  20  21  22  23  24  25  26  27  28  29", "  30  31  32  33  34  35  36  37  38  39",
    "  40  41  42  43  44  45  46  47"};

// Takes the head by value, so a braced list can be passed and extended in place while the shared
// EchoRows stay unchanged.
Lines Plus(Lines head, const Lines& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The full sequence with the default handles: the first open gets 10 for OUT, the second 11 for
// IN. The read asks for exactly 50 bytes, and OUT is closed before IN.
std::vector<Call> DataExchange() {
    return {OpenOut,         OpenIn,         Call::Write(10, TestPattern()), Call::Read(11, 50),
            Call::Close(10), Call::Close(11)};
}

Scenario DataReplying(ReadResult reply, Lines lines) {
    return Exchanged(DataExchange(), std::move(reply), std::move(lines));
}

// The dump puts ten values in a row. A count of 10 therefore fills one row exactly, 11 starts a
// second row holding a single value, and 48 gives four full rows and one of eight, which with the
// "Read" line and the empty line makes seven.
std::vector<Row<Scenario>> DataRows() {
    std::vector<Row<Scenario>> rows = {
        {"worked example: seven lines",
         DataReplying(DataReply(48, Echo()), Plus({"Read 48 bytes from Pic ", ""}, EchoRows))},
        {"n = 10",
         DataReplying(DataReply(10, Echo()), {"Read 10 bytes from Pic ", "", EchoRows[0]})},
        {"n = 11",
         DataReplying(DataReply(11, Echo()), {"Read 11 bytes from Pic ", "", EchoRows[0], "  10"})},
        {"n = 1", DataReplying(DataReply(1, Echo()), {"Read 1 bytes from Pic ", "", "  00"})},
        {"two digits at least",
         DataReplying(DataReply(9, {7, 200, 9, 10, 99, 100, 255, 0, 1}),
                      {"Read 9 bytes from Pic ", "", "  07  200  09  10  99  100  255  00  01"})},
        // The count byte is shown as the board sent it; the rows never go past
        // the 48 values that arrived.
        {"n = 0", DataReplying(DataReply(0, Echo()), {"Read 0 bytes from Pic ", ""})},
        {"n = 49",
         DataReplying(DataReply(49, Echo()), Plus({"Read 49 bytes from Pic ", ""}, EchoRows))},
        {"n = 255",
         DataReplying(DataReply(255, Echo()), Plus({"Read 255 bytes from Pic ", ""}, EchoRows))},
        {"another code", DataReplying(DataReply(48, Echo(), 0x00), {"upper cerita is error!"})},
    };
    {
        // Code and count byte are still right here and just the last data byte is gone, so the
        // length alone must cause the failure. The read itself succeeded, hence no "Error Code"
        // line.
        ReadResult shorter = DataReply(48, Echo());
        shorter.bytes.resize(49);
        rows.push_back({"49-byte reply", DataReplying(shorter, {Failed})});
    }
    rows.push_back({"2-byte reply", DataReplying(ReadResult::Reply({0x04, 48}), {Failed})});
    rows.push_back({"read times out", DataReplying(ReadResult::Fails(Error::SemTimeout),
                                                   {"Error Code 121", Failed})});
    // The buffer holds a complete, well-formed reply, yet the read reports an error. The error
    // must win: no values are dumped.
    rows.push_back({"reply longer than asked for",
                    DataReplying(ReadResult::Fails(Error::MoreData, DataReply(48, Echo()).bytes),
                                 {"Error Code 234", Failed})});
    {
        // DataExchange already ends with closing 10 and 11. On an invalid handle those two closes
        // come from the error reaction, which also resets the fields, so the pair's own close
        // follows with -1 twice.
        Scenario s = DataReplying(ReadResult::Fails(Error::InvalidHandle), {Failed});
        s.calls.insert(s.calls.end(), {Call::Close(InvalidPipe), Call::Close(InvalidPipe)});
        rows.push_back({"read on a handle gone", s});
    }
    {
        // No read is scripted and none is listed in the calls: a failed write ends the exchange,
        // but both handles must still be closed.
        Scenario s;
        s.writes = {WriteResult::Fails(Error::GenFailure)};
        s.lines = {"Error Code 31", Failed};
        s.calls = {OpenOut, OpenIn, Call::Write(10, TestPattern()), Call::Close(10),
                   Call::Close(11)};
        rows.push_back({"write stalls", s});
    }

    // One scenario is changed step by step for the three open failures, and push_back copies it
    // each time. Values set for one row carry over to the next unless they are reset.
    Scenario open;
    open.calls = {OpenOut, OpenIn};
    open.opens = {10, InvalidPipe};
    open.lines = {"Failed to open in data pipe"};
    // With one side open, nothing is closed: handle 10 stays in the window's OUT field, and
    // RunScenario expects to find it among the live handles.
    open.outAfter = 10;
    rows.push_back({"only IN fails to open", open});

    open.opens = {InvalidPipe, 11};
    open.lines = {"Failed to open out data pipe"};
    // Takes back the 10 of the previous row. Without this the check would expect both 10 and 11 to
    // be live.
    open.outAfter = InvalidPipe;
    open.inAfter = 11;
    rows.push_back({"only OUT fails to open", open});

    open.opens = {InvalidPipe, InvalidPipe};
    // This button reports each side by itself, OUT first, where the firmware version logs a single
    // line for the pair.
    open.lines = {"Failed to open out data pipe", "Failed to open in data pipe"};
    open.inAfter = InvalidPipe;
    rows.push_back({"both fail to open", open});
    return rows;
}

class WriteReadData : public testing::TestWithParam<Row<Scenario>> {};

TEST_P(WriteReadData, DumpsWhatCameBack) {
    FormRig rig;
    RunScenario(rig, "btnWriteReadData", GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Rows, WriteReadData, testing::ValuesIn(DataRows()), RowName<Scenario>);

TEST(WriteReadDataAfterTheDriverVersion, ShowsNoGapBeforeTheValues) {
    // Right after the memo's text was replaced, the empty line after "Read"
    // only ends that line: no gap shows before the values.
    FormRig rig;
    // The lowest byte is shown first, so this word reads as 1.0.0.0.
    rig.usb.driverVersion = 0x00000001;
    rig.usb.opens = {10, 11};
    rig.usb.reads = {DataReply(10, Echo())};
    rig.Click("btnGetUSBDriverVersion");
    rig.Click("btnWriteReadData");
    // In the "n = 10" row two line breaks follow "Pic ", here just one. The version text has no
    // final break, so the first break goes between it and "Read", and the empty line supplies the
    // one that ends the "Read" line.
    EXPECT_EQ(rig.MemoText(),
              "USB Driver Version 1.0.0.0\nRead 10 bytes from Pic \n" + EchoRows[0] + "\n");
}

// The last byte carries the box's state. A new window starts unchecked, so the first click checks
// the box and sends 1.
const Call LedOnWrite = Call::Write(10, {0x06, 3, 1});
// Logged when the write succeeds with a count other than 3. A write that fails logs its error code
// instead, even if it counted 3 bytes.
const std::string LedFailure = "Failure on sending command LED ON/OFF";

// The LED needs the OUT pipe alone, so a single handle replaces the default pair. The after-fields
// keep their -1, which makes RunScenario insist that 10 was closed.
Scenario Led(std::vector<WriteResult> writes, Lines lines, std::vector<Call> calls) {
    Scenario s;
    s.opens = {10};
    s.writes = std::move(writes);
    s.lines = std::move(lines);
    s.calls = std::move(calls);
    return s;
}

std::vector<Row<Scenario>> LedRows() {
    // When the open fails, the LED button logs nothing and closes nothing, unlike the other two
    // exchanges.
    Scenario absent;
    absent.opens = {InvalidPipe};
    absent.calls = {OpenOut};
    const Call w = LedOnWrite;
    return {
        {"board absent", absent},
        {"success logs nothing", Led({WriteResult::Ok()}, {}, {OpenOut, w, Call::Close(10)})},
        {"2 bytes written", Led({WriteResult::Ok(2)}, {LedFailure}, {OpenOut, w, Call::Close(10)})},
        {"4 bytes written", Led({WriteResult::Ok(4)}, {LedFailure}, {OpenOut, w, Call::Close(10)})},
        {"0 bytes written", Led({WriteResult::Ok(0)}, {LedFailure}, {OpenOut, w, Call::Close(10)})},
        {"write fails with 31", Led({WriteResult::Fails(Error::GenFailure)}, {"Error Code 31"},
                                    {OpenOut, w, Call::Close(10)})},
        {"write fails with 121, 3 counted", Led({WriteResult::Fails(Error::SemTimeout, 3)},
                                                {"Error Code 121"}, {OpenOut, w, Call::Close(10)})},
        // The error reaction closes both (IN was never open), then the LED's
        // own close comes with -1.
        {"write fails with 6",
         Led({WriteResult::Fails(Error::InvalidHandle)}, {},
             {OpenOut, w, Call::Close(10), Call::Close(InvalidPipe), Call::Close(InvalidPipe)})},
    };
}

class SwitchLed : public testing::TestWithParam<Row<Scenario>> {};

TEST_P(SwitchLed, SendsTheBoxsState) {
    FormRig rig;
    RunScenario(rig, "chkSwitchLed3", GetParam().value);
    // Never set back, whatever happened.
    EXPECT_TRUE(rig.form.chkSwitchLed3.Checked());
}

INSTANTIATE_TEST_SUITE_P(Rows, SwitchLed, testing::ValuesIn(LedRows()), RowName<Scenario>);

TEST(SwitchLedTwice, SendsOnThenOff) {
    FormRig rig;
    // Two different handles show that the second click opens the pipe anew instead of writing to
    // the handle closed after the first.
    rig.usb.opens = {10, 12};

    rig.Click("chkSwitchLed3");
    EXPECT_TRUE(rig.form.chkSwitchLed3.Checked());
    rig.Click("chkSwitchLed3");
    EXPECT_FALSE(rig.form.chkSwitchLed3.Checked());

    EXPECT_CALLS(rig.usb.calls, {OpenOut, Call::Write(10, {0x06, 3, 1}), Call::Close(10), OpenOut,
                                 Call::Write(12, {0x06, 3, 0}), Call::Close(12)});
    EXPECT_EQ(rig.MemoText(), "");
    EXPECT_TRUE(rig.usb.liveHandles.empty());
}

} // namespace
