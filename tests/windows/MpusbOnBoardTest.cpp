// MpusbAPI on our MPUSBAPI.dll: the device library as the Windows program
// gets it, against the same cases as the libusb backend on the virtual bus.
// Each test loads the DLL afresh with its own setup, control file and log.
#include "MpusbAPI.h"
#include "UsbContractCases.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace E = UsbAPI::Error;
using UsbAPI::DeviceId;
using UsbAPI::InvalidPipe;
using UsbAPI::TPipeHandle;
using UsbContract::Bytes;
using UsbContract::Led;
using UsbContract::Pair;
using UsbContract::Result;
using UsbContract::VersionRequest;

// Fixture that gives each test its own DLL instance and its own folder. Tests steer the boards
// through the control file and watch them through the log. Control() by itself changes nothing:
// the lines are taken at the next library operation, so a test follows it with a call such as
// Count().
class OnDll : public ::testing::Test {
protected:
    // VBOARD_SETUP of the test: one board with firmware 1.0 unless told.
    virtual std::string Setup() const { return "verbose on"; }

    void SetUp() override {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps test programs running at the same time apart, and the test name
        // keeps the tests of one program apart.
        FDir = std::string(temp) + "vboard-" + std::to_string(GetCurrentProcessId()) + "-" +
               test->name();
        // Parameterized tests have names like "CountFollowsTheSetup/0". Windows takes "/" as a
        // path separator, and CreateDirectoryA makes only the last level, so the name becomes
        // "CountFollowsTheSetup-0".
        for (char& c : FDir) {
            c = c == '/' ? '-' : c;
        }
        CreateDirectoryA(FDir.c_str(), nullptr);
        FControl = FDir + "\\control.txt";
        FLog = FDir + "\\log.txt";
        // The three variables are set before Bind, so they are in place when the DLL is loaded
        // into this process.
        SetEnvironmentVariableA("VBOARD_SETUP", Setup().c_str());
        SetEnvironmentVariableA("VBOARD_CONTROL", FControl.c_str());
        SetEnvironmentVariableA("VBOARD_LOG", FLog.c_str());
        std::string why;
        FLib = MpusbAPI::Bind(&why);
        // A fatal failure here skips the test body, but GoogleTest still runs TearDown, which
        // copes with a null FLib.
        ASSERT_TRUE(FLib) << why;
    }

    void TearDown() override {
        FLib.reset(); // unloads the DLL, and with it its boards
        // Either file may be absent, as when a test never called Control(); the failed delete is
        // ignored. Both have to go first, since RemoveDirectoryA removes only an empty folder.
        DeleteFileA(FControl.c_str());
        DeleteFileA(FLog.c_str());
        RemoveDirectoryA(FDir.c_str());
    }

    // Lines for the DLL to take before its next operation.
    void Control(const std::string& lines) {
        // Appending keeps lines that were not taken yet. The temporary stream closes at the end of
        // this statement, so the lines are in the file before the next library call.
        std::ofstream(FControl, std::ios::app) << lines << "\n";
    }

    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::ifstream in(FLog);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // The last log line that starts with `prefix`, without it.
    std::string LastLogged(const std::string& prefix) const {
        // Later matches overwrite earlier ones, so the newest wins. With no match the result is
        // empty.
        std::string found;
        for (const std::string& line : LogLines()) {
            if (line.rfind(prefix, 0) == 0) {
                found = line.substr(prefix.size());
            }
        }
        return found;
    }

    // Asks the board for its state by way of the log: the count is there only to make the DLL take
    // the "status" line, whose answer is then the newest "board 0: " line. Each call therefore
    // adds to the log.
    bool Led3() {
        Control("status");
        FLib->DeviceCount(DeviceId);
        return LastLogged("vboard: board 0: ").find("LED 3 on") != std::string::npos;
    }

