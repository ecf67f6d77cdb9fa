// The memo's line rule, and the two survey buttons that ask the library
// without opening the data pipes.
#include "FormRig.h"

#include <algorithm>

using FakeUsb::Call;

namespace {

// The expected text is given whole and not as lines, because the presence or absence of the final
// break is what these rows test.
struct MemoLinesCase {
    bool versionFirst;
    // Put at the end of the memo as a user types it there.
    std::string typed;
    int summaries;
    std::string memoText;
};

class MemoLines : public testing::TestWithParam<Row<MemoLinesCase>> {};

// "No device found" is the line logged by each summary with no board.
const Row<MemoLinesCase> MemoLinesRows[] = {
    {"empty memo", {false, "", 1, "No device found\n"}},
    {"after a logged line", {false, "", 3, "No device found\nNo device found\nNo device found\n"}},
    {"after typing", {false, "typed", 1, "typed\nNo device found"}},
    // Once the text lacks a final break, appended lines keep it that way.
    {"after typing, twice", {false, "typed", 2, "typed\nNo device found\nNo device found"}},
    {"after typing a line break", {false, "typed\n", 1, "typed\nNo device found\n"}},
    {"after an empty typed line", {false, "\n\n", 1, "\n\nNo device found\n"}},
    {"after the driver version", {true, "", 1, "USB Driver Version 4.3.2.1\nNo device found"}},
};

// A line logged at the start of a line gets a break after it. Otherwise the break goes in front
// and none follows, so "typed" becomes "typed\nNo device found" and the memo stays without a final
// break.
TEST_P(MemoLines, SummaryFollowsTheMemosLineRule) {
    const MemoLinesCase& c = GetParam().value;
    FormRig rig;
    rig.usb.driverVersion = 0x01020304;
    if (c.versionFirst) {
        rig.Click("btnGetUSBDriverVersion");
    }
    // Appends instead of setting the text, so that a version line shown before remains. An empty
    // string leaves the memo as it is.
    rig.form.Memo1.Append(c.typed);
    for (int i = 0; i < c.summaries; ++i) {
        rig.Click("btnGetSummary");
    }
    EXPECT_EQ(rig.MemoText(), c.memoText);
}

INSTANTIATE_TEST_SUITE_P(Rows, MemoLines, testing::ValuesIn(MemoLinesRows), RowName<MemoLinesCase>);

struct DriverVersionCase {
    std::uint32_t version;
    std::string line;
};

class DriverVersion : public testing::TestWithParam<Row<DriverVersionCase>> {};

// The lowest byte comes first: 0x00000A01 has the bytes 01, 0A, 00, 00 from the bottom and reads
// as 1.10.0.0. The top bit checks that the last byte is treated as unsigned.
const Row<DriverVersionCase> DriverVersionRows[] = {
    {"bytes 1,2,3,4 from the top", {0x01020304u, "USB Driver Version 4.3.2.1"}},
    {"zero", {0u, "USB Driver Version 0.0.0.0"}},
    {"all bits", {0xFFFFFFFFu, "USB Driver Version 255.255.255.255"}},
    {"low bytes only", {0x00000A01u, "USB Driver Version 1.10.0.0"}},
    {"top bit", {0x80000000u, "USB Driver Version 0.0.0.128"}},
};

TEST_P(DriverVersion, ReplacesTheMemoWithOneLine) {
    const DriverVersionCase& c = GetParam().value;
    FormRig rig;
    rig.usb.driverVersion = c.version;
    // Whatever the memo held before is replaced by the one line.
    rig.Click("btnGetSummary");
    rig.form.Memo1.Append("typed");
    // Drops the calls of the summary above, which served to fill the memo, so that asking for the
    // version must be the one call left.
    rig.usb.calls.clear();

    rig.Click("btnGetUSBDriverVersion");
    // Compared without a final break: the version replaces the text and is not logged as a line.
    EXPECT_EQ(rig.MemoText(), c.line);
    EXPECT_CALLS(rig.usb.calls, {Call::DriverVersion()});
}

INSTANTIATE_TEST_SUITE_P(Rows, DriverVersion, testing::ValuesIn(DriverVersionRows),
                         RowName<DriverVersionCase>);

// The reported count and the instances that answer are set independently, so rows can make the two
// disagree.
struct SummaryCase {
    std::uint32_t count;
    std::vector<std::uint32_t> answering;
    int lastProbed; // -1: no probe at all
    Lines lines;
};

class Summary : public testing::TestWithParam<Row<SummaryCase>> {};

const std::string One = "1 device(s) with vid_04d8&pid_000c currently attached";
const std::string Two = "2 device(s) with vid_04d8&pid_000c currently attached";

// Probing starts at index 0 and stops once as many instances have answered as were counted, or
// after index 126. With count 2 and answers at 0 and 5 it ends at 5; with 17 alone it runs to the
// end. Count 0 probes nothing.
const Row<SummaryCase> SummaryRows[] = {
    {"count 0", {0u, {0}, -1, {"No device found"}}},
    {"count 1, at 0", {1u, {0}, 0, {One, "Instance Index 0"}}},
    {"count 1, two answer", {1u, {0, 1}, 0, {One, "Instance Index 0"}}},
    {"count 2, at 0 and 5", {2u, {0, 5}, 5, {Two, "Instance Index 0", "Instance Index 5"}}},
    {"count 1, none answers", {1u, {}, 126, {One}}},
    {"count 1, at the last index", {1u, {126}, 126, {One, "Instance Index 126"}}},
    {"count 2, one answers", {2u, {17}, 126, {Two, "Instance Index 17"}}},
    {"count above 127",
     {4294967295u,
      {3},
      126,
      {"4294967295 device(s) with vid_04d8&pid_000c currently attached", "Instance Index 3"}}},
};

TEST_P(Summary, CountsAndProbesEveryInstance) {
    const SummaryCase& c = GetParam().value;
    // Used twice, to script the library and to build the expected calls, so both follow the same
    // list of instances.
    const auto answers = [&](std::uint32_t i) {
        return std::find(c.answering.begin(), c.answering.end(), i) != c.answering.end();
    };
    FormRig rig;
    rig.usb.deviceCount = c.count;
    // Each answering instance gets a handle of its own, 100 + its index.
    rig.usb.openFallback = [&](std::uint32_t instance, const char*, std::uint32_t) {
        return answers(instance) ? UsbAPI::TPipeHandle(100 + instance) : UsbAPI::InvalidPipe;
    };

    rig.Click("btnGetSummary");
    EXPECT_EQ(rig.MemoText(), LoggedText(c.lines));

    // The count is asked first, then a probe that opens is closed before the next index is tried.
    // For answers at 0 and 5 that gives: count, open 0, close 100, open 1 to 5, close 105. A
    // lastProbed of -1 skips the loop and leaves the count alone.
    std::vector<Call> expected{Call::DeviceCount()};
    for (int i = 0; i <= c.lastProbed; ++i) {
        const auto instance = static_cast<std::uint32_t>(i);
        expected.push_back(Call::Open(instance, nullptr, UsbAPI::DirIn));
        if (answers(instance)) {
            expected.push_back(Call::Close(UsbAPI::TPipeHandle(100 + instance)));
        }
    }
    EXPECT_CALLS(rig.usb.calls, expected);
    // Probe handles are never kept open.
    EXPECT_TRUE(rig.usb.liveHandles.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, Summary, testing::ValuesIn(SummaryRows), RowName<SummaryCase>);

} // namespace
