// The board's dissector (packaging/wireshark/usbboard.lua) on a capture of
// every command, a reply with the wrong code and one that nobody asked for,
// read by tshark as a user's Wireshark would show them.
#include "CaptureLibrary.h"
#include "FakeUsbLibrary.h"
#include "TestPattern.h"
#include "Tshark.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

namespace E = UsbAPI::Error;
using FakeUsb::ReadResult;
using Tshark::Dissector;
using Tshark::Row;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Records one session for the whole suite. The tests then only read the file, each with its own
// fields and filter, so the frame numbers below hold for all of them.
class Dissection : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // ctest runs each test in a process of its own, side by side.
        FFile = (std::filesystem::path(::testing::TempDir()) /
                 ("usbboard-session-" + std::to_string(getpid()) + ".pcap"))
                    .string();
        FakeUsb::FakeUsbLibrary fake;
        fake.opens = {1, 2};
        const Bytes pattern = TestPattern();
        // The five receives below use these up in order. The fourth reply carries 0x01 where the
        // request was 0x00, and the fifth answers no request.
        fake.reads = {
            ReadResult::Reply({0x00, 0x02, 15, 2}), // 2.15
            ReadResult::Reply(pattern),
            ReadResult::Fails(E::SemTimeout), // the unknown command has no answer
            ReadResult::Reply({0x01, 0x02, 15, 2}),
            ReadResult::Reply(pattern),
        };
        // Destroyed at the end of the set-up, before any test reads the file.
        auto usb = Capture::Wrap(fake, FFile, {});
        ASSERT_TRUE(usb);
        const auto out = usb->Open(0, UsbAPI::DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0);
        const auto in = usb->Open(0, UsbAPI::DeviceId, UsbAPI::InPipeName, UsbAPI::DirIn, 0);
        std::uint8_t reply[64];
        std::uint32_t n = 0;
        // Both lambdas share the byte count, which nothing here looks at: the tests judge the
        // session by its capture alone.
        const auto send = [&](const Bytes& b) {
            usb->Write(out, b.data(), static_cast<std::uint32_t>(b.size()), &n, 1000);
        };
        // Every transfer leaves two frames, so the eleven calls below make 22. The board's bytes
        // are in the first frame of a write and the second frame of a read, which is why requests
        // show up as frames 1, 5 or 9 and replies as 4, 8 or 20. Adding or moving a call shifts
        // all later numbers in the tests.
        const auto receive = [&](std::uint32_t wanted) { usb->Read(in, reply, wanted, &n, 1000); };
        send({0x00, 0x02}); // frames 1, 2; reply 3, 4 (submitted, completed)
        receive(4);
        send(pattern); // 5, 6; reply 7, 8
        receive(64);
        send({0x06, 0x03, 0x01}); // 9, 10
        send({0x06, 0x03, 0x00}); // 11, 12
        send({0x42, 0x02});       // 13, 14; no reply 15, 16
        receive(4);
        send({0x00, 0x02}); // 17, 18; reply with 0x01: 19, 20
        receive(4);
        receive(64); // nothing outstanding: 21, 22
    }

    // The default filter keeps just the frames the dissector claims; an empty one keeps them all.
    static std::vector<Row> Decoded(const std::vector<std::string>& fields,
                                    const std::string& filter = "usbboard") {
        return Tshark::Fields(FFile, fields, filter, Dissector::Tree);
    }

    static void TearDownTestSuite() { std::filesystem::remove(FFile); }

    // Static because the set-up runs once, before any fixture object exists. Inline allows the
    // definition inside the class.
    static inline std::string FFile;
};

// The LED commands and the unknown one have no reply, so their last frame column is empty. The
// read that timed out after 0x42 yields no row and must not be taken for its answer: the next
// reply, frame 20, pairs with frame 17. Frame 20 still names that request although its code is
// wrong, while frame 22 has nothing left to pair with.
TEST_F(Dissection, NamesEveryCommandAndPairsEachReplyWithItsRequest) {
    const std::vector<Row> expected{
        {"1", "0", "0x00", "Version request", "", "", "", "4", "Version request"},
        {"4", "1", "0x00", "Version reply", "2.15", "", "1", "", "Version reply 2.15"},
        {"5", "0", "0x04", "Data test request", "", "48", "", "8", "Data test request (48 bytes)"},
        {"8", "1", "0x04", "Data test reply", "", "48", "5", "", "Data test reply (48 bytes)"},
        {"9", "0", "0x06", "LED 3 on", "", "", "", "", "LED 3 on"},
        {"11", "0", "0x06", "LED 3 off", "", "", "", "", "LED 3 off"},
        {"13", "0", "0x42", "Unknown command 0x42", "", "", "", "", "Unknown command 0x42"},
        {"17", "0", "0x00", "Version request", "", "", "", "20", "Version request"},
        {"20", "1", "0x01", "Unknown command 0x01", "", "2", "17", "",
         "Unknown command 0x01 [wrong code]"},
        {"22", "1", "0x04", "Data test reply", "", "48", "", "",
         "Data test reply (48 bytes) [no request]"},
    };
    auto rows = Decoded({"frame.number", "usbboard.reply", "usbboard.command", "usbboard.name",
                         "usbboard.version", "usbboard.data.length", "usbboard.request_in",
                         "usbboard.response_in", "_ws.col.Info"});
    EXPECT_EQ(rows, expected);
}