    Bytes LastReceived() const {
        Bytes packet;
        std::istringstream hex(LastLogged("vboard: board 0 OUT: "));
        // The bytes are read as unsigned numbers because extracting into a uint8_t would take
        // single characters. "00 02" gives {0, 2}; no logged packet gives an empty result, which
        // tests use to show that nothing reached the board.
        for (unsigned byte = 0; hex >> std::hex >> byte;) {
            packet.push_back(static_cast<std::uint8_t>(byte));
        }
        return packet;
    }

    std::uint32_t Count() { return FLib->DeviceCount(DeviceId); }
    Pair OpenPair(std::uint32_t instance = 0) { return UsbContract::OpenPair(*FLib, instance); }
    void Close(const Pair& p) { UsbContract::ClosePair(*FLib, p); }
    Result Write(TPipeHandle h, const Bytes& request) {
        return UsbContract::Write(*FLib, h, request);
    }
    Result Read(TPipeHandle h, std::uint32_t wanted, std::uint32_t timeoutMs = Board::TimeoutMs) {
        return UsbContract::Read(*FLib, h, wanted, timeoutMs);
    }

    std::string FDir, FControl, FLog;
    std::unique_ptr<MpusbAPI> FLib;
};

struct CountCase {
    const char* setup;
    std::uint32_t count;
};

class Boards : public OnDll, public ::testing::WithParamInterface<CountCase> {
protected:
    // OnDll::SetUp calls this virtual method, so the parameter reaches VBOARD_SETUP before the DLL
    // is bound.
    std::string Setup() const override { return GetParam().setup; }
};

TEST_P(Boards, CountFollowsTheSetup) {
    EXPECT_EQ(Count(), GetParam().count);
    // Ids match in any letter case, and a different product id counts no boards.
    EXPECT_EQ(FLib->DeviceCount("VID_04D8&PID_000C"), GetParam().count);
    EXPECT_EQ(FLib->DeviceCount("vid_04d8&pid_000d"), 0u);
}

// One board is there before any command, so "add; add" makes 1 + 2 = 3, and two adds with one
// unplug make 1 + 2 - 1 = 2. Commands may be separated by semicolons or by line breaks.
const CountCase CountCases[] = {
    {"unplug 0", 0}, {"", 1}, {"add", 2}, {"add; add", 3}, {"add\nadd\nunplug 1", 2},
};
INSTANTIATE_TEST_SUITE_P(Setup, Boards, ::testing::ValuesIn(CountCases));

class ThreeBoards : public OnDll {
protected:
    std::string Setup() const override { return "add;add;version 1 2.15"; }
};

TEST_F(ThreeBoards, CountFollowsUnplugAndPlug) {
    // Counts go 3, 2, 1 and back to 3. Commands name a board by its fixed number, which unplugging
    // another board does not shift.
    Control("unplug 1");
    EXPECT_EQ(Count(), 2u);
    Control("unplug 0");
    EXPECT_EQ(Count(), 1u);
    Control("plug 1\nplug 0");
    EXPECT_EQ(Count(), 3u);
}

// Instance i is the i-th board plugged in.
TEST_F(ThreeBoards, InstancesAreThePluggedBoardsInOrder) {
    auto versionOf = [&](std::uint32_t instance) {
        const Pair p = OpenPair(instance);
        Write(p.out, VersionRequest);
        const Result r = Read(p.in, Board::VersionReplyLength);
        Close(p);
        return r.data;
    };
    // The last two bytes are the minor and then the major version: firmware 1.0 replies {0, 2, 0,
    // 1}, and 2.15 replies {0, 2, 15, 2}.
    EXPECT_EQ(versionOf(0), Bytes({0, 2, 0, 1}));
    EXPECT_EQ(versionOf(1), Bytes({0, 2, 15, 2}));
    // With board 0 gone, board 1 moves up to instance 0. Two boards remain as instances 0 and 1,
    // so opening instance 2 finds nothing.
    Control("unplug 0");
    EXPECT_EQ(versionOf(0), Bytes({0, 2, 15, 2}));
    EXPECT_EQ(FLib->Open(2, DeviceId, nullptr, UsbAPI::DirIn, 0), InvalidPipe);
    EXPECT_EQ(FLib->LastError(), E::FileNotFound);
}

