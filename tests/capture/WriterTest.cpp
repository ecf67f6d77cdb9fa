// The capture file as every build writes it (our own writer, libpcap on
// none) for fixed records, against the bytes libpcap wrote for them once
// (records.pcap, made with CAPTURE_GOLDEN_WRITE=1 when the Linux build wrote
// with libpcap; CaptureTest holds our writer to a live libpcap too).
#include "PcapWriter.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <csignal>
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

// Into a file opened elsewhere, as the launcher hands over a FIFO or a pipe:
// the same bytes, and a loss named by the name it was given.
TEST(CaptureFile, OpenedElsewhereIsWrittenAlike) {
    const std::string file =
        (std::filesystem::temp_directory_path() / "usbboard-records-opened.pcap").string();
    {
        auto writer = Capture::CreateWriter(std::fopen(file.c_str(), "wb"), "opened");
        ASSERT_TRUE(writer);
        WriteRecords(*writer);
    }
    EXPECT_EQ(Slurp(file), Slurp(CAPTURE_GOLDEN));
    std::filesystem::remove(file);

    std::vector<std::string> told;
    auto full = Capture::CreateWriter(std::fopen("/dev/full", "wb"), "full",
                                      [&](const std::string& line) { told.push_back(line); });
    ASSERT_TRUE(full);
    WriteRecords(*full);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "cannot write the capture file \"full\": No space left on device; "
                       "the capture stops there");
}

// A file that takes no byte (/dev/full, also under wine): the loss told once
// at the header, and the records after it written nowhere, told no more.
TEST(CaptureFile, ThatTakesNothingIsToldOnce) {
    std::vector<std::string> told;
    std::string why;
    auto writer = Capture::CreateWriter("/dev/full", &why,
                                        [&](const std::string& line) { told.push_back(line); });
    ASSERT_TRUE(writer) << why;
    WriteRecords(*writer);
    EXPECT_TRUE(writer->Lost());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "cannot write the capture file \"/dev/full\": No space left on device; "
                       "the capture stops there");
}

#ifndef _WIN32
// A disk that fills up under a capture, as RLIMIT_FSIZE makes it for this
// process: the loss told once, the file ended at its last whole record.
TEST(CaptureFile, ThatFillsUpIsToldOnceAndEndsAtItsLastWholeRecord) {
    constexpr rlim_t Full = 1000;
    constexpr std::size_t Record = 16 + 64 + 40; // record header, usbmon header, data
    const std::vector<std::uint8_t> data(40, 0x5A);
    Usbmon::Event e;
    e.endpoint = 0x01;
    e.data = data;
    e.length = 40;
    ASSERT_EQ(Usbmon::Encode(e).size() + 16, Record);
    const std::string file =
        (std::filesystem::temp_directory_path() / "usbboard-full.pcap").string();
    using Create = std::unique_ptr<Capture::PcapWriter> (*)(const std::string&, std::string*,
                                                            const Capture::Report&);
    const Create classic = [](const std::string& path, std::string* why,
                              const Capture::Report& lost) -> std::unique_ptr<Capture::PcapWriter> {
        return Capture::ClassicPcapWriter::Create(path, why, lost);
    };
    for (const Create create : {classic, &Capture::CreateWriter}) {
        std::vector<std::string> told;
        rlimit before{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit full = before;
        full.rlim_cur = Full;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
        std::unique_ptr<Capture::PcapWriter> writer;
        {
            std::string why;
            writer = create(file, &why, [&](const std::string& line) { told.push_back(line); });
            for (int i = 0; writer && i < 20; ++i) {
                writer->Write({1767225600, i}, Usbmon::Encode(e));
            }
        }
        const bool lost = writer && writer->Lost();
        writer.reset();
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previous);
        EXPECT_TRUE(lost);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0], "cannot write the capture file \"" + file +
                               "\": File too large; the capture stops there");
        const auto size = std::filesystem::file_size(file);
        EXPECT_EQ(size, 24 + (Full - 24) / Record * Record);
        std::filesystem::remove(file);
    }
}

#endif

} // namespace
