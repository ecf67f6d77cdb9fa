// Our MPUSBAPI.dll with VBOARD_CAPTURE: the board's side of a session, against
// the program's own capture of it (CaptureLibrary over MpusbAPI). The bulk
// payloads of the two files are the same, in the same order.
#include "CaptureLibrary.h"
#include "MpusbAPI.h"
#include "PcapReader.h"

#include <windows.h>

#include <gtest/gtest.h>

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

TEST(VboardCapture, TheBoardsSideHoldsWhatTheProgramsSideHolds) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string base =
        std::string(temp) + "vboard-capture-" + std::to_string(GetCurrentProcessId());
    const std::string board = base + "-board.pcap";
    const std::string program = base + "-program.pcap";
    SetEnvironmentVariableA("VBOARD_SETUP", "version 2.15");
    SetEnvironmentVariableA("VBOARD_CONTROL", (base + "-control.txt").c_str());
    SetEnvironmentVariableA("VBOARD_CAPTURE", board.c_str());
    {
        std::string why;
        auto dll = MpusbAPI::Bind(&why);
        ASSERT_TRUE(dll) << why;
        auto usb = Capture::Wrap(*dll, program, {});
        ASSERT_TRUE(usb);
        const auto out = usb->Open(0, UsbAPI::DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0);
        const auto in = usb->Open(0, UsbAPI::DeviceId, UsbAPI::InPipeName, UsbAPI::DirIn, 0);
        const std::uint8_t version[] = {0x00, 0x02};
        const std::uint8_t led[] = {0x06, 0x03, 0x01};
        std::uint8_t reply[64];
        std::uint32_t n = 0;
        EXPECT_EQ(usb->Write(out, version, 2, &n, 1000), 1u);
        EXPECT_EQ(usb->Read(in, reply, 4, &n, 1000), 1u);
        EXPECT_EQ(usb->Write(out, led, 3, &n, 1000), 1u);
        // No reply to the LED: the read times out, and the program still
        // sees the time-out's code after the DLL wrote its records.
        EXPECT_EQ(usb->Read(in, reply, 4, &n, 100), 0u);
        EXPECT_EQ(usb->LastError(), UsbAPI::Error::SemTimeout);
        usb->Close(out);
        usb->Close(in);
    }
    SetEnvironmentVariableA("VBOARD_CAPTURE", nullptr);
    const std::vector<Bulk> expected{
        {'S', 0x01, -115, {0x00, 0x02}}, {'C', 0x01, 0, {}},
        {'S', 0x81, -115, {}},           {'C', 0x81, 0, {0x00, 0x02, 15, 2}},
        {'S', 0x01, -115, {6, 3, 1}},    {'C', 0x01, 0, {}},
        {'S', 0x81, -115, {}},           {'C', 0x81, -110, {}},
    };
    EXPECT_EQ(Read(board), expected);
    EXPECT_EQ(Read(program), expected);
    DeleteFileA(board.c_str());
    DeleteFileA(program.c_str());
}

} // namespace
