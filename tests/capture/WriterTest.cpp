// The capture file as every build writes it (our own writer, libpcap on
// none) for fixed records, against the bytes libpcap wrote for them once
// (records.pcap, made with CAPTURE_GOLDEN_WRITE=1 when the Linux build wrote
// with libpcap; CaptureTest holds our writer to a live libpcap too).
#include "PcapWriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A bulk exchange, a failed one and a control transfer, with the bytes that
// trip a writer in text mode ("\n", "\r\n", 0x1a).
void WriteRecords(Capture::PcapWriter& writer) {
    const std::uint8_t request[] = {0x04, 0x30, 0x0a, 0x0d, 0x0a, 0x1a, 0x00, 0xff};
    std::vector<Usbmon::Event> events(5);
    events[0].data = request;
    events[0].length = sizeof request;
    events[0].endpoint = 0x01;
    events[1].type = Usbmon::Completion;
    events[1].endpoint = 0x01;
    events[1].status = 0;
    events[1].length = sizeof request;
    events[2].endpoint = 0x81;
    events[2].length = 64;
    events[3].type = Usbmon::Completion;
    events[3].endpoint = 0x81;
    events[3].status = Usbmon::TimedOut;
    events[4].transfer = Usbmon::TransferControl;
    events[4].endpoint = 0x80;
    events[4].hasSetup = true;
    const std::uint8_t getDevice[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    std::copy_n(getDevice, 8, events[4].setup);
    for (std::size_t i = 0; i < events.size(); ++i) {
        Usbmon::Event& e = events[i];
        e.id = 0x1000 + i / 2;
        e.bus = 3;
        e.device = 10;
        e.time = {1767225600 + static_cast<std::int64_t>(i), static_cast<std::int32_t>(i * 200001)};
        writer.Write(e.time, Usbmon::Encode(e));
    }
}

TEST(CaptureFile, IsByteForByteWhatLibpcapWritesForTheSameRecords) {
    const std::string file =
        (std::filesystem::temp_directory_path() / "usbboard-records.pcap").string();
    {
        std::string why;
        auto writer = Capture::CreateWriter(file, &why);
        ASSERT_TRUE(writer) << why;
        WriteRecords(*writer);
    }
    const auto written = Slurp(file);
    std::filesystem::remove(file);
    if (const char* update = std::getenv("CAPTURE_GOLDEN_WRITE"); update && *update == '1') {
        std::ofstream(CAPTURE_GOLDEN, std::ios::binary)
            .write(reinterpret_cast<const char*>(written.data()),
                   static_cast<std::streamsize>(written.size()));
    }
    const auto golden = Slurp(CAPTURE_GOLDEN);
    ASSERT_FALSE(golden.empty()) << CAPTURE_GOLDEN;
    EXPECT_EQ(written, golden);
}

} // namespace
