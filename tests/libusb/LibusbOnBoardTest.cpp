// The real library on virtual boards: what the window gets from it when a
// board answers, misbehaves, goes away or comes back.
#include "BoardProtocol.h"
#include "LibusbAPI.h"
#include "ProcessState.h"
#include "VirtualBus.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace E = UsbAPI::Error;
using UsbAPI::DeviceId;
using UsbAPI::InvalidPipe;
using UsbAPI::TPipeHandle;
using vboard::Fault;
using vboard::FaultMode;
using Bytes = std::vector<std::uint8_t>;

namespace {

const Bytes VersionRequest{Board::CmdReadVersion, Board::VersionBytes};

Bytes TestPattern() {
    Bytes p{Board::CmdWriteReadData, Board::TestDataBytes};
    for (std::uint8_t i = 0; i < Board::TestDataBytes; ++i) {
        p.push_back(i);
    }
    return p;
}

Bytes Led(bool on) {
    return {Board::CmdSwitchLed, Board::LedRequestLength, on ? Board::LedOn : Board::LedOff};
}

// libusb learns of plugging from uevents on its own thread: wait for it.
bool WaitForCount(LibusbAPI& lib, std::uint32_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lib.DeviceCount(DeviceId) != n) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Pair {
    TPipeHandle out = InvalidPipe;
    TPipeHandle in = InvalidPipe;
};

// The outcome of one call, as the window sees it.
struct Result {
    bool ok = false;
    std::uint32_t count = 0;
    std::uint32_t error = E::Success; // LastError() after a failure
    Bytes data;                       // what a read put into the buffer
};

class OnBoard : public ::testing::Test {
protected:
    explicit OnBoard(int boards = 1) : FBus(boards) {}

    Pair OpenPair(std::uint32_t instance = 0) {
        Pair p;
        p.out = FLib.Open(instance, DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0);
        p.in = FLib.Open(instance, DeviceId, UsbAPI::InPipeName, UsbAPI::DirIn, 0);
        return p;
    }
    void Close(const Pair& p) {
        FLib.Close(p.out);
        FLib.Close(p.in);
    }

    Result Write(TPipeHandle h, const Bytes& request) {
        Result r;
        r.count = 0xDEAD;
        r.ok = FLib.Write(h, request.data(), static_cast<std::uint32_t>(request.size()), &r.count,
                          Board::TimeoutMs) != 0;
        r.error = r.ok ? E::Success : FLib.LastError();
        return r;
    }
    // Reads into a 64-byte buffer whose bytes past `wanted` must stay as they were.
    Result Read(TPipeHandle h, std::uint32_t wanted) {
        constexpr std::uint8_t Guard = 0xA5;
        std::array<std::uint8_t, 64> buffer{};
        buffer.fill(Guard);
        Result r;
        r.count = 0xDEAD;
        r.ok = FLib.Read(h, buffer.data(), wanted, &r.count, Board::TimeoutMs) != 0;
        r.error = r.ok ? E::Success : FLib.LastError();
        EXPECT_LE(r.count, wanted);
        for (std::size_t i = wanted; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], Guard) << "read wrote past " << wanted << " bytes, at " << i;
        }
        r.data.assign(buffer.begin(), buffer.begin() + std::min(r.count, wanted));
        return r;
    }

    vboard::VirtualBus FBus;
    // Made after the bus, so the boards are there when libusb starts.
    LibusbAPI FLib;
};

class TwoBoards : public OnBoard {
protected:
    TwoBoards() : OnBoard(2) {}
};

class ThreeBoards : public OnBoard {
protected:
    ThreeBoards() : OnBoard(3) {}
};

TEST(Count, FollowsTheBoardsOnTheBus) {
    for (int n : {0, 1, 2, 3}) {
        SCOPED_TRACE(n);
        vboard::VirtualBus bus(n);
        LibusbAPI lib;
        EXPECT_EQ(lib.DeviceCount(DeviceId), static_cast<std::uint32_t>(n));
        EXPECT_EQ(lib.DeviceCount("VID_04D8&PID_000C"), static_cast<std::uint32_t>(n));
        EXPECT_EQ(lib.DeviceCount("vid_04d8&pid_000d"), 0u);
    }
}

