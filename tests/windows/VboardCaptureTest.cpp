// Our MPUSBAPI.dll with VBOARD_CAPTURE: the board's side of a session, against
// the program's own capture of it (CaptureLibrary over MpusbAPI). The bulk
// payloads of the two files are the same, in the same order; the board's
// side holds each board's enumeration before them. With VBOARD_REPLAY the
// board answers, stalls and leaves as the recorded one did.
#include "CaptureLibrary.h"
#include "MpusbAPI.h"
#include "PcapReader.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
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

std::vector<Capture::Packet> Packets(const std::string& path) {
    std::string error;
    auto reader = Capture::PcapReader::OpenFile(path, &error);
    EXPECT_TRUE(reader) << error;
    std::vector<Capture::Packet> out;
    if (!reader) {
        return out;
    }
    for (Capture::Packet p; reader->Next(p);) {
        out.push_back(p);
    }
    EXPECT_EQ(reader->Error(), "");
    return out;
}

// The bulk records.
std::vector<Bulk> Read(const std::string& path) {
    std::vector<Bulk> out;
    for (const Capture::Packet& p : Packets(path)) {
        if (p.transfer == Usbmon::TransferBulk) {
            out.push_back({p.type, p.endpoint, p.status, p.data});
        }
    }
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

// The version, the LED, and a read after it (which a sound board leaves
// unanswered); what each call returned.
struct Calls {
    std::uint32_t results[4] = {};
    std::uint32_t lastError = 0; // after the last read
    Bytes version;
};

Calls Exchanges(UsbAPI::Library& usb, std::uint32_t versionTimeoutMs) {
    const auto out = usb.Open(0, UsbAPI::DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0);
    const auto in = usb.Open(0, UsbAPI::DeviceId, UsbAPI::InPipeName, UsbAPI::DirIn, 0);
    const std::uint8_t version[] = {0x00, 0x02};
    const std::uint8_t led[] = {0x06, 0x03, 0x01};
    std::uint8_t reply[64] = {};
    std::uint32_t n = 0;
    Calls c;
    c.results[0] = usb.Write(out, version, 2, &n, 1000);
    c.results[1] = usb.Read(in, reply, 4, &n, versionTimeoutMs);
    c.version.assign(reply, reply + (c.results[1] != 0 ? n : 0));
    c.results[2] = usb.Write(out, led, 3, &n, 1000);
    c.results[3] = usb.Read(in, reply, 4, &n, 100);
    c.lastError = usb.LastError();
    usb.Close(out);
    usb.Close(in);
    return c;
}

// The same on a sound board; the version's reply.
Bytes Session(UsbAPI::Library& usb) {
    const Calls c = Exchanges(usb, 1000);
    EXPECT_EQ(c.results[0], 1u);
    EXPECT_EQ(c.results[1], 1u);
    EXPECT_EQ(c.results[2], 1u);
    // No reply to the LED: the read times out, and the program still sees
    // the time-out's code after the DLL wrote its records.
    EXPECT_EQ(c.results[3], 0u);
    EXPECT_EQ(c.lastError, UsbAPI::Error::SemTimeout);
    return c.version;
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

// Recorded with a fault, replayed on a sound board: each transfer ends as
// it did, a time-out, a stall of either pipe, a board that left.
TEST(VboardCapture, AReplayedBoardFailsAsTheRecordedOneDid) {
    const std::string soundPath = Dll::Temp() + "-sound.pcap";
    {
        Dll dll("", soundPath, "");
        ASSERT_TRUE(dll);
        Exchanges(*dll, 200);
    }
    const std::vector<Bulk> sound = Read(soundPath);
    DeleteFileA(soundPath.c_str());
    ASSERT_FALSE(sound.empty());
    for (const char* fault : {"late", "stall-in", "stall-out", "gone"}) {
        SCOPED_TRACE(fault);
        const std::string first = Dll::Temp() + "-" + fault + "-first.pcap";
        const std::string second = Dll::Temp() + "-" + fault + "-second.pcap";
        {
            Dll dll((std::string("fault ") + fault + " once").c_str(), first, "");
            ASSERT_TRUE(dll);
            Exchanges(*dll, 200);
        }
        {
            Dll dll("", second, first);
            ASSERT_TRUE(dll);
            Exchanges(*dll, 200);
        }
        const std::vector<Bulk> recorded = Read(first);
        EXPECT_EQ(Read(second), recorded);
        // The fault shows in the recording: the sound board's differs.
        EXPECT_NE(recorded, sound);
        EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(),
                                [](const Bulk& b) { return b.type == 'C' && b.status != 0; }));
        DeleteFileA(first.c_str());
        DeleteFileA(second.c_str());
    }
}

// Each board plugged in is enumerated as a hub driver does it: the address
// it is given, then its descriptors there, naming 04d8:000c and its serial;
// its transfers carry that address.
TEST(VboardCapture, TheBoardsSideHoldsEachBoardsEnumeration) {
    const std::string board = Dll::Temp() + "-plugs.pcap";
    const std::string control = Dll::Temp() + "-control.txt";
    {
        Dll dll("add", board, "");
        ASSERT_TRUE(dll);
        Session(*dll);
        {
            std::FILE* f = std::fopen(control.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs("unplug 0\nplug 0\n", f);
            std::fclose(f);
        }
        EXPECT_EQ(dll->DeviceCount(UsbAPI::DeviceId), 2u);
    }
    std::vector<int> addresses;
    std::vector<std::pair<int, Bytes>> devices;
    std::vector<std::pair<int, std::string>> serials;
    std::set<int> bulk;
    std::map<std::uint64_t, std::pair<int, std::uint16_t>> asked; // by id: device, wValue
    for (const Capture::Packet& p : Packets(board)) {
        if (p.transfer == Usbmon::TransferBulk) {
            bulk.insert(p.device);
        } else if (p.type == 'S' && p.setup[1] == 5) {
            addresses.push_back(p.setup[2]);
        } else if (p.type == 'S' && p.setup[1] == 6) {
            asked[p.id] = {p.device, static_cast<std::uint16_t>(p.setup[2] | p.setup[3] << 8)};
        } else if (p.type == 'C' && asked.count(p.id) != 0) {
            const auto [device, value] = asked[p.id];
            if (value == 0x0100 && p.data.size() == 18) {
                devices.push_back({device, p.data});
            } else if (value == 0x0303) {
                std::string text;
                for (std::size_t i = 2; i + 1 < p.data.size(); i += 2) {
                    text += static_cast<char>(p.data[i]);
                }
                serials.push_back({device, text});
            }
        }
    }
    EXPECT_EQ(addresses, (std::vector<int>{2, 3, 4}));
    ASSERT_EQ(devices.size(), 3u);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i].first, addresses[i]);
        const Bytes& d = devices[i].second;
        EXPECT_EQ(d[8] | d[9] << 8, 0x04D8);
        EXPECT_EQ(d[10] | d[11] << 8, 0x000C);
    }
    EXPECT_EQ(serials, (std::vector<std::pair<int, std::string>>{
                           {2, "VB0001"}, {3, "VB0002"}, {4, "VB0001"}}));
    EXPECT_EQ(bulk, (std::set<int>{2}));
    DeleteFileA(board.c_str());
}

} // namespace