// The version reply is 00 02 0F 02, with the minor number before the major: 15 and 2 are read as
// 2.15.
TEST_F(Dissection, FieldsOfTheirOwnCarryTheVersionAndTheLedsState) {
    EXPECT_EQ(Decoded({"frame.number", "usbboard.version.major", "usbboard.version.minor"},
                      "usbboard.version == \"2.15\""),
              (std::vector<Row>{{"4", "2", "15"}}));
    EXPECT_EQ(Decoded({"frame.number", "usbboard.led", "usbboard.led.on"}, "usbboard.led"),
              (std::vector<Row>{{"9", "1", "1"}, {"11", "0", "0"}}));
    // The first row for command 0x04 is the request in frame 5. Its data runs from 0x00 to 0x2F,
    // 48 bytes.
    EXPECT_EQ(Decoded({"frame.number", "usbboard.data"}, "usbboard.command == 0x04")[0][1],
              "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
              "202122232425262728292a2b2c2d2e2f");
}

TEST_F(Dissection, WarnsOfAWrongCodeAndOfAReplyNobodyAskedFor) {
    const std::string Warning = "6291456"; // PI_WARN
    // The request's code is filled in for frame 20 and empty for frame 22, which has no request to
    // take it from.
    EXPECT_EQ(Decoded({"frame.number", "usbboard.request_command", "_ws.expert.severity",
                       "_ws.expert.message"},
                      "_ws.expert.group == \"Sequence\""),
              (std::vector<Row>{{"20", "0x00", Warning,
                                 "Reply's command 0x01 differs from its request's 0x00 (frame 17)"},
                                {"22", "", Warning, "Reply with no request outstanding"}}));
    // Each warning is also a field that can be filtered on by itself, and must pick out its own
    // frame and no other.
    EXPECT_EQ(Decoded({"frame.number"}, "usbboard.reply.wrong_code"), (std::vector<Row>{{"20"}}));
    EXPECT_EQ(Decoded({"frame.number"}, "usbboard.reply.unrequested"), (std::vector<Row>{{"22"}}));
}

// Scripts and CI read in tshark's two passes, whose first builds a tree only
// where a filter needs one, and the pairing is made on that pass. With our
// filter, another protocol's or none, each reply names its request and each
// warning stands on the reply it is about.
TEST_F(Dissection, PairsAlikeWithAFilterOrWithout) {
    // Frame number, the request it answers, the reply it got. An empty string means there is none.
    const std::vector<Row> pairs{{"1", "", "4"},   {"4", "1", ""}, {"5", "", "8"}, {"8", "5", ""},
                                 {"9", "", ""},    {"11", "", ""}, {"13", "", ""}, {"17", "", "20"},
                                 {"20", "17", ""}, {"22", "", ""}};
    const std::vector<Row> warnings{
        {"20", "Reply's command 0x01 differs from its request's 0x00 (frame 17)"},
        {"22", "Reply with no request outstanding"}};
    for (const std::string filter : {"", "usbboard", "usb"}) {
        SCOPED_TRACE("filter \"" + filter + "\"");
        std::vector<Row> gotPairs;
        std::vector<Row> gotWarnings;
        // The command comes first because every frame of the board's has one: an empty first
        // column marks a row to skip.
        for (const Row& r : Decoded({"usbboard.command", "frame.number", "usbboard.request_in",
                                     "usbboard.response_in", "_ws.expert.message"},
                                    filter)) {
            // With no filter, or with usb, tshark also prints the frames that carry no board data,
            // such as the completion of a write. The size is checked first, so that a short row is
            // not indexed past its end.
            if (r.size() != 5 || r[0].empty()) {
                continue; // not the board's
            }
            gotPairs.push_back({r[1], r[2], r[3]});
            if (!r[4].empty()) {
                gotWarnings.push_back({r[1], r[4]});
            }
        }
        EXPECT_EQ(gotPairs, pairs);
        EXPECT_EQ(gotWarnings, warnings);
    }
}

// `tshark -z expert`, as a CI job sums a capture up: each warning once,
// filter or not.
TEST_F(Dissection, ExpertSummaryHoldsEachWarningOnce) {
    for (const std::string filter : {"", " -Y usbboard"}) {
        SCOPED_TRACE("filter \"" + filter + "\"");
        // The -q option drops the line per packet and leaves the summary, so a message cannot be
        // counted from a packet's own line.
        const std::string out =
            Tshark::Run(Tshark::Command(FFile, Dissector::Tree) + " -q -z expert" + filter);
        for (const std::string message :
             {"Reply's command 0x01 differs from its request's 0x00 (frame 17)",
              "Reply with no request outstanding"}) {
            std::size_t seen = 0;
            // Counts by searching on from one past the last hit; a message listed twice gives 2
            // and fails.
            for (std::size_t at = out.find(message); at != std::string::npos;
                 at = out.find(message, at + 1)) {
                ++seen;
            }
            EXPECT_EQ(seen, 1u) << message << " in:\n" << out;
        }
    }
}

} // namespace