TEST_F(ThreeBoards, CountFollowsUnplugAndPlug) {
    ASSERT_TRUE(FBus.unplug(1));
    EXPECT_TRUE(WaitForCount(FLib, 2));
    ASSERT_TRUE(FBus.unplug(0));
    EXPECT_TRUE(WaitForCount(FLib, 1));
    FBus.plug(1);
    FBus.plug(0);
    EXPECT_TRUE(WaitForCount(FLib, 3));
}

// Instance i must be the same board however the list is enumerated: a board
// plugged back gets a higher device address than the others, but keeps its
// port, and so its place.
TEST_F(ThreeBoards, InstancesFollowThePortsNotTheAddresses) {
    ASSERT_TRUE(FBus.unplug(0));
    ASSERT_TRUE(WaitForCount(FLib, 2));
    ASSERT_TRUE(FBus.plug(0));
    ASSERT_TRUE(WaitForCount(FLib, 3));
    ASSERT_GT(FBus.address(0), FBus.address(2));

    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const TPipeHandle out = FLib.Open(i, DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0);
        ASSERT_NE(out, InvalidPipe);
        EXPECT_TRUE(Write(out, Led(true)).ok);
        FLib.Close(out);
        for (int b = 0; b < 3; ++b) {
            EXPECT_EQ(FBus.led3(b), b <= static_cast<int>(i)) << "board " << b;
        }
    }
    for (std::uint32_t i = 0; i < 3; ++i) {
        const TPipeHandle probe = FLib.Open(i, DeviceId, nullptr, UsbAPI::DirIn, 0);
        EXPECT_NE(probe, InvalidPipe) << i;
        FLib.Close(probe);
    }
    EXPECT_EQ(FLib.Open(3, DeviceId, nullptr, UsbAPI::DirIn, 0), InvalidPipe);
    EXPECT_EQ(FLib.LastError(), E::FileNotFound);
}

TEST_F(TwoBoards, EachInstanceTalksToItsOwnBoard) {
    FBus.setVersion(1, {2, 15});
    for (std::uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Pair p = OpenPair(i);
        ASSERT_NE(p.out, InvalidPipe);
        ASSERT_NE(p.in, InvalidPipe);
        EXPECT_TRUE(Write(p.out, VersionRequest).ok);
        const Result r = Read(p.in, Board::VersionReplyLength);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.data, i == 0 ? Bytes({0, 2, 0, 1}) : Bytes({0, 2, 15, 2}));
        Close(p);
    }
    EXPECT_EQ(FBus.received(0), std::vector<Bytes>{VersionRequest});
    EXPECT_EQ(FBus.received(1), std::vector<Bytes>{VersionRequest});
}

TEST_F(OnBoard, OpenAndClose) {
    const Pair p = OpenPair();
    const TPipeHandle probe = FLib.Open(0, DeviceId, nullptr, UsbAPI::DirIn, 0);
    for (TPipeHandle h : {p.out, p.in, probe}) {
        EXPECT_NE(h, InvalidPipe);
    }
    EXPECT_NE(p.out, p.in);
    EXPECT_NE(probe, p.out);
    EXPECT_NE(probe, p.in);
    // One device handle for all three.
    EXPECT_EQ(ProcessState::FdsOn(FBus.devnode(0)), 2u) << "the bus's own and ours";

    // The board has endpoint 1 only, and there is one board.
    EXPECT_EQ(FLib.Open(0, DeviceId, "\\MCHP_EP2", UsbAPI::DirOut, 0), InvalidPipe);
    EXPECT_EQ(FLib.LastError(), E::FileNotFound);
    EXPECT_EQ(FLib.Open(1, DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0), InvalidPipe);
    EXPECT_EQ(FLib.LastError(), E::FileNotFound);

    // Pipes serve their own direction only, probes nothing.
    EXPECT_EQ(Read(p.out, 4).error, E::InvalidHandle);
    EXPECT_EQ(Write(p.in, VersionRequest).error, E::InvalidHandle);
    EXPECT_EQ(Read(probe, 4).error, E::InvalidHandle);
    EXPECT_EQ(Write(probe, VersionRequest).error, E::InvalidHandle);
    EXPECT_TRUE(FBus.received(0).empty());

    FLib.Close(probe);
    FLib.Close(p.out);
    EXPECT_TRUE(Write(p.out, VersionRequest).error == E::InvalidHandle);
    EXPECT_EQ(ProcessState::FdsOn(FBus.devnode(0)), 2u) << "the IN pipe keeps the device open";
    FLib.Close(p.in);
    EXPECT_EQ(ProcessState::FdsOn(FBus.devnode(0)), 1u) << "closed with its last pipe";
    EXPECT_EQ(Read(p.in, 4).error, E::InvalidHandle);
    // Closing again, or -1, does no harm.
    Close(p);
    FLib.Close(InvalidPipe);
}