struct OpenCase {
    const char* what;
    std::uint32_t instance;
    const char* deviceId;
    const char* pipeName;
    std::uint32_t direction;
    std::uint32_t reserved;
    std::uint32_t error; // Success: the open works
};

// A board or pipe that is not there gives FileNotFound, while a malformed argument gives
// InvalidParameter. An open without a pipe name succeeds as long as the board is present.
const OpenCase OpenCases[] = {
    {"out", 0, DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0, E::Success},
    {"in", 0, DeviceId, UsbAPI::InPipeName, UsbAPI::DirIn, 0, E::Success},
    {"probe", 0, DeviceId, nullptr, UsbAPI::DirIn, 0, E::Success},
    {"names in any case", 0, "VID_04D8&PID_000C", "\\mchp_ep1", UsbAPI::DirOut, 0, E::Success},
    {"endpoint 2", 0, DeviceId, "\\MCHP_EP2", UsbAPI::DirOut, 0, E::FileNotFound},
    {"second board", 1, DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0, E::FileNotFound},
    {"other product", 0, "vid_04d8&pid_000d", nullptr, UsbAPI::DirIn, 0, E::FileNotFound},
    {"no id", 0, nullptr, UsbAPI::OutPipeName, UsbAPI::DirOut, 0, E::InvalidParameter},
    {"direction 2", 0, DeviceId, UsbAPI::OutPipeName, 2, 0, E::InvalidParameter},
    {"reserved 1", 0, DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 1, E::InvalidParameter},
};

class Opens : public OnDll, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(Opens, GiveAHandleOrTheirError) {
    const OpenCase& c = GetParam();
    const TPipeHandle h = FLib->Open(c.instance, c.deviceId, c.pipeName, c.direction, c.reserved);
    if (c.error == E::Success) {
        EXPECT_NE(h, InvalidPipe);
    } else {
        EXPECT_EQ(h, InvalidPipe);
        // The error is checked only after a failed open, because a success leaves the previous
        // code standing.
        EXPECT_EQ(FLib->LastError(), c.error);
    }
    // In the failing cases this closes InvalidPipe, which does no harm.
    FLib->Close(h);
}

