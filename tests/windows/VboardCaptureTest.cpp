// Our MPUSBAPI.dll with VBOARD_CAPTURE: the board's side of a session, against
// the program's own capture of it (CaptureLibrary over MpusbAPI). The bulk
// payloads of the two files are the same, in the same order.
#include "CaptureLibrary.h"
#include "MpusbAPI.h"
#include "PcapReader.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Bulk {
    char type;
    std::uint8_t endpoint;
    std::int32_t status;
    Bytes data;
    bool operator==(const Bulk&) const = default;
};

std::vector<Bulk> Read(const std::string& path) {
    std::string error;
    auto reader = Capture::PcapReader::OpenFile(path, &error);
    EXPECT_TRUE(reader) << error;
    std::vector<Bulk> out;
    if (!reader) {
        return out;
    }
    for (Capture::Packet p; reader->Next(p);) {
        out.push_back({p.type, p.endpoint, p.status, p.data});
    }
    EXPECT_EQ(reader->Error(), "");
    return out;
}

// The DLL bound afresh with these settings: VBOARD_SETUP, VBOARD_CAPTURE,
// VBOARD_REPLAY (empty: unset).
class Dll {
public:
    Dll(const char* setup, const std::string& capture, const std::string& replay) {
        SetEnvironmentVariableA("VBOARD_SETUP", setup);
        SetEnvironmentVariableA("VBOARD_CONTROL", (Temp() + "-control.txt").c_str());
        SetEnvironmentVariableA("VBOARD_CAPTURE", capture.empty() ? nullptr : capture.c_str());
        SetEnvironmentVariableA("VBOARD_REPLAY", replay.empty() ? nullptr : replay.c_str());
        std::string why;
        FDll = MpusbAPI::Bind(&why);
        EXPECT_TRUE(FDll) << why;
    }
    ~Dll() {
        SetEnvironmentVariableA("VBOARD_CAPTURE", nullptr);
        SetEnvironmentVariableA("VBOARD_REPLAY", nullptr);
    }
    Dll(const Dll&) = delete;
    Dll& operator=(const Dll&) = delete;
    UsbAPI::Library* operator->() { return FDll.get(); }
    UsbAPI::Library& operator*() { return *FDll; }
    explicit operator bool() const { return FDll != nullptr; }

    static std::string Temp() {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        return std::string(temp) + "vboard-capture-" + std::to_string(GetCurrentProcessId());
    }

private:
    std::unique_ptr<MpusbAPI> FDll;
};

// The version, the LED, and a read that gets nothing; the version's reply.
Bytes Session(UsbAPI::Library& usb) {
    const auto out = usb.Open(0, UsbAPI::DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0);
    const auto in = usb.Open(0, UsbAPI::DeviceId, UsbAPI::InPipeName, UsbAPI::DirIn, 0);
    const std::uint8_t version[] = {0x00, 0x02};
    const std::uint8_t led[] = {0x06, 0x03, 0x01};
    std::uint8_t reply[64] = {};
    std::uint32_t n = 0;
    EXPECT_EQ(usb.Write(out, version, 2, &n, 1000), 1u);
    EXPECT_EQ(usb.Read(in, reply, 4, &n, 1000), 1u);
    const Bytes got(reply, reply + n);
    EXPECT_EQ(usb.Write(out, led, 3, &n, 1000), 1u);
    // No reply to the LED: the read times out, and the program still sees
    // the time-out's code after the DLL wrote its records.
    EXPECT_EQ(usb.Read(in, reply, 4, &n, 100), 0u);
    EXPECT_EQ(usb.LastError(), UsbAPI::Error::SemTimeout);
    usb.Close(out);
    usb.Close(in);
    return got;
}

const std::vector<Bulk> Expected{
    {'S', 0x01, -115, {0x00, 0x02}}, {'C', 0x01, 0, {}},
    {'S', 0x81, -115, {}},           {'C', 0x81, 0, {0x00, 0x02, 15, 2}},
    {'S', 0x01, -115, {6, 3, 1}},    {'C', 0x01, 0, {}},
    {'S', 0x81, -115, {}},           {'C', 0x81, -110, {}},
};

TEST(VboardCapture, TheBoardsSideHoldsWhatTheProgramsSideHolds) {
    const std::string board = Dll::Temp() + "-board.pcap";
    const std::string program = Dll::Temp() + "-program.pcap";
    {
        Dll dll("version 2.15", board, "");
        ASSERT_TRUE(dll);
        auto usb = Capture::Wrap(*dll, program, {});
        ASSERT_TRUE(usb);
        Session(*usb);
    }
    EXPECT_EQ(Read(board), Expected);
    EXPECT_EQ(Read(program), Expected);
    DeleteFileA(board.c_str());
    DeleteFileA(program.c_str());
}

// Recorded on firmware 2.15, replayed on a board of 1.0 while recording
// again: the same answers, the same bytes on the wire.
TEST(VboardCapture, AReplayedBoardAnswersAsTheRecordedOneDid) {
    const std::string first = Dll::Temp() + "-first.pcap";
    const std::string second = Dll::Temp() + "-second.pcap";
    {
        Dll dll("version 2.15", first, "");
        ASSERT_TRUE(dll);
        Session(*dll);
    }
    {
        Dll dll("", second, first);
        ASSERT_TRUE(dll);
        EXPECT_EQ(Session(*dll), (Bytes{0x00, 0x02, 15, 2}));
    }
    EXPECT_EQ(Read(second), Read(first));
    EXPECT_EQ(Read(second), Expected);
    DeleteFileA(first.c_str());
    DeleteFileA(second.c_str());
}

} // namespace
