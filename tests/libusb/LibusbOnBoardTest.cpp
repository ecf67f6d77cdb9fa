// The real library on virtual boards: what the window gets from it when a
// board answers, misbehaves, goes away or comes back.
#include "BoardProtocol.h"
#include "LibusbAPI.h"
#include "ProcessState.h"
#include "UsbContractCases.h"
#include "VirtualBus.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace E = UsbAPI::Error;
using UsbAPI::DeviceId;
using UsbAPI::InvalidPipe;
using UsbAPI::TPipeHandle;
using UsbContract::Bytes;
using UsbContract::FaultCase;
using UsbContract::Led;
using UsbContract::Pair;
using UsbContract::Result;
using UsbContract::VersionRequest;
using vboard::Fault;
using vboard::FaultMode;

namespace {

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

// A survey as the window makes one: the count, then a probe of each index
// until that many answered.
struct SurveyResult {
    std::uint32_t count = 0;
    std::vector<std::uint32_t> found;
    std::map<std::uint32_t, std::uint32_t> errors; // index -> last error
};

SurveyResult Survey(LibusbAPI& lib) {
    SurveyResult s;
    s.count = lib.DeviceCount(DeviceId);
    for (std::uint32_t i = 0; i < UsbAPI::MaxInstances && s.found.size() < s.count; ++i) {
        const TPipeHandle h = lib.Open(i, DeviceId, nullptr, UsbAPI::DirIn, 0);
        if (h == InvalidPipe) {
            s.errors[i] = lib.LastError();
        } else {
            s.found.push_back(i);
            lib.Close(h);
        }
    }
    return s;
}

class OnBoard : public ::testing::Test {
protected:
    explicit OnBoard(int boards = 1) : FBus(boards) {}

