// usbboard's steps on a scripted library: the replies and failures that the
// virtual boards do not make, and that every pipe is given back.
#include "Check.h"
#include "FakeUsbLibrary.h"
#include "Printable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using FakeUsb::FakeUsbLibrary;
using FakeUsb::ReadResult;
using FakeUsb::WriteResult;

// The reply the data step accepts: 0x04, the count 48, then the bytes 0 to 47, 50 bytes in all.
// Payload byte i sits at index 2 + i, which the bent reply below relies on.
std::vector<std::uint8_t> Echo() {
    std::vector<std::uint8_t> p{0x04, 48};
    for (std::uint8_t i = 0; i < 48; ++i) {
        p.push_back(i);
    }
    return p;
}

// One scripted run. The test passes over the steps before failedStep as Passed, checks lines and
// code on that step alone, and wants the rest Skipped.
struct Case {
    const char* name;
    // Called after the test has set its default openFallback, so a script may replace or clear it.
    std::function<void(FakeUsbLibrary&)> script;
    std::string failedStep; // empty: every step passes
    // Looked up one by one among the failed step's lines, so their order is free and further lines
    // do no harm.
    std::vector<std::string> lines;
    // Empty means that the step carries no error code, which is not the same as carrying code 0;
    // the comparison tells the two apart.
    std::optional<std::uint32_t> code;
};

std::vector<Case> Cases() {
    // The scripts run after this function has returned, so they capture this reply by value; a
    // reference would dangle. Its last two bytes, 0 and 1, are what the firmware text "1.0" comes
    // from, the last byte first.
    const auto version = ReadResult::Reply({0x00, 2, 0, 1});
    std::vector<Case> cases;
    cases.push_back({"healthy",
                     [version](FakeUsbLibrary& f) {
                         // Replies are used up in step order: the firmware step reads the first,
                         // the data step the second.
                         f.reads = {version, ReadResult::Reply(Echo())};
                     },
                     "",
                     {},
                     std::nullopt});
    cases.push_back({"echo with a byte and the count changed",
                     [version](FakeUsbLibrary& f) {
                         auto bent = Echo();
                         bent[1] = 47;
                         // Payload byte 5, past the two leading bytes. With the count bent too,
                         // the one step has to report both differences and not stop at the first.
                         bent[2 + 5] = 6;
                         f.reads = {version, ReadResult::Reply(bent)};
                     },
                     "data",
                     {"count byte: sent 48, got 47", "data byte 5: sent 5, got 6"},
                     std::nullopt});
    cases.push_back(
        {"pipes gone under the read",
         [](FakeUsbLibrary& f) { f.reads = {ReadResult::Fails(UsbAPI::Error::InvalidHandle)}; },
         "firmware",
         {"USB Operation Failed"},
         UsbAPI::Error::InvalidHandle});
    cases.push_back({"LED command taken in part",
                     [version](FakeUsbLibrary& f) {
                         f.reads = {version, ReadResult::Reply(Echo())};
                         // The firmware and data requests are the first two writes, so the third
                         // is the LED command. Taking only 2 bytes of it is no error to the
                         // library, hence the failure line without a code.
                         f.writes = {WriteResult::Ok(), WriteResult::Ok(), WriteResult::Ok(2)};
                     },
                     "led on",
                     {"Failure on sending command LED ON/OFF"},
                     std::nullopt});
    cases.push_back({"LED write refused",
                     [version](FakeUsbLibrary& f) {
                         f.reads = {version, ReadResult::Reply(Echo())};
                         // Here the library itself refuses the third write, so its code 31 is
                         // expected both in the lines and as the step's code.
                         f.writes = {WriteResult::Ok(), WriteResult::Ok(),
                                     WriteResult::Fails(UsbAPI::Error::GenFailure)};
                     },
                     "led on",
                     {"Error Code 31", "Failure on sending command LED ON/OFF"},
                     UsbAPI::Error::GenFailure});
    cases.push_back({"IN pipe does not open",
                     [](FakeUsbLibrary& f) {
                         // The OUT pipe opens first and gets handle 7; the IN pipe is refused. The
                         // handle check at the end of the test then proves that 7 was closed
                         // although the open step failed.
                         f.opens = {7, UsbAPI::InvalidPipe};
                         // Clears the test's fallback, leaving only the two queued answers.
                         f.openFallback = nullptr;
                     },
                     "open",
                     {"Failed to open in data pipe"},
                     0u}); // the fake leaves no last error on a failed open
    return cases;
}

