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

namespace {

// The replies recorded for this request begin with these same two bytes, followed by the version.
const Bytes Version{0x00, 0x02};
const Bytes Led{0x06, 0x03, 0x01};

// A capture of bulk transfers on endpoint 1 of one board: each item an OUT
// request, then (unless `read` is false) a read completing with `reply` and
// `status`.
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
    // Named after the running test, so tests do not share a file. A second call within one test
    // reuses the path, so the first file must be loaded before then.
    const std::string path =
        (std::filesystem::path(::testing::TempDir()) /
         (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".pcap"))
            .string();
    std::string why;
    auto writer = Capture::CreateWriter(path, &why);
    EXPECT_TRUE(writer) << why;
    // A submission and its completion carry the same id, which is what pairs them; it moves on
    // only after both are written.
    std::uint64_t id = 1;
    // The event is taken by value, so the stamping stays in the copy, while id is captured by
    // reference and is always the current one.
    const auto put = [&](Usbmon::Event e) {
        e.id = id;
        e.bus = 1;
        e.device = 4;
        writer->Write(e.time, Usbmon::Encode(e));
    };
    for (const Step& s : steps) {
        Usbmon::Event out;
        out.endpoint = 0x01;
        out.data = s.request;
        put(out);
        out.type = Usbmon::Completion;
        out.status = s.outStatus;
        // OUT data belongs to the submission, so the completion is written without it. For the
        // read below it is the other way round.
        out.data = {};
        put(out);
        ++id;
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
        {{0x42}, true, {0x42}, 0, -32}, // stalled on OUT: the board never took it
    });
    std::string error;
    auto recording = Recording::Load(path, &error);
    ASSERT_TRUE(recording) << error;
    // Only Version and Led count. The five exchanges are four of Version, the timed-out one
    // included, and one Led.
    EXPECT_EQ(recording->requests(), 2u);
    EXPECT_EQ(recording->exchanges(), 5u);
    EXPECT_EQ(recording->answer(Version), v215);
    // Each request keeps its own place: asking for Led here does not disturb the order of the
    // Version answers around it.
    EXPECT_EQ(recording->answer(Led), Bytes{});
    EXPECT_EQ(recording->answer(Version), v215);
    // Empty bytes mean the board was asked and stayed silent; nullopt, further down, means the
    // recording has nothing for that request.
    EXPECT_EQ(recording->answer(Version), Bytes{});
    EXPECT_EQ(recording->answer(Version), v216);
    // Used up: the last answer again.
    EXPECT_EQ(recording->answer(Version), v216);
    EXPECT_EQ(recording->answer(Bytes{0x42}), std::nullopt);
    EXPECT_EQ(recording->answer(Bytes{0x04, 0x30}), std::nullopt);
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
        // Removed straight after loading, so the answers checked later must come from memory.
        std::filesystem::remove(path);
        // The ASSERT macros need a function returning void, so the check that stops the test on a
        // failed load is made on both results after the calls.
        EXPECT_TRUE(recording) << error;
        return recording;
    };
    auto few = session(2);
    auto many = session(1000);
    ASSERT_TRUE(few && many);
    EXPECT_EQ(many->requests(), 3u);
    EXPECT_EQ(many->exchanges(), 3000u);
    // Compared with the short session rather than a fixed number, so the test does not depend on
    // what stored() counts as a unit.
    EXPECT_EQ(many->stored(), few->stored());
    // One round more than was recorded, so the last pass also covers repeating the final answer.
    // ASSERT stops at the first mismatch.
    for (int i = 0; i < 1001; ++i) {
        ASSERT_EQ(many->answer(Version), v215);
        ASSERT_EQ(many->answer(data), data);
        ASSERT_EQ(many->answer(Led), Bytes{});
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
    EXPECT_EQ(firmware.receive(Version), (Bytes{0x00, 0x02, 15, 2}));
    // The flag describes the latest request: it stays true for the silent LED answer and turns
    // false once the firmware echoes unrecorded data itself.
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

TEST(Replay, KeepsTheDescriptorsOfARecordedEnumeration) {
    const std::string path =
        (std::filesystem::path(::testing::TempDir()) / "replay-descriptors.pcap").string();
    {
        // The inner block ends the writer's life before the file is loaded.
        std::string why;
        auto writer = Capture::CreateWriter(path, &why);
        ASSERT_TRUE(writer) << why;
        // GET_DESCRIPTOR(device) with 8 bytes, then with 18; a stalled one.
        const auto control = [&](std::uint64_t id, std::uint16_t value, std::uint16_t length,
                                 const Bytes& reply, std::int32_t status) {
            Usbmon::Event e;
            e.id = id;
            e.transfer = Usbmon::TransferControl;
            e.endpoint = 0x80;
            e.hasSetup = true;
            // A standard setup packet with its 16-bit fields low byte first: value 0x0100 becomes
            // 0x00, 0x01, descriptor index then type. The high byte of the length is fixed at 0,
            // so this helper can ask for at most 255 bytes.
            const std::uint8_t setup[8] = {
                0x80, 6, static_cast<std::uint8_t>(value),  static_cast<std::uint8_t>(value >> 8),
                0,    0, static_cast<std::uint8_t>(length), 0};
            std::copy_n(setup, 8, e.setup);
            e.length = length;
            writer->Write(e.time, Usbmon::Encode(e));
            e.type = Usbmon::Completion;
            e.hasSetup = false;
            e.status = status;
            e.data = reply;
            writer->Write(e.time, Usbmon::Encode(e));
        };
        Bytes device(18, 0x11);
        control(1, 0x0100, 8, Bytes(device.begin(), device.begin() + 8), 0);
        control(2, 0x0100, 18, device, 0);
        control(3, 0x0600, 10, {}, -32);
    }
    std::string error;
    auto recording = Recording::Load(path, &error);
    ASSERT_TRUE(recording) << error;
    // The same descriptor was read twice, first cut to 8 bytes; the full 18-byte reply is the one
    // kept.
    EXPECT_EQ(recording->descriptor(0x0100, 0), Bytes(18, 0x11));
    // A stalled request leaves no descriptor, the same result as one that was never asked for.
    EXPECT_EQ(recording->descriptor(0x0600, 0), std::nullopt);
    EXPECT_EQ(recording->descriptor(0x0302, 0x0409), std::nullopt);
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