// A pipe claims the interface; closing the last one gives it back, so another
// program can have the board.
TEST_F(OnBoard, PipesHoldTheInterfaceUntilClosed) {
    LibusbAPI other;
    const Pair p = OpenPair();
    ASSERT_NE(p.out, InvalidPipe);
    // A probe claims nothing.
    const TPipeHandle probe = other.Open(0, DeviceId, nullptr, UsbAPI::DirIn, 0);
    EXPECT_NE(probe, InvalidPipe);
    other.Close(probe);
    EXPECT_EQ(other.Open(0, DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0), InvalidPipe);
    EXPECT_EQ(other.LastError(), E::Busy);
    Close(p);
    const TPipeHandle out = other.Open(0, DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0);
    EXPECT_NE(out, InvalidPipe);
    other.Close(out);
}

// As with usbfs, closing the descriptor gives up its claim: a program that
// ended without releasing the interface does not keep the board from us.
TEST_F(OnBoard, ClosedDescriptorGivesUpItsClaim) {
    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), LIBUSB_SUCCESS);
    libusb_device_handle* handle =
        libusb_open_device_with_vid_pid(context, Board::VendorId, Board::ProductId);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(libusb_claim_interface(handle, Board::Interface), LIBUSB_SUCCESS);
    libusb_close(handle);
    libusb_exit(context);

    const TPipeHandle out = FLib.Open(0, DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0);
    EXPECT_NE(out, InvalidPipe) << "error " << FLib.LastError();
    EXPECT_TRUE(Write(out, Led(true)).ok);
    EXPECT_TRUE(FBus.led3(0));
    FLib.Close(out);
}

struct Command {
    const char* what;
    Bytes request;
    std::uint32_t wanted; // 0: no reply to read
    Result reply;
    std::optional<bool> led; // LED 3 afterwards, when the command sets it
};

TEST_F(OnBoard, CommandsAndReplies) {
    FBus.setVersion(0, {2, 15});
    Bytes echo = TestPattern();
    const Command commands[] = {
        {"version", VersionRequest, 4, {true, 4, E::Success, {0, 2, 15, 2}}, std::nullopt},
        {"echo", TestPattern(), 50, {true, 50, E::Success, echo}, std::nullopt},
        {"LED on", Led(true), 0, {}, true},
        {"LED on again", Led(true), 0, {}, true},
        {"LED off", Led(false), 0, {}, false},
        // A reply longer than asked for fails, and only what was asked for is kept.
        {"version, 2 wanted", VersionRequest, 2, {false, 2, E::MoreData, {0, 2}}, std::nullopt},
        {"echo, 49 wanted",
         TestPattern(),
         49,
         {false, 49, E::MoreData, Bytes(echo.begin(), echo.end() - 1)},
         std::nullopt},
        // The firmware ignores what it does not know: the read times out.
        {"unknown command", {0x55, 0x02}, 4, {false, 0, E::SemTimeout, {}}, std::nullopt},
    };
    const Pair p = OpenPair();
    ASSERT_NE(p.out, InvalidPipe);
    ASSERT_NE(p.in, InvalidPipe);
    for (const Command& c : commands) {
        SCOPED_TRACE(c.what);
        const Result w = Write(p.out, c.request);
        EXPECT_TRUE(w.ok);
        EXPECT_EQ(w.count, c.request.size());
        if (c.wanted > 0) {
            const Result r = Read(p.in, c.wanted);
            EXPECT_EQ(r.ok, c.reply.ok);
            EXPECT_EQ(r.count, c.reply.count);
            EXPECT_EQ(r.error, c.reply.error);
            EXPECT_EQ(r.data, c.reply.data);
        }
        if (c.led) {
            EXPECT_EQ(FBus.led3(0), *c.led);
        }
        EXPECT_EQ(FBus.received(0).back(), c.request);
    }
    Close(p);
}

