// What a recording makes of a capture: each request's answers in recorded
// order, none where the recorded board gave none, and nothing for a request
// it never saw; and the firmware answering from it.
#include "Replay.h"
#include "Firmware.h"
#include "PcapWriter.h"
#include "Usbmon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using vboard::Recording;
using Bytes = std::vector<std::uint8_t>;

namespace vboard {
void PrintTo(const Recording::Answer& a, std::ostream* os) {
    const char* kinds[] = {"reply", "stall-out", "stall-in", "left"};
    *os << kinds[static_cast<int>(a.kind)] << " " << testing::PrintToString(a.reply);
}
} // namespace vboard

namespace {

// The replies recorded for this request begin with these same two bytes, followed by the version.
const Bytes Version{0x00, 0x02};
const Bytes Led{0x06, 0x03, 0x01};

using Answer = Recording::Answer;
using Kind = Answer::Kind;

Answer Reply(const Bytes& reply) {
    return {Kind::Reply, reply};
}

// A capture of bulk transfers on endpoint 1 of one board: each item an OUT
// request (none when empty) completing with `outStatus`, then (unless `read`
// is false) a read completing with `reply` and `status`.
struct Step {
    Bytes request;
    // False leaves out the IN transfer altogether. A read that was made but failed is written with
    // a negative status instead; both count as an exchange with an empty answer.
    bool read = true;
    Bytes reply;
    std::int32_t status = 0;
    // A failure here means the board did not accept the request, so the recording ignores the step
    // even when a reply follows.
    std::int32_t outStatus = 0;
};

std::string Write(const std::vector<Step>& steps) {
    const std::string path =
        (std::filesystem::path(::testing::TempDir()) /
         (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".pcap"))
            .string();
    std::string why;
    auto writer = Capture::CreateWriter(path, &why);
    EXPECT_TRUE(writer) << why;
    std::uint64_t id = 1;
    const auto put = [&](Usbmon::Event e) {
        e.id = id;
        e.bus = 1;
        e.device = 4;
        writer->Write(e.time, Usbmon::Encode(e));
    };
    for (const Step& s : steps) {
        if (!s.request.empty()) {
            Usbmon::Event out;
            out.endpoint = 0x01;
            out.data = s.request;
            put(out);
            out.type = Usbmon::Completion;
            out.status = s.outStatus;
            out.data = {};
            put(out);
            ++id;
        }
        if (s.read) {
            Usbmon::Event in;
            in.endpoint = 0x81;
            put(in);
            in.type = Usbmon::Completion;
            in.status = s.status;
            in.data = s.reply;
            put(in);
            ++id;
        }
    }
    return path;
}

TEST(Replay, EachRequestGetsItsRecordedAnswersInOrder) {
    const Bytes v215{0x00, 0x02, 15, 2};
    const Bytes v216{0x00, 0x02, 16, 2};
    const std::string path = Write({
        {Version, true, v215, 0, 0},
        {Led, false, {}, 0, 0},
        {Version, true, v215, 0, 0},
        {Version, true, {}, -110, 0}, // timed out: no answer
        {Version, true, v216, 0, 0},
        {{0x42}, true, {0x42}, 0, -13}, // refused on OUT: the board never took it
    });
    std::string error;
    auto recording = Recording::Load(path, &error);
    ASSERT_TRUE(recording) << error;
    EXPECT_EQ(recording->requests(), 2u);
    EXPECT_EQ(recording->exchanges(), 5u);
    EXPECT_EQ(recording->answer(Version), Reply(v215));
    EXPECT_EQ(recording->answer(Led), Reply({}));
    EXPECT_EQ(recording->answer(Version), Reply(v215));
    EXPECT_EQ(recording->answer(Version), Reply({}));
    EXPECT_EQ(recording->answer(Version), Reply(v216));
    // Used up: the last answer again.
    EXPECT_EQ(recording->answer(Version), Reply(v216));
    EXPECT_EQ(recording->answer(Bytes{0x42}), std::nullopt);
    EXPECT_EQ(recording->answer(Bytes{0x04, 0x30}), std::nullopt);
    std::filesystem::remove(path);
}

// How the recorded board ended each exchange is how the replayed one ends
// it: a time-out or a cancelled read (as usbmon shows a read the host gave
// up on) is no answer, whatever comes later; a stall is a stall; a board
// that left leaves again.
TEST(Replay, EachExchangeEndsAsItDidInTheRecording) {
    const Bytes v215{0x00, 0x02, 15, 2};
    const Bytes late{0x00, 0x02, 0, 1};
    const struct {
        const char* name;
        std::vector<Step> exchange; // of Version
        Answer first;
        Answer then; // to the next Version, which got v215
    } cases[] = {
        {"answered", {{Version, true, v215, 0, 0}}, Reply(v215), Reply(v215)},
        {"timed out (-ETIMEDOUT)", {{Version, true, {}, -110, 0}}, Reply({}), Reply(v215)},
        {"cancelled (-ENOENT), the late reply read after it",
         {{Version, true, {}, -2, 0}, {{}, true, late, 0, 0}},
         Reply({}),
         Reply(v215)},
        {"IN stalled (-EPIPE)", {{Version, true, {}, -32, 0}}, {Kind::StallIn, {}}, Reply(v215)},
        {"OUT stalled (-EPIPE)", {{Version, false, {}, 0, -32}}, {Kind::StallOut, {}}, Reply(v215)},
        {"gone while reading (-ESHUTDOWN)",
         {{Version, true, {}, -108, 0}, {Version, true, {}, -19, -19}},
         {Kind::Left, {}},
         Reply(v215)},
        {"gone while writing (-ENODEV)",
         {{Version, false, {}, 0, -19}},
         {Kind::Left, {}},
         Reply(v215)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> steps = c.exchange;
        steps.push_back({Version, true, v215, 0, 0});
        const std::string path = Write(steps);
        std::string error;
        auto recording = Recording::Load(path, &error);
        ASSERT_TRUE(recording) << error;
        vboard::Firmware firmware;
        firmware.setRecording(std::make_shared<Recording>(*recording));
        EXPECT_EQ(recording->answer(Version), c.first);
        EXPECT_EQ(recording->answer(Version), c.then);
        // The firmware on it: the stall of OUT before the request reaches it.
        vboard::FaultSet faults;
        const bool stalledOut = firmware.stallsOut(Version);
        EXPECT_EQ(stalledOut, c.first.kind == Kind::StallOut);
        if (!stalledOut) {
            const vboard::FaultSet::Outcome out = firmware.exchange(Version, faults);
            EXPECT_EQ(out.vanish, c.first.kind == Kind::Left);
            EXPECT_EQ(out.stallIn, c.first.kind == Kind::StallIn);
            EXPECT_EQ(out.reply, c.first.reply);
        }
        std::filesystem::remove(path);
    }
}

// A stall of OUT is met as the request arrives, before the firmware sees it.
TEST(Replay, AStallOfOutIsTakenBeforeTheRequestIsAnswered) {
    const Bytes v215{0x00, 0x02, 15, 2};
    const std::string path =
        Write({{Version, false, {}, 0, -32}, {Version, true, v215, 0, 0}, {Led, false, {}, 0, 0}});
    std::string error;
    auto recording = Recording::Load(path, &error);
    ASSERT_TRUE(recording) << error;
    vboard::Firmware firmware;
    firmware.setRecording(std::make_shared<Recording>(*recording));
    EXPECT_FALSE(firmware.stallsOut(Led));
    EXPECT_TRUE(firmware.stallsOut(Version));
    EXPECT_FALSE(firmware.stallsOut(Version));
    vboard::FaultSet faults;
    EXPECT_EQ(firmware.exchange(Version, faults).reply, v215);
    std::filesystem::remove(path);
}

// A session repeated a thousand times holds what it holds once: its distinct
// requests and their replies, not one entry per exchange.
TEST(Replay, ARepeatedSessionIsStoredOnce) {
    const Bytes v215{0x00, 0x02, 15, 2};
    const Bytes data{0x04, 0x02, 7, 9};
    const auto session = [&](int rounds) {
        std::vector<Step> steps;
        for (int i = 0; i < rounds; ++i) {
            steps.push_back({Version, true, v215, 0, 0});
            steps.push_back({data, true, data, 0, 0});
            steps.push_back({Led, false, {}, 0, 0});
        }
        std::string error;
        const std::string path = Write(steps);
        auto recording = Recording::Load(path, &error);
        std::filesystem::remove(path);
        EXPECT_TRUE(recording) << error;
        return recording;
    };
    auto few = session(2);
    auto many = session(1000);
    ASSERT_TRUE(few && many);
    EXPECT_EQ(many->requests(), 3u);
    EXPECT_EQ(many->exchanges(), 3000u);
    EXPECT_EQ(many->stored(), few->stored());
    for (int i = 0; i < 1001; ++i) {
        ASSERT_EQ(many->answer(Version), Reply(v215));
        ASSERT_EQ(many->answer(data), Reply(data));
        ASSERT_EQ(many->answer(Led), Reply({}));
    }
}

TEST(Replay, TheFirmwareAnswersFromTheRecordingAndItselfForTheRest) {
    const std::string path =
        Write({{Version, true, {0x00, 0x02, 15, 2}, 0, 0}, {Led, false, {}, 0, 0}});
    std::string error;
    auto recording = Recording::Load(path, &error);
    ASSERT_TRUE(recording) << error;
    vboard::Firmware firmware;
    firmware.setRecording(std::make_shared<Recording>(*recording));
    EXPECT_FALSE(firmware.stallsOut(Version));
    EXPECT_EQ(firmware.receive(Version), (Bytes{0x00, 0x02, 15, 2}));
    EXPECT_TRUE(firmware.answeredFromRecording());
    // The LED's recorded answer is none, and the LED still follows it.
    EXPECT_EQ(firmware.receive(Led), Bytes{});
    EXPECT_TRUE(firmware.answeredFromRecording());
    EXPECT_TRUE(firmware.led3());
    const Bytes data{0x04, 0x02, 7, 9};
    EXPECT_EQ(firmware.receive(data), data);
    EXPECT_FALSE(firmware.answeredFromRecording());
    std::filesystem::remove(path);
}

// A device descriptor of 18 bytes naming `vendor`:`product`.
Bytes DeviceDescriptor(std::uint16_t vendor, std::uint16_t product) {
    Bytes d(18, 0x11);
    d[0] = 18;
    d[1] = 1;
    d[8] = static_cast<std::uint8_t>(vendor);
    d[9] = static_cast<std::uint8_t>(vendor >> 8);
    d[10] = static_cast<std::uint8_t>(product);
    d[11] = static_cast<std::uint8_t>(product >> 8);
    return d;
}

Bytes StringDescriptor(const std::string& text) {
    Bytes d{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (const char c : text) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

// The descriptors of the board, wherever the capture has them: not those of
// the root hub, nor of another device on the bus. The board is the device
// that names itself 04d8:000c, or the one whose endpoint 1 carried requests.
TEST(Replay, KeepsTheDescriptorsOfTheRecordedBoardOnly) {
    const std::string path =
        (std::filesystem::path(::testing::TempDir()) / "replay-descriptors.pcap").string();
    const Bytes board = DeviceDescriptor(0x04D8, 0x000C);
    {
        std::string why;
        auto writer = Capture::CreateWriter(path, &why);
        ASSERT_TRUE(writer) << why;
        std::uint64_t id = 0;
        const auto control = [&](std::uint8_t device, std::uint16_t value, std::uint16_t index,
                                 std::uint16_t length, const Bytes& reply, std::int32_t status) {
            Usbmon::Event e;
            e.id = ++id;
            e.transfer = Usbmon::TransferControl;
            e.endpoint = 0x80;
            e.device = device;
            e.hasSetup = true;
            const std::uint8_t setup[8] = {0x80,
                                           6,
                                           static_cast<std::uint8_t>(value),
                                           static_cast<std::uint8_t>(value >> 8),
                                           static_cast<std::uint8_t>(index),
                                           static_cast<std::uint8_t>(index >> 8),
                                           static_cast<std::uint8_t>(length),
                                           0};
            std::copy_n(setup, 8, e.setup);
            e.length = length;
            writer->Write(e.time, Usbmon::Encode(e));
            e.type = Usbmon::Completion;
            e.hasSetup = false;
            e.status = status;
            e.data = reply;
            writer->Write(e.time, Usbmon::Encode(e));
        };
        // The root hub first, as lsusb asks it; a keyboard plugged in, at
        // address 0 until it has its own.
        control(1, 0x0100, 0, 18, DeviceDescriptor(0x1D6B, 0x0001), 0);
        control(0, 0x0100, 0, 64, DeviceDescriptor(0x046D, 0xC31C), 0);
        control(1, 0x0302, 0x0409, 255, StringDescriptor("Hub"), 0);
        // The board: 18 bytes at address 0, then at its own; a stalled
        // qualifier; its product.
        control(0, 0x0100, 0, 64, board, 0);
        control(5, 0x0100, 0, 18, board, 0);
        control(5, 0x0600, 0, 10, {}, -32);
        control(5, 0x0302, 0x0409, 255, StringDescriptor("Old"), 0);
        // A keyboard.
        control(6, 0x0100, 0, 18, DeviceDescriptor(0x046D, 0xC31C), 0);
        control(6, 0x0302, 0x0409, 255, StringDescriptor("Keys"), 0);
        control(6, 0x0303, 0x0409, 255, StringDescriptor("K1"), 0);
        // A board whose enumeration went unrecorded, known by its requests.
        control(7, 0x0301, 0x0409, 255, StringDescriptor("Maker"), 0);
        Usbmon::Event request;
        request.id = ++id;
        request.endpoint = 0x01;
        request.device = 7;
        request.data = Version;
        writer->Write(request.time, Usbmon::Encode(request));
    }
    std::string error;
    auto recording = Recording::Load(path, &error);
    ASSERT_TRUE(recording) << error;
    EXPECT_EQ(recording->descriptor(0x0100, 0), board);
    EXPECT_EQ(recording->descriptor(0x0600, 0), std::nullopt);
    EXPECT_EQ(recording->descriptor(0x0302, 0x0409), StringDescriptor("Old"));
    EXPECT_EQ(recording->descriptor(0x0303, 0x0409), std::nullopt);
    EXPECT_EQ(recording->descriptor(0x0301, 0x0409), StringDescriptor("Maker"));
    std::filesystem::remove(path);
}

TEST(Replay, AFileThatIsNoCaptureIsNamedWithItsRecord) {
    const std::string path = Write({{Version, true, {0x00, 0x02, 15, 2}, 0, 0}});
    // Keeps the 24-byte file header, the 16-byte record header, the 64-byte usbmon header and one
    // of the two request bytes. The first record promises 64 + 2 = 66 bytes and only 65 remain.
    std::filesystem::resize_file(path, 24 + 16 + 64 + 1);
    std::string error;
    EXPECT_FALSE(Recording::Load(path, &error));
    EXPECT_EQ(error, path + ": record 1: truncated: the file ends in its data (65 of 66 bytes)");
    std::filesystem::remove(path);
}

} // namespace
