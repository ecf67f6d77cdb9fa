// StaleReplyGuard on a scripted library: what it adds after each kind of
// failed exchange, and that it adds nothing otherwise. Built for every
// platform's backend alike.
#include "StaleReplyGuard.h"
#include "FakeUsbLibrary.h"
#include "TestPattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using FakeUsb::Call;
using FakeUsb::ReadResult;
using FakeUsb::WriteResult;
using Bytes = std::vector<std::uint8_t>;
namespace E = UsbAPI::Error;

constexpr UsbAPI::TPipeHandle Out = 10;
constexpr UsbAPI::TPipeHandle In = 11;
const Bytes VersionRequest{Board::CmdReadVersion, Board::VersionBytes};
const Bytes VersionReply{Board::CmdReadVersion, Board::VersionBytes, 0, 1};
const Bytes LedOn{Board::CmdSwitchLed, Board::LedRequestLength, Board::LedOn};

// What one discarding read looks like.
const Call Discarding = Call::Read(In, 4 * Board::MaxPacketSize, StaleReplyGuard::DiscardTimeoutMs);

#define EXPECT_CALLS(actual, ...)                                                                  \
    EXPECT_EQ(FakeUsb::Describe(actual), FakeUsb::Describe(std::vector<Call>(__VA_ARGS__)))

struct Rig {
    FakeUsb::FakeUsbLibrary usb;
    StaleReplyGuard guard{usb};

    // The window's pipe pair on `instance`, handles Out and In unless told.
    void OpenPair(std::uint32_t instance = 0, UsbAPI::TPipeHandle out = Out,
                  UsbAPI::TPipeHandle in = In) {
        usb.opens.assign({out, in});
        ASSERT_EQ(guard.Open(instance, UsbAPI::DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0),
                  out);
        ASSERT_EQ(guard.Open(instance, UsbAPI::DeviceId, UsbAPI::InPipeName, UsbAPI::DirIn, 0), in);
    }

    // A request and its reply as the window's ExchangePacket makes them; the
    // reply as it came, empty when a transfer failed.
    Bytes Exchange(const Bytes& request, std::uint32_t replyLength = 4,
                   UsbAPI::TPipeHandle out = Out, UsbAPI::TPipeHandle in = In) {
        std::uint32_t sent = 0;
        if (guard.Write(out, request.data(), static_cast<std::uint32_t>(request.size()), &sent,
                        1000) == 0) {
            return {};
        }
        Bytes reply(64);
        std::uint32_t got = 0;
        if (guard.Read(in, reply.data(), replyLength, &got, 1000) == 0) {
            return {};
        }
        reply.resize(got);
        return reply;
    }
};

struct FailedExchange {
    const char* name;
    std::vector<WriteResult> writes;
    std::vector<ReadResult> reads;
    std::uint32_t lastError; // what the caller is told, before and after the discard
};

class AfterFailure : public ::testing::TestWithParam<FailedExchange> {};