    Pair OpenPair(std::uint32_t instance = 0) { return UsbContract::OpenPair(FLib, instance); }
    void Close(const Pair& p) { UsbContract::ClosePair(FLib, p); }
    Result Write(TPipeHandle h, const Bytes& request) {
        return UsbContract::Write(FLib, h, request);
    }
    Result Read(TPipeHandle h, std::uint32_t wanted) { return UsbContract::Read(FLib, h, wanted); }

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

// Started on first use, the object holds nothing of libusb until then, and
// its first count sees the bus as it is by then.
TEST(Start, OnFirstUseStartsWithTheFirstCount) {
    vboard::VirtualBus bus(2);
    ASSERT_TRUE(bus.unplug(1));
    const std::size_t fds = ProcessState::FdCount();
    LibusbAPI lib(LibusbAPI::Start::OnFirstUse);
    EXPECT_EQ(ProcessState::FdCount(), fds);
    EXPECT_EQ(lib.LastError(), E::Success);
    ASSERT_TRUE(bus.plug(1));

    EXPECT_EQ(Survey(lib).found, std::vector<std::uint32_t>({0, 1}));
    EXPECT_GT(ProcessState::FdCount(), fds);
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

TEST_F(OnBoard, CommandsAndReplies) {
    FBus.setVersion(0, {2, 15});
    UsbContract::ExpectCommandReplies(
        FLib, [&] { return FBus.led3(0); }, [&] { return FBus.received(0).back(); });
}

class Faulty : public OnBoard, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faulty, ExchangeFailsWithItsCode) {
    FBus.setFault(0, GetParam().fault, FaultMode::Once);
    UsbContract::ExpectFaultedExchange(FLib, GetParam());
    // The board answers the next exchange (plugged back if it went away).
    if (!FBus.plugged(0)) {
        ASSERT_TRUE(FBus.plug(0));
        ASSERT_TRUE(WaitForCount(FLib, 1));
    }
    UsbContract::ExpectGoodExchange(FLib);
}

INSTANTIATE_TEST_SUITE_P(Board, Faulty, ::testing::ValuesIn(UsbContract::FaultCases),
                         UsbContract::FaultCaseName);

TEST_F(OnBoard, FullBuffersTimeTheWriteOut) {
    UsbContract::ExpectFullBuffersTimeTheWriteOut(FLib, [&] { return FBus.received(0).back(); });
}

TEST_F(OnBoard, RefusedOpenIsAccessDenied) {
    FBus.setFault(0, Fault::NoAccess, FaultMode::Always);
    EXPECT_EQ(FLib.DeviceCount(DeviceId), 1u) << "counting opens nothing";
    UsbContract::ExpectOpensRefused(FLib);
    FBus.setFault(0, Fault::NoAccess, FaultMode::Once);
    UsbContract::ExpectFirstOpenRefused(FLib);
    EXPECT_EQ(ProcessState::FdsOn(FBus.devnode(0)), 1u);
}

TEST_F(OnBoard, RefusedSurveyProbesEveryIndexAndLeavesNothingOpen) {
    FBus.setFault(0, Fault::NoAccess, FaultMode::Always);
    const SurveyResult s = Survey(FLib);
    EXPECT_EQ(s.count, 1u);
    EXPECT_TRUE(s.found.empty());
    ASSERT_EQ(s.errors.size(), UsbAPI::MaxInstances);
    EXPECT_EQ(s.errors.at(0), E::AccessDenied);
    for (std::uint32_t i = 1; i < UsbAPI::MaxInstances; ++i) {
        EXPECT_EQ(s.errors.at(i), E::FileNotFound) << i;
    }
    EXPECT_EQ(ProcessState::FdsOn(FBus.devnode(0)), 1u) << "only the bus's own";
}

// Each survey lists the bus afresh, whatever the one before it saw.
TEST_F(ThreeBoards, EachSurveySeesTheBusAsItIsNow) {
    using Found = std::vector<std::uint32_t>;
    EXPECT_EQ(Survey(FLib).found, Found({0, 1, 2}));
    ASSERT_TRUE(FBus.unplug(1));
    ASSERT_TRUE(WaitForCount(FLib, 2));
    EXPECT_EQ(Survey(FLib).found, Found({0, 1}));
    ASSERT_TRUE(FBus.unplug(0));
    ASSERT_TRUE(FBus.unplug(2));
    ASSERT_TRUE(WaitForCount(FLib, 0));
    const SurveyResult none = Survey(FLib);
    EXPECT_EQ(none.count, 0u);
    EXPECT_TRUE(none.errors.empty()) << "no count, no probes";
    ASSERT_TRUE(FBus.plug(2));
    ASSERT_TRUE(WaitForCount(FLib, 1));
    EXPECT_EQ(Survey(FLib).found, Found({0}));
    ASSERT_TRUE(FBus.plug(0));
    ASSERT_TRUE(FBus.plug(1));
    ASSERT_TRUE(WaitForCount(FLib, 3));
    EXPECT_EQ(Survey(FLib).found, Found({0, 1, 2}));
}

// Probes answer from the count's list. A board gone since fails as a fresh
// list says, and so does the rest of that survey: the one left is instance 0.
TEST_F(TwoBoards, BoardUnpluggedBetweenCountAndProbe) {
    LibusbAPI other;
    const std::size_t fds = ProcessState::FdCount();
    ASSERT_EQ(FLib.DeviceCount(DeviceId), 2u);
    ASSERT_TRUE(FBus.unplug(0));
    ASSERT_TRUE(WaitForCount(other, 1)) << "the unplug has reached libusb";

    const TPipeHandle first = FLib.Open(0, DeviceId, nullptr, UsbAPI::DirIn, 0);
    EXPECT_NE(first, InvalidPipe) << "error " << FLib.LastError();
    FLib.Close(first);
    EXPECT_EQ(FLib.Open(1, DeviceId, nullptr, UsbAPI::DirIn, 0), InvalidPipe);
    EXPECT_EQ(FLib.LastError(), E::FileNotFound);

    const SurveyResult next = Survey(FLib);
    EXPECT_EQ(next.count, 1u);
    EXPECT_EQ(next.found, std::vector<std::uint32_t>{0});
    EXPECT_EQ(ProcessState::WaitForFdCount(fds - 1), fds - 1)
        << ProcessState::Describe(ProcessState::OpenFds());
}

// A board plugged after the count joins the next survey; a pipe open lists
// the bus afresh and finds it at once.
TEST_F(TwoBoards, BoardPluggedBetweenCountAndProbe) {
    LibusbAPI other;
    ASSERT_TRUE(FBus.unplug(1));
    ASSERT_TRUE(WaitForCount(FLib, 1));
    ASSERT_TRUE(FBus.plug(1));
    ASSERT_TRUE(WaitForCount(other, 2));

    EXPECT_EQ(FLib.Open(1, DeviceId, nullptr, UsbAPI::DirIn, 0), InvalidPipe);
    EXPECT_EQ(FLib.LastError(), E::FileNotFound);
    const Pair p = OpenPair(1);
    EXPECT_NE(p.out, InvalidPipe) << "error " << FLib.LastError();
    EXPECT_TRUE(Write(p.out, Led(true)).ok);
    EXPECT_TRUE(FBus.led3(1));
    Close(p);
    // The pipe ended the survey: probes list afresh too.
    const TPipeHandle probe = FLib.Open(1, DeviceId, nullptr, UsbAPI::DirIn, 0);
    EXPECT_NE(probe, InvalidPipe);
    FLib.Close(probe);

    const SurveyResult next = Survey(FLib);
    EXPECT_EQ(next.count, 2u);
    EXPECT_EQ(next.found, std::vector<std::uint32_t>({0, 1}));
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
