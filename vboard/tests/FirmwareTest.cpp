// The firmware, the fault shaping and the USB identity on their own, without
// umockdev or libusb.
#include "Firmware.h"
#include "BoardProtocol.h"
#include "Faults.h"
#include "PingPong.h"
#include "UsbDescriptors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <optional>

namespace {

using Bytes = std::vector<std::uint8_t>;
using vboard::Fault;
using vboard::FaultMode;
using vboard::FaultSet;
using vboard::Firmware;
using vboard::FirmwareVersion;

// The data bytes count up from 0, so an echo that shifts, swaps or drops a byte no longer equals
// the request. The same bytes serve as packet and as expected reply. The count sits in one byte,
// and the braces refuse a constant that does not fit, which also keeps the 8-bit loop counter from
// wrapping.
Bytes echoRequest() {
    Bytes r{Board::CmdWriteReadData, Board::TestDataBytes};
    for (std::uint8_t i = 0; i < Board::TestDataBytes; ++i) {
        r.push_back(i);
    }
    return r;
}

// One packet sent to a fresh firmware. An empty reply means that the command gives no answer, so
// for ignored packets the LED is the other thing to check.
struct FirmwareCase {
    const char* name;
    FirmwareVersion version;
    // Rows that expect a packet to be ignored mostly start lit: with a dark LED, "ignored" and
    // "switched off" would look alike.
    bool ledBefore;
    Bytes packet;
    Bytes reply;
    bool ledAfter;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing row would be shown as raw bytes.
void PrintTo(const FirmwareCase& c, std::ostream* os) {
    *os << c.name;
}

class FirmwareTable : public testing::TestWithParam<FirmwareCase> {};

TEST_P(FirmwareTable, AnswersAsItsCommandTableSays) {
    const FirmwareCase& c = GetParam();
    Firmware fw(c.version);
    // A new firmware starts dark, so only the lit case needs preparing, and it goes through the
    // LED command itself. Its reply is not checked here; the "led_on" row does that.
    if (c.ledBefore) {
        fw.receive(Bytes{Board::CmdSwitchLed, Board::LedRequestLength, Board::LedOn});
    }
    EXPECT_EQ(fw.receive(c.packet), c.reply);
    EXPECT_EQ(fw.led3(), c.ledAfter);
    EXPECT_EQ(fw.version(), c.version);
}

// A version reply carries the minor number before the major one: {2, 15} comes back as 15, 2, and
// the default version as 0, 1, which is 1.0. The LED rows need the third byte to act: two bytes
// leave the LED as it was, and 0x7F lights it just as 0x01 does.
INSTANTIATE_TEST_SUITE_P(
    Commands, FirmwareTable,
    testing::Values(
        FirmwareCase{"version_default", {}, false, {0x00, 0x02}, {0x00, 0x02, 0, 1}, false},
        FirmwareCase{"version_2_15", {2, 15}, false, {0x00, 0x02}, {0x00, 0x02, 15, 2}, false},
        // The count byte of the request does not change the answer.
        FirmwareCase{"version_any_count", {3, 4}, false, {0x00, 0x07}, {0x00, 0x02, 4, 3}, false},
        FirmwareCase{"version_code_alone", {}, false, {0x00}, {0x00, 0x02, 0, 1}, false},
        FirmwareCase{"echo_48", {}, false, echoRequest(), echoRequest(), false},
        FirmwareCase{"echo_short", {}, false, {0x04, 0x01, 0xAA}, {0x04, 0x01, 0xAA}, false},
        FirmwareCase{"led_on", {}, false, {0x06, 0x03, 0x01}, {}, true},
        FirmwareCase{"led_off", {}, true, {0x06, 0x03, 0x00}, {}, false},
        FirmwareCase{"led_nonzero_is_on", {}, false, {0x06, 0x03, 0x7F}, {}, true},
        FirmwareCase{"led_too_short_ignored", {}, true, {0x06, 0x03}, {}, true},
        FirmwareCase{"unknown_ignored", {}, true, {0x42, 0x02, 0x01}, {}, true},
        FirmwareCase{"empty_ignored", {}, false, {}, {}, false},
        FirmwareCase{"max_packet_unknown", {}, false, Bytes(64, 0xFF), {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Firmware, PowerUpDarkensTheLedAndKeepsTheVersion) {
    Firmware fw({2, 3});
    fw.receive(Bytes{0x06, 0x03, 0x01});
    // The LED is lit first, so that a powerUp() which did nothing would fail. The version is set
    // to something other than the default, so a reset to 1.0 would show too.
    fw.powerUp();
    EXPECT_FALSE(fw.led3());
    EXPECT_EQ(fw.receive(Bytes{0x00, 0x02}), (Bytes{0x00, 0x02, 3, 2}));
}

// One reply passed through a set with a single armed fault. An empty `reply` stands for a command
// that has no answer, and an empty `shaped` means that nothing is sent; stallIn and vanish tell
// why.
struct ShapeCase {
    const char* name;
    Fault fault;
    Bytes reply;
    Bytes shaped;
    bool stallIn;
    bool vanish;
    bool consumed; // a Once fault is spent by this reply
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
    *os << c.name;
}

class ShapeTable : public testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeTable, BendsOneReply) {
    const ShapeCase& c = GetParam();
    FaultSet faults;
    // Once is used for all rows because it shows whether the reply spent the fault: the mode drops
    // to Off if it did and stays Once if it did not.
    faults.set(c.fault, FaultMode::Once);
    FaultSet::Outcome out = faults.shapeReply(c.reply);
    EXPECT_EQ(out.reply, c.shaped);
    EXPECT_EQ(out.stallIn, c.stallIn);
    EXPECT_EQ(out.vanish, c.vanish);
    EXPECT_EQ(faults.mode(c.fault), c.consumed ? FaultMode::Off : FaultMode::Once);
}

// The answer of a default firmware to the version command. Its four bytes make each bend visible:
// short drops the final 0x01, long appends a 0x00, and a wrong code turns the leading 0x00 into
// 0x01.
const Bytes Version{0x00, 0x02, 0x00, 0x01};

INSTANTIATE_TEST_SUITE_P(
    Faults, ShapeTable,
    testing::Values(
        ShapeCase{"no_reply", Fault::NoReply, Version, {}, false, false, true},
        ShapeCase{"short", Fault::ShortReply, Version, {0x00, 0x02, 0x00}, false, false, true},
        ShapeCase{
            "long", Fault::LongReply, Version, {0x00, 0x02, 0x00, 0x01, 0x00}, false, false, true},
        ShapeCase{
            "wrong_code", Fault::WrongCode, Version, {0x01, 0x02, 0x00, 0x01}, false, false, true},
        ShapeCase{"stall_in", Fault::StallIn, Version, {}, true, false, true},
        ShapeCase{"gone", Fault::Gone, Version, {}, false, true, true},
        // A command without a reply leaves reply faults armed for the next one...
        ShapeCase{"short_waits", Fault::ShortReply, {}, {}, false, false, false},
        ShapeCase{"stall_in_waits", Fault::StallIn, {}, {}, false, false, false},
        // ...but the board still goes away on it.
        ShapeCase{"gone_on_led", Fault::Gone, {}, {}, false, true, true},
        // Stall on OUT and refused opens are not the reply's business.
        ShapeCase{"stall_out_untouched", Fault::StallOut, Version, Version, false, false, false},
        ShapeCase{"no_access_untouched", Fault::NoAccess, Version, Version, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FaultSet, AlwaysStaysAndCombines) {
    FaultSet faults;
    faults.set(Fault::ShortReply, FaultMode::Always);
    faults.set(Fault::WrongCode, FaultMode::Always);
    for (int i = 0; i < 3; ++i) {
        // Both faults bend the same reply: 00 02 00 01 loses its last byte and its code becomes
        // 01, giving 01 02 00. Three rounds show that Always is not used up.
        EXPECT_EQ(faults.shapeReply(Version).reply, (Bytes{0x01, 0x02, 0x00}));
    }
    EXPECT_TRUE(faults.any());
    faults.clear();
    EXPECT_FALSE(faults.any());
    EXPECT_EQ(faults.shapeReply(Version).reply, Version);
}

// A late reply is the reply unbent, marked; a command without a reply does
// not spend the fault.
TEST(FaultSet, LateMarksTheNextReply) {
    vboard::FaultSet faults;
    faults.set(Fault::Late, FaultMode::Once);
    EXPECT_FALSE(faults.shapeReply({}).late);
    const vboard::FaultSet::Outcome late = faults.shapeReply(Version);
    EXPECT_TRUE(late.late);
    EXPECT_EQ(late.reply, Version);
    // The reply before this one spent the Once fault, so this one is on time again.
    EXPECT_FALSE(faults.shapeReply(Version).late);
    faults.set(Fault::Late, FaultMode::Always);
    EXPECT_TRUE(faults.shapeReply(Version).late);
    EXPECT_TRUE(faults.shapeReply(Version).late);
}

TEST(FaultSet, NamesRoundTrip) {
    // A fault added to AllFaults is covered here without further work; one left out of that list
    // is not checked.
    for (Fault f : vboard::AllFaults) {
        EXPECT_EQ(vboard::parseFault(vboard::faultName(f)), f);
    }
    for (FaultMode m : {FaultMode::Off, FaultMode::Once, FaultMode::Always}) {
        EXPECT_EQ(vboard::parseFaultMode(vboard::faultModeName(m)), m);
    }
    // Names must match whole: "stall" is only the start of a name such as "stall-in" and must not
    // pick one.
    EXPECT_EQ(vboard::parseFault("stall"), std::nullopt);
    EXPECT_EQ(vboard::parseFaultMode("twice"), std::nullopt);
}

// The reply buffers: a reply past 64 bytes is full packets and a short
// one in one buffer, freed by its last packet; two fill the board.
TEST(PingPong, HoldsTwoRepliesInPackets) {
    vboard::PingPong in;
    const Bytes longReply(65, 0x04);
    in.put(longReply);
    EXPECT_FALSE(in.full());
    in.put(Version);
    // Buffers are counted in replies, not packets: the 65 bytes make a packet of 64 and one of 1,
    // yet take one buffer, and Version takes the other.
    EXPECT_TRUE(in.full());
    EXPECT_EQ(in.front().bytes.size(), 64u);
    EXPECT_FALSE(in.front().last);
    in.pop();
    EXPECT_TRUE(in.full()) << "freed before its reply's last packet";
    EXPECT_EQ(in.front().bytes, Bytes{0x04});
    in.pop();
    EXPECT_EQ(in.held(), 1);
    EXPECT_EQ(in.takeReply(), Version);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(in.held(), 0);
    // Taking from an empty board yields an empty reply rather than failing.
    EXPECT_TRUE(in.takeReply().empty());
    in.put(longReply);
    // takeReply() joins the packets of a reply again, so all 65 bytes come back in one piece.
    EXPECT_EQ(in.takeReply(), longReply);
}

// A late reply holds its buffer unseen until the read gives up, then comes
// after the replies before it, not before the time it was released.
TEST(PingPong, HoldsALateReplyUntilReleased) {
    vboard::PingPong in;
    const Bytes data(50, 0x04);
    in.put(Version, {}, true);
    // The late reply occupies a buffer, so held() counts it, but empty() reports nothing to read.
    // One more reply therefore fills the board.
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(in.held(), 1);
    in.put(data);
    EXPECT_TRUE(in.full());
    const auto now = std::chrono::steady_clock::now();
    EXPECT_TRUE(in.releaseLate(now));
    // The first release already moved the late reply into the queue, so there is none left to
    // release.
    EXPECT_FALSE(in.releaseLate(now));
    EXPECT_EQ(in.takeReply(), data);
    // The reply was put without a time of its own; it becomes readable at the moment passed to
    // releaseLate().
    EXPECT_EQ(in.front().ready, now);
    EXPECT_EQ(in.takeReply(), Version);
    EXPECT_EQ(in.held(), 0);
    // clear() must drop a late reply too, or it could surface after the board was emptied.
    in.put(Version, {}, true);
    in.clear();
    EXPECT_FALSE(in.releaseLate());
    EXPECT_EQ(in.held(), 0);
}

TEST(UsbDescriptors, DescribeTheBoard) {
    const Bytes dev = vboard::usb::deviceDescriptor();
    // The size is asserted, not just expected, because the lines below index into the bytes. USB
    // sends 16-bit fields low byte first, hence the shift of the second byte.
    ASSERT_EQ(dev.size(), 18u);
    EXPECT_EQ(dev[8] | dev[9] << 8, Board::VendorId);
    EXPECT_EQ(dev[10] | dev[11] << 8, Board::ProductId);
    EXPECT_EQ(dev[2] | dev[3] << 8, 0x0200); // USB 2.0

    const Bytes config = vboard::usb::configDescriptor();
    // 9 bytes of configuration, 9 of interface and two endpoints of 7 make 32, which puts the
    // interface at 9 and the endpoints at 18 and 25.
    ASSERT_EQ(config.size(), 32u);
    EXPECT_EQ(config[2] | config[3] << 8, 32); // wTotalLength
    EXPECT_EQ(config[9 + 5], Board::InterfaceClass);
    // Endpoints: address, bulk, 64-byte packets.
    for (std::size_t at : {18u, 25u}) {
        EXPECT_EQ(config[at + 3], 0x02);
        EXPECT_EQ(config[at + 4] | config[at + 5] << 8, 64);
    }
    EXPECT_EQ(config[18 + 2], Board::EndpointOut);
    EXPECT_EQ(config[25 + 2], Board::EndpointIn);
}

TEST(UsbDescriptors, StringsAreUtf16) {
    vboard::usb::Strings s{"M", "Pr", "VB0001"};
    // Index 0 is not a text but the list of languages, here 0x0409, US English. The others take 2
    // bytes of header and 2 per character: "Pr" gives 6 and "VB0001" gives 14. An index past the
    // last string gives an empty result.
    EXPECT_EQ(vboard::usb::stringDescriptor(0, s), (Bytes{4, 3, 0x09, 0x04}));
    EXPECT_EQ(vboard::usb::stringDescriptor(2, s), (Bytes{6, 3, 'P', 0, 'r', 0}));
    EXPECT_EQ(vboard::usb::stringDescriptor(3, s).size(), 14u);
    EXPECT_TRUE(vboard::usb::stringDescriptor(4, s).empty());
    // A text too long for one descriptor is cut at 126 characters.
    s.product = std::string(300, 'x');
    // 2 + 2 * 126 is 254. One more character would make 256, which the one-byte length field
    // cannot hold.
    EXPECT_EQ(vboard::usb::stringDescriptor(2, s).size(), 254u);
}

} // namespace