// GoogleTest accepts only letters, digits and underscores in a test name, so "names in any case"
// becomes "names_in_any_case".
INSTANTIATE_TEST_SUITE_P(Dll, Opens, ::testing::ValuesIn(OpenCases), [](const auto& info) {
    std::string name;
    for (const char* c = info.param.what; *c != '\0'; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    return name;
});

TEST_F(OnDll, PipesServeTheirOwnDirectionOnly) {
    const Pair p = OpenPair();
    // A handle opened without a pipe name can be neither read nor written.
    const TPipeHandle probe = FLib->Open(0, DeviceId, nullptr, UsbAPI::DirIn, 0);
    EXPECT_NE(p.out, p.in);
    EXPECT_EQ(Read(p.out, 4).error, E::InvalidHandle);
    EXPECT_EQ(Write(p.in, VersionRequest).error, E::InvalidHandle);
    EXPECT_EQ(Read(probe, 4).error, E::InvalidHandle);
    EXPECT_EQ(Write(probe, VersionRequest).error, E::InvalidHandle);
    // The refused writes must not have reached the board either, so the log holds no OUT packet.
    EXPECT_EQ(LastReceived(), Bytes());
    FLib->Close(probe);
    FLib->Close(p.out);
    EXPECT_EQ(Write(p.out, VersionRequest).error, E::InvalidHandle);
    FLib->Close(p.in);
    EXPECT_EQ(Read(p.in, 4).error, E::InvalidHandle);
    // Closing again, or -1, does no harm.
    Close(p);
    FLib->Close(InvalidPipe);
}

TEST_F(OnDll, LastErrorStaysUntilTheNextFailure) {
    const Pair p = OpenPair();
    // Nothing was requested yet, so a read with time-out 0 fails at once and leaves the code that
    // the successful calls below must not clear.
    EXPECT_EQ(Read(p.in, 4, 0).error, E::SemTimeout);
    EXPECT_TRUE(Write(p.out, VersionRequest).ok);
    EXPECT_TRUE(Read(p.in, 4).ok);
    EXPECT_EQ(FLib->LastError(), E::SemTimeout);
    Close(p);
}

class Firmware215 : public OnDll {
protected:
    std::string Setup() const override { return "version 2.15;verbose on"; }
};

TEST_F(Firmware215, CommandsAndReplies) {
    // The shared cases cannot see the LED or the received packet through the library, so they get
    // both through these callbacks, here answered from the log.
    UsbContract::ExpectCommandReplies(
        *FLib, [&] { return Led3(); }, [&] { return LastReceived(); });
}

class Faulty : public OnDll, public ::testing::WithParamInterface<UsbContract::FaultCase> {};

TEST_P(Faulty, ExchangeFailsWithItsCode) {
    Control("fault 0 " + std::string(vboard::faultName(GetParam().fault)) + " once");
    UsbContract::ExpectFaultedExchange(*FLib, GetParam());
    // The board answers the next exchange (plugged back if it went away).
    Control("plug 0");
    // The count makes the DLL take "plug 0" and shows that there is still exactly one board, also
    // after faults that never unplugged it.
    EXPECT_EQ(Count(), 1u);
    UsbContract::ExpectGoodExchange(*FLib);
}

INSTANTIATE_TEST_SUITE_P(Board, Faulty, ::testing::ValuesIn(UsbContract::FaultCases),
                         UsbContract::FaultCaseName);

TEST_F(OnDll, FullBuffersTimeTheWriteOut) {
    UsbContract::ExpectFullBuffersTimeTheWriteOut(*FLib, [&] { return LastReceived(); });
}

// A write waiting for a free buffer goes on as soon as a read frees one,
// however long its time-out.
TEST_F(OnDll, WaitingWriteGoesOnWhenAReplyIsRead) {
    const Pair p = OpenPair();
    // These two unread requests take up the buffers, so the third write has to wait. The fatal
    // checks come before the thread starts: returning with a joinable std::thread would terminate
    // the program.
    ASSERT_TRUE(Write(p.out, VersionRequest).ok);
    ASSERT_TRUE(Write(p.out, VersionRequest).ok);
    Result blocked;
    std::thread writer([&] { blocked = UsbContract::Write(*FLib, p.out, Led(true), 60000); });
    // Gives the writer time to start waiting. If it is slower than this, the write finds a free
    // buffer and the test still passes.
    Sleep(100);
    EXPECT_TRUE(Read(p.in, 4).ok);
    // The join also makes it safe to read `blocked`, which the other thread writes.
    writer.join();
    EXPECT_TRUE(blocked.ok);
    EXPECT_TRUE(Led3());
    Close(p);
}

TEST_F(OnDll, RefusedOpenIsAccessDenied) {
    Control("fault no-access always");
    EXPECT_EQ(Count(), 1u) << "counting opens nothing";
    UsbContract::ExpectOpensRefused(*FLib);
    Control("fault no-access once");
    UsbContract::ExpectFirstOpenRefused(*FLib);
}

// Handles opened before the board went away fail as "not connected", even
// once it is back, and close without harm.
TEST_F(OnDll, UnpluggedUnderOpenPipes) {
    const Pair p = OpenPair();
    ASSERT_NE(p.in, InvalidPipe);
    Control("unplug 0");
    EXPECT_EQ(Write(p.out, VersionRequest).error, E::DeviceNotConnected);
    EXPECT_EQ(Read(p.in, 4).error, E::DeviceNotConnected);
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(FLib->Open(0, DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0), InvalidPipe);
    EXPECT_EQ(FLib->LastError(), E::FileNotFound);

    Control("plug 0");
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(Write(p.out, VersionRequest).error, E::DeviceNotConnected);
    Close(p);
    UsbContract::ExpectGoodExchange(*FLib);
}

// A read waiting for a reply sees an unplug written while it waits.
TEST_F(OnDll, UnplugEndsAWaitingRead) {
    const Pair p = OpenPair();
    std::thread user([&] {
        // This thread only appends to the control file and leaves FLib to the main thread, which
        // is inside Read by then.
        Sleep(100);
        Control("unplug 0");
    });
    // A read that missed the unplug would end after a minute with a time-out code instead, so the
    // expected error tells the two apart.
    EXPECT_EQ(Read(p.in, 4, 60000).error, E::DeviceNotConnected);
    user.join();
    Close(p);
}

struct ControlCase {
    const char* line;
    const char* logged; // the line's answer in the log
};

const ControlCase ControlCases[] = {
    {"status", "vboard: board 0: plugged, firmware 1.0, LED 3 off, faults: none"},
    {"fault stall-in always", "vboard: fault stall-in always"},
    {"add 3.1", "vboard: board 1 plugged in"},
    {"unplug 0", "vboard: board 0 unplugged"},
    {"fault 3 gone once", "vboard: control: no board 3 (there are 1)"},
    {"frobnicate", "vboard: control: unknown command 'frobnicate' (try: help)"},
    {"# a comment", ""},
};

class ControlLines : public OnDll, public ::testing::WithParamInterface<ControlCase> {
protected:
    std::string Setup() const override { return ""; }
};

TEST_P(ControlLines, AnswerInTheLog) {
    Control(GetParam().line);
    Count();
    const auto lines = LogLines();
    // An empty log counts as an empty answer, since back() must not be called on an empty vector.
    EXPECT_EQ(lines.empty() ? "" : lines.back(), GetParam().logged);
    // Taken: the next operation does not run it again.
    Count();
    EXPECT_EQ(LogLines().size(), lines.size());
}

INSTANTIATE_TEST_SUITE_P(Dll, ControlLines, ::testing::ValuesIn(ControlCases));

// The DLL's own side of the contract, without MpusbAPI in between, which
// keeps -1 from it: close with -1 does no harm, and a read or write on it
// fails with ERROR_INVALID_HANDLE.
TEST(Exports, TakeMinusOne) {
    // The flag limits the search to the program's own folder, so a DLL of the same name elsewhere
    // is not picked up.
    HMODULE dll = LoadLibraryExA(Mpusb::DllName, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    ASSERT_NE(dll, nullptr);
    auto proc = [dll](Mpusb::Ordinal o) {
        return reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(o)));
    };
    auto close = reinterpret_cast<Mpusb::CloseFn>(proc(Mpusb::Close));
    auto read = reinterpret_cast<Mpusb::ReadFn>(proc(Mpusb::Read));
    auto write = reinterpret_cast<Mpusb::WriteFn>(proc(Mpusb::Write));
    close(InvalidPipe);
    std::uint8_t buffer[4] = {};
    // Starts at 7 so that the 0 expected below can only come from the DLL.
    std::uint32_t count = 7;
    EXPECT_EQ(read(InvalidPipe, buffer, 4, &count, 0), 0u);
    EXPECT_EQ(GetLastError(), E::InvalidHandle);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(write(InvalidPipe, buffer, 4, &count, 0), 0u);
    EXPECT_EQ(GetLastError(), E::InvalidHandle);
    FreeLibrary(dll);
}

} // namespace