// The failing exchange goes through as it came; the next one reads what the
// board still holds until a read times out, then sends its request and gets
// its own reply; the one after that is back to the bare two transfers.
TEST_P(AfterFailure, TheNextExchangeFirstDiscardsWhatTheBoardHolds) {
    const FailedExchange& f = GetParam();
    Rig rig;
    rig.OpenPair();
    rig.usb.writes.assign(f.writes.begin(), f.writes.end());
    rig.usb.reads.assign(f.reads.begin(), f.reads.end());
    const Bytes failed = rig.Exchange(VersionRequest);
    EXPECT_NE(failed, VersionReply);
    EXPECT_EQ(rig.guard.LastError(), f.lastError);

    rig.usb.calls.clear();
    rig.usb.reads.assign({ReadResult::Reply(VersionReply),
                          ReadResult::Fails(E::MoreData, Bytes(64)),
                          ReadResult::Fails(E::SemTimeout), ReadResult::Reply(VersionReply)});
    EXPECT_EQ(rig.Exchange(VersionRequest), VersionReply);
    EXPECT_CALLS(rig.usb.calls, {Discarding, Discarding, Discarding,
                                 Call::Write(Out, VersionRequest), Call::Read(In, 4)});
    // The discard's own time-out is not the caller's business.
    EXPECT_EQ(rig.guard.LastError(), f.lastError);

    rig.usb.calls.clear();
    rig.usb.reads.assign({ReadResult::Reply(VersionReply)});
    EXPECT_EQ(rig.Exchange(VersionRequest), VersionReply);
    EXPECT_CALLS(rig.usb.calls, {Call::Write(Out, VersionRequest), Call::Read(In, 4)});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AfterFailure,
    ::testing::Values(
        FailedExchange{"ReadTimesOut", {}, {ReadResult::Fails(E::SemTimeout)}, E::SemTimeout},
        FailedExchange{"ReadStalls", {}, {ReadResult::Fails(E::GenFailure)}, E::GenFailure},
        FailedExchange{"WriteFails", {WriteResult::Fails(E::GenFailure)}, {}, E::GenFailure},
        FailedExchange{
            "ReplyTooLong", {}, {ReadResult::Fails(E::MoreData, VersionReply)}, E::MoreData},
        FailedExchange{"ReplyTooShort", {}, {ReadResult::Reply({0x00, 0x02, 0x00})}, 0},
        // A data reply where the version was asked for: the right length, the
        // wrong code.
        FailedExchange{"WrongCode", {}, {ReadResult::Reply({0x04, 0x02, 0x00, 0x01})}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Working exchanges cost the two transfers and nothing else, whatever the
// operation and however long the reply.
TEST(StaleReplyGuard, AddsNoTransferWhileExchangesGoThrough) {
    Rig rig;
    rig.OpenPair();
    rig.usb.reads.assign({ReadResult::Reply(VersionReply), ReadResult::Reply(TestPattern()),
                          ReadResult::Reply(VersionReply)});
    EXPECT_EQ(rig.Exchange(VersionRequest), VersionReply);
    EXPECT_EQ(rig.Exchange(TestPattern(), Board::TestPacketLength), TestPattern());
    std::uint32_t sent = 0;
    EXPECT_EQ(rig.guard.Write(Out, LedOn.data(), 3, &sent, 1000), 1u);
    EXPECT_EQ(rig.Exchange(VersionRequest), VersionReply);
    EXPECT_CALLS(rig.usb.calls,
                 {Call::Open(0, UsbAPI::OutPipeName, UsbAPI::DirOut),
                  Call::Open(0, UsbAPI::InPipeName, UsbAPI::DirIn),
                  Call::Write(Out, VersionRequest), Call::Read(In, 4),
                  Call::Write(Out, TestPattern()), Call::Read(In, Board::TestPacketLength),
                  Call::Write(Out, LedOn), Call::Write(Out, VersionRequest), Call::Read(In, 4)});
}

// The LED command opens no IN pipe: the discard opens one of its own on the
// same endpoint and closes it before the command goes out.
TEST(StaleReplyGuard, AWriteWithoutAnInPipeDiscardsThroughOneOfItsOwn) {
    Rig rig;
    rig.usb.opens.assign({20});
    ASSERT_EQ(rig.guard.Open(0, UsbAPI::DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0), 20);
    rig.usb.writes.assign({WriteResult::Fails(E::SemTimeout)});
    std::uint32_t sent = 0;
    EXPECT_EQ(rig.guard.Write(20, LedOn.data(), 3, &sent, 1000), 0u);

    rig.usb.calls.clear();
    rig.usb.opens.assign({21});
    rig.usb.reads.assign({ReadResult::Reply(VersionReply)});
    EXPECT_EQ(rig.guard.Write(20, LedOn.data(), 3, &sent, 1000), 1u);
    rig.guard.Close(20);
    const Call read = Call::Read(21, 4 * Board::MaxPacketSize, StaleReplyGuard::DiscardTimeoutMs);
    EXPECT_CALLS(rig.usb.calls, {Call::Open(0, UsbAPI::OutPipeName, UsbAPI::DirIn), read, read,
                                 Call::Close(21), Call::Write(20, LedOn), Call::Close(20)});
    EXPECT_TRUE(rig.usb.liveHandles.empty());
}

// A program that ends at its failure, as a one-shot check does, closes its
// pipes right after it: what the board holds is read away before the first
// of them goes, so that the next program's request gets its own reply; the
// pipes opened again add nothing.
TEST(StaleReplyGuard, ClosingAfterAFailureFirstDiscardsWhatTheBoardHolds) {
    for (const bool ledOnly : {false, true}) {
        SCOPED_TRACE(ledOnly ? "the LED's OUT pipe alone" : "the pipe pair");
        Rig rig;
        std::uint32_t sent = 0;
        if (ledOnly) {
            rig.usb.opens.assign({Out});
            ASSERT_EQ(rig.guard.Open(0, UsbAPI::DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0),
                      Out);
            rig.usb.writes.assign({WriteResult::Fails(E::GenFailure)});
            EXPECT_EQ(rig.guard.Write(Out, LedOn.data(), 3, &sent, 1000), 0u);
        } else {
            rig.OpenPair();
            EXPECT_TRUE(rig.Exchange(VersionRequest).empty()); // the read times out
        }
        const std::uint32_t failure = ledOnly ? E::GenFailure : E::SemTimeout;

        rig.usb.calls.clear();
        rig.usb.opens.assign({21});
        rig.usb.reads.assign({ReadResult::Reply(VersionReply)});
        rig.guard.Close(Out);
        if (!ledOnly) {
            rig.guard.Close(In);
        }
        const UsbAPI::TPipeHandle in = ledOnly ? 21 : In;
        const Call read =
            Call::Read(in, 4 * Board::MaxPacketSize, StaleReplyGuard::DiscardTimeoutMs);
        if (ledOnly) {
            EXPECT_CALLS(rig.usb.calls, {Call::Open(0, UsbAPI::OutPipeName, UsbAPI::DirIn), read,
                                         read, Call::Close(21), Call::Close(Out)});
        } else {
            EXPECT_CALLS(rig.usb.calls, {read, read, Call::Close(Out), Call::Close(In)});
        }
        EXPECT_TRUE(rig.usb.liveHandles.empty());
        EXPECT_EQ(rig.guard.LastError(), failure);

        rig.usb.calls.clear();
        rig.OpenPair();
        rig.usb.reads.assign({ReadResult::Reply(VersionReply)});
        EXPECT_EQ(rig.Exchange(VersionRequest), VersionReply);
        rig.guard.Close(Out);
        rig.guard.Close(In);
        EXPECT_CALLS(rig.usb.calls, {Call::Open(0, UsbAPI::OutPipeName, UsbAPI::DirOut),
                                     Call::Open(0, UsbAPI::InPipeName, UsbAPI::DirIn),
                                     Call::Write(Out, VersionRequest), Call::Read(In, 4),
                                     Call::Close(Out), Call::Close(In)});
    }
}

// A failure on one board leaves the others' exchanges alone.
TEST(StaleReplyGuard, RemembersTheFailurePerBoard) {
    Rig rig;
    rig.OpenPair(0, 10, 11);
    rig.OpenPair(1, 20, 21);
    EXPECT_TRUE(rig.Exchange(VersionRequest, 4, 20, 21).empty());

    rig.usb.calls.clear();
    rig.usb.reads.assign({ReadResult::Reply(VersionReply)});
    EXPECT_EQ(rig.Exchange(VersionRequest, 4, 10, 11), VersionReply);
    EXPECT_CALLS(rig.usb.calls, {Call::Write(10, VersionRequest), Call::Read(11, 4)});

    rig.usb.calls.clear();
    rig.usb.reads.assign({ReadResult::Fails(E::SemTimeout), ReadResult::Reply(VersionReply)});
    EXPECT_EQ(rig.Exchange(VersionRequest, 4, 20, 21), VersionReply);
    EXPECT_CALLS(rig.usb.calls,
                 {Call::Read(21, 4 * Board::MaxPacketSize, StaleReplyGuard::DiscardTimeoutMs),
                  Call::Write(20, VersionRequest), Call::Read(21, 4)});
}

// A board that keeps answering holds the request up for a bounded number of
// short reads; one that cannot be read at all, for one.
TEST(StaleReplyGuard, TheDiscardEndsOnAnyFailureAndAfterItsBound) {
    for (const bool talking : {true, false}) {
        SCOPED_TRACE(talking ? "a board that keeps talking" : "a board gone");
        Rig rig;
        rig.OpenPair();
        EXPECT_TRUE(rig.Exchange(VersionRequest).empty());
        rig.usb.calls.clear();
        rig.usb.readFallback =
            talking ? ReadResult::Reply(VersionReply) : ReadResult::Fails(E::DeviceNotConnected);
        std::uint32_t sent = 0;
        rig.guard.Write(Out, VersionRequest.data(), 2, &sent, 1000);
        const auto reads = rig.usb.CallsOf(FakeUsb::Op::Read);
        EXPECT_EQ(reads.size(), talking ? std::size_t(StaleReplyGuard::MaxDiscards) : 1u);
        EXPECT_EQ(rig.usb.calls.back(), Call::Write(Out, VersionRequest));
    }
}

} // namespace