TEST(UsbboardSteps, EachFailureNamedAndEveryPipeClosed) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        FakeUsbLibrary fake;
        fake.deviceCount = 1;
        UsbAPI::TPipeHandle next = 1;
        // A new handle number for each open, so that one pipe left open can't hide behind another
        // with the same number.
        fake.openFallback = [&next](std::uint32_t, const char*, std::uint32_t) { return next++; };
        c.script(fake);
        Cli::Found board;
        std::string firmware;
        const auto steps = Cli::Run(fake, nullptr, board, Cli::CheckPlan(), 1000, firmware);

        // A failure doesn't shorten the list: the steps after it are still returned, as Skipped.
        ASSERT_EQ(steps.size(), 5u);
        // Set once the named step has been seen. With an empty failedStep it stays false, and each
        // step must have passed.
        bool after = false;
        for (const Cli::Step& s : steps) {
            SCOPED_TRACE(s.name);
            if (after) {
                EXPECT_EQ(s.status, Cli::Status::Skipped);
            } else if (s.name == c.failedStep) {
                EXPECT_EQ(s.status, Cli::Status::Failed);
                for (const std::string& line : c.lines) {
                    EXPECT_NE(std::find(s.lines.begin(), s.lines.end(), line), s.lines.end())
                        << line;
                }
                EXPECT_EQ(s.code, c.code);
                after = true;
            } else {
                EXPECT_EQ(s.status, Cli::Status::Passed);
            }
        }
        // The version is read before the data and LED steps, so a failure in those leaves it
        // filled in; only a failed open or firmware step leaves it empty.
        EXPECT_EQ(firmware, c.failedStep == "firmware" || c.failedStep == "open" ? "" : "1.0");
        EXPECT_TRUE(fake.liveHandles.empty()) << FakeUsb::Describe(fake.calls);
    }
}

// `usbboard list` locates each board while its probe holds it, so that the
// backend reads the serial through the probe's handle rather than opening
// the board again; a board whose probe was refused is still located.
TEST(UsbboardSurvey, ListLocatesEachBoardWhileItsProbeHoldsIt) {
    class Probed : public UsbAPI::Inventory {
    public:
        explicit Probed(const FakeUsbLibrary& usb) : FUsb(usb) {}
        std::vector<std::size_t> held; // the handles open at each Locate
        bool Locate(std::uint32_t instance, const char*, bool,
                    UsbAPI::Whereabouts& where) override {
            // Counts what is open at the moment of the call; looking after the survey would find
            // nothing, since the probes have closed by then.
            held.push_back(FUsb.liveHandles.size());
            where = UsbAPI::Whereabouts{1, std::to_string(instance + 1), "S"};
            return true;
        }

    private:
        const FakeUsbLibrary& FUsb;
    };
    FakeUsbLibrary fake;
    fake.deviceCount = 2;
    // The first board's probe gets handle 7, the second board's is refused.
    fake.opens = {7, UsbAPI::InvalidPipe};
    Probed inventory(fake);
    std::uint32_t attached = 0;
    const auto found = Cli::Survey(fake, &inventory, true, attached);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_TRUE(found[0].opens);
    EXPECT_FALSE(found[1].opens);
    EXPECT_EQ(found[1].where->port, "2");
    // One handle while the first board is located, none for the second: its own open failed and
    // the first probe had already closed. Locating after the probes would give 0 and 0.
    EXPECT_EQ(inventory.held, (std::vector<std::size_t>{1, 0}));
    EXPECT_TRUE(fake.liveHandles.empty()) << FakeUsb::Describe(fake.calls);
}

// A board that sits where the survey found it, at bus 1 port 1.
class StillThere : public UsbAPI::Inventory {
public:
    // Only instance 0 is found, which matches the single device of the test below.
    bool Locate(std::uint32_t instance, const char*, bool, UsbAPI::Whereabouts& where) override {
        where = UsbAPI::Whereabouts{1, "1", ""};
        return instance == 0;
    }
};