struct FaultCase {
    Fault fault;
    Result write;               // of the version request
    std::optional<Result> read; // of its reply, when the write went through
};

const Result Written{true, 2, E::Success, {}};

// Each fault of the board and what the window learns of it: the result of the
// write and the read of one version exchange, and the last-error code. The
// fault must not outlast its exchange.
const FaultCase FaultCases[] = {
    {Fault::NoReply, Written, Result{false, 0, E::SemTimeout, {}}},
    {Fault::ShortReply, Written, Result{true, 3, E::Success, {0, 2, 0}}},
    {Fault::LongReply, Written, Result{false, 4, E::MoreData, {0, 2, 0, 1}}},
    {Fault::WrongCode, Written, Result{true, 4, E::Success, {1, 2, 0, 1}}},
    {Fault::StallOut, {false, 0, E::GenFailure, {}}, std::nullopt},
    {Fault::StallIn, Written, Result{false, 0, E::GenFailure, {}}},
    {Fault::Gone, Written, Result{false, 0, E::DeviceNotConnected, {}}},
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << vboard::faultName(c.fault);
}

class Faulty : public OnBoard, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faulty, ExchangeFailsWithItsCode) {
    const FaultCase& c = GetParam();
    FBus.setFault(0, c.fault, FaultMode::Once);
    const Pair p = OpenPair();
    ASSERT_NE(p.out, InvalidPipe);
    ASSERT_NE(p.in, InvalidPipe);
    const Result w = Write(p.out, VersionRequest);
    EXPECT_EQ(w.ok, c.write.ok);
    EXPECT_EQ(w.count, c.write.count);
    EXPECT_EQ(w.error, c.write.error);
    if (c.read) {
        const Result r = Read(p.in, Board::VersionReplyLength);
        EXPECT_EQ(r.ok, c.read->ok);
        EXPECT_EQ(r.count, c.read->count);
        EXPECT_EQ(r.error, c.read->error);
        EXPECT_EQ(r.data, c.read->data);
    }
    Close(p);

    // The board answers the next exchange (plugged back if it went away).
    if (!FBus.plugged(0)) {
        ASSERT_TRUE(FBus.plug(0));
        ASSERT_TRUE(WaitForCount(FLib, 1));
    }
    const Pair q = OpenPair();
    EXPECT_TRUE(Write(q.out, VersionRequest).ok);
    const Result again = Read(q.in, Board::VersionReplyLength);
    EXPECT_TRUE(again.ok) << "error " << again.error;
    EXPECT_EQ(again.data, Bytes({0, 2, 0, 1}));
    Close(q);
}

std::string FaultCaseName(const ::testing::TestParamInfo<FaultCase>& info) {
    std::string name(vboard::faultName(info.param.fault));
    std::erase(name, '-');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Board, Faulty, ::testing::ValuesIn(FaultCases), FaultCaseName);