// The first `busyOpens` opens refused as claimed elsewhere.
class RefusedAtFirst : public FakeUsbLibrary {
public:
    int busyOpens = 0;
    // A refused open never reaches the base class, so it uses up no scripted answer and leaves no
    // live handle. FBusy is set afresh on each call, so LastError speaks of the latest open.
    UsbAPI::TPipeHandle Open(std::uint32_t instance, const char* deviceId, const char* pipeName,
                             std::uint32_t direction, std::uint32_t reserved) override {
        FBusy = busyOpens > 0;
        if (FBusy) {
            --busyOpens;
            return UsbAPI::InvalidPipe;
        }
        return FakeUsbLibrary::Open(instance, deviceId, pipeName, direction, reserved);
    }
    std::uint32_t LastError() const override {
        return FBusy ? UsbAPI::Error::Busy : FakeUsbLibrary::LastError();
    }

private:
    bool FBusy = false;
};

// Another thread's open that lands on this board for a moment (a board before
// it left) is waited out; a board that another program holds is not.
TEST(UsbboardSteps, ClaimedElsewhereWaitedOutOnlyForAMoment) {
    struct Busy {
        const char* name;
        int busyOpens;
        Cli::Status open;
    };
    // With 4, the counter falls to 0 over four refusals and the fifth open reaches the fake. 1000
    // stands for more refusals than the open step may wait out.
    for (const Busy& c : {Busy{"for one open", 1, Cli::Status::Passed},
                          Busy{"for both pipes, twice", 4, Cli::Status::Passed},
                          Busy{"for good", 1000, Cli::Status::Failed}}) {
        SCOPED_TRACE(c.name);
        RefusedAtFirst fake;
        fake.busyOpens = c.busyOpens;
        fake.deviceCount = 1;
        UsbAPI::TPipeHandle next = 1;
        fake.openFallback = [&next](std::uint32_t, const char*, std::uint32_t) { return next++; };
        fake.reads = {ReadResult::Reply({0x00, 2, 0, 1})};
        StillThere inventory;
        Cli::Found board;
        // The same bus and port that StillThere reports, so the board counts as not having moved.
        board.where = UsbAPI::Whereabouts{1, "1", ""};
        std::string firmware;
        const auto steps = Cli::Run(fake, &inventory, board,
                                    Cli::Plan{&BoardOps::Commands::Firmware}, 1000, firmware);

        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.front().status, c.open);
        if (c.open == Cli::Status::Failed) {
            EXPECT_EQ(steps.front().code, UsbAPI::Error::Busy);
            EXPECT_EQ(steps.front().lines.front(), "Failed to open out data pipe");
        } else {
            EXPECT_EQ(firmware, "1.0");
        }
        EXPECT_TRUE(fake.liveHandles.empty()) << FakeUsb::Describe(fake.calls);
    }
}

// A board's serial as text output shows it: what would forge a line or
// drive the terminal escaped, and nothing else changed.
TEST(UsbboardText, ABoardsStringsShowTheirControlCharactersEscaped) {
    // Valid UTF-8 passes unchanged, but the control character U+009B, though validly encoded as c2
    // 9b, is shown by its code point. Bytes that form no valid character are shown singly: ff, a
    // c3 followed by "(", a sequence cut short, the overlong c0 af. A backslash is doubled, so
    // that a literal "\n" in a serial can't pass for an escaped newline. The string with a NUL
    // needs its length of 7, or it would end at "nul".
    const std::pair<std::string, std::string> cases[] = {
        {"VB0001", "VB0001"},
        {"x\nboard 1 (VB0002): passed", "x\\nboard 1 (VB0002): passed"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"a\rb\tc\x7f", "a\\rb\\tc\\x7f"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"back\\slash", "back\\\\slash"},
        {"Gr\xc3\xbc\xc3\x9f Gott \xe2\x82\xac", "Gr\xc3\xbc\xc3\x9f Gott \xe2\x82\xac"},
        {"csi\xc2\x9b[31m", "csi\\u009b[31m"},
        {"bad\xff\xc3(", "bad\\xff\\xc3("},
        {"cut\xe2\x82", "cut\\xe2\\x82"},
        {"long\xc0\xaf", "long\\xc0\\xaf"},
    };
    for (const auto& [raw, shown] : cases) {
        EXPECT_EQ(Cli::Printable(raw), shown) << raw;
    }
}

} // namespace