TEST_F(OnBoard, RefusedOpenIsAccessDenied) {
    FBus.setFault(0, Fault::NoAccess, FaultMode::Always);
    EXPECT_EQ(FLib.DeviceCount(DeviceId), 1u) << "counting opens nothing";
    EXPECT_EQ(FLib.Open(0, DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0), InvalidPipe);
    EXPECT_EQ(FLib.LastError(), E::AccessDenied);
    EXPECT_EQ(FLib.Open(0, DeviceId, UsbAPI::InPipeName, UsbAPI::DirIn, 0), InvalidPipe);
    EXPECT_EQ(FLib.LastError(), E::AccessDenied);
    EXPECT_EQ(FLib.Open(0, DeviceId, nullptr, UsbAPI::DirIn, 0), InvalidPipe);
    EXPECT_EQ(FLib.LastError(), E::AccessDenied);

    // Once: the first open is refused, the next one goes through.
    FBus.setFault(0, Fault::NoAccess, FaultMode::Once);
    EXPECT_EQ(FLib.Open(0, DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0), InvalidPipe);
    EXPECT_EQ(FLib.LastError(), E::AccessDenied);
    const TPipeHandle in = FLib.Open(0, DeviceId, UsbAPI::InPipeName, UsbAPI::DirIn, 0);
    EXPECT_NE(in, InvalidPipe);
    FLib.Close(in);
    EXPECT_EQ(ProcessState::FdsOn(FBus.devnode(0)), 1u);
}

// Handles opened before the board went away fail as "not connected", close
// without harm, and leave nothing open.
TEST_F(OnBoard, UnpluggedUnderOpenPipes) {
    const std::size_t fds = ProcessState::FdCount();
    const Pair p = OpenPair();
    ASSERT_NE(p.in, InvalidPipe);
    ASSERT_TRUE(FBus.unplug(0));
    EXPECT_EQ(Write(p.out, VersionRequest).error, E::DeviceNotConnected);
    EXPECT_EQ(Read(p.in, 4).error, E::DeviceNotConnected);
    Close(p);
    EXPECT_TRUE(WaitForCount(FLib, 0));
    EXPECT_EQ(FLib.Open(0, DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0), InvalidPipe);
    EXPECT_EQ(FLib.LastError(), E::FileNotFound);
    // The bus's own descriptor on the node went with the board.
    EXPECT_EQ(ProcessState::WaitForFdCount(fds - 1), fds - 1)
        << ProcessState::Describe(ProcessState::OpenFds());

    ASSERT_TRUE(FBus.plug(0));
    ASSERT_TRUE(WaitForCount(FLib, 1));
    const Pair q = OpenPair();
    EXPECT_TRUE(Write(q.out, VersionRequest).ok);
    EXPECT_TRUE(Read(q.in, 4).ok);
    Close(q);
}

// A thousand of each: pipe pairs with an exchange, probes, and refused opens.
TEST_F(OnBoard, ThousandOpenCloseCyclesLeaveNothingOpen) {
    constexpr int Cycles = 1000;
    auto cycle = [&] {
        const Pair p = OpenPair();
        const TPipeHandle probe = FLib.Open(0, DeviceId, nullptr, UsbAPI::DirIn, 0);
        const bool ok = p.out != InvalidPipe && p.in != InvalidPipe && probe != InvalidPipe &&
                        Write(p.out, VersionRequest).ok && Read(p.in, Board::VersionReplyLength).ok;
        FLib.Close(probe);
        Close(p);
        return ok;
    };
    // Before anything was opened on the node: the bus closes its end of a
    // closed descriptor only a moment later.
    const auto before = ProcessState::OpenFds();

    int good = 0;
    for (int i = 0; i < Cycles; ++i) {
        good += cycle() ? 1 : 0;
    }
    EXPECT_EQ(good, Cycles);
    FBus.setFault(0, Fault::NoAccess, FaultMode::Always);
    int refused = 0;
    for (int i = 0; i < Cycles; ++i) {
        refused += FLib.Open(0, DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0) == InvalidPipe &&
                           FLib.LastError() == E::AccessDenied
                       ? 1
                       : 0;
    }
    EXPECT_EQ(refused, Cycles);

    EXPECT_EQ(ProcessState::WaitForFdCount(before.size()), before.size())
        << "before:\n"
        << ProcessState::Describe(before) << "after:\n"
        << ProcessState::Describe(ProcessState::OpenFds());
    EXPECT_EQ(ProcessState::FdsOn(FBus.devnode(0)), 1u) << "only the bus's own";
}

} // namespace
