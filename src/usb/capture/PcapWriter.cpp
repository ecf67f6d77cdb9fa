#include "PcapWriter.h"

#include <array>
#include <cerrno>
#include <cstring>

#if USBTEST_HAVE_LIBPCAP
#include <pcap/pcap.h>
#endif

namespace Capture {

namespace {

// Four bytes, little-endian, at `out`. Not a template over the array: GCC 14
// folds identical instances of one and then finds the bounds of the wrong
// array under the sanitizers (-Warray-bounds).
void Put32(std::uint8_t* out, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

} // namespace

std::unique_ptr<ClassicPcapWriter> ClassicPcapWriter::Create(const std::string& path,
                                                             std::string* why) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        if (why != nullptr) {
            *why = std::strerror(errno);
        }
        return nullptr;
    }
    // Magic, version 2.4, zone 0, accuracy 0, snap length, link type;
    // little-endian, as libpcap writes them on the x86 hosts both builds run on.
    std::array<std::uint8_t, 24> header{};
    Put32(header.data() + 0, 0xA1B2C3D4U);
    header[4] = 2;
    header[6] = 4;
    Put32(header.data() + 16, Usbmon::SnapLength);
    Put32(header.data() + 20, Usbmon::LinkType);
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size() ||
        std::fflush(file) != 0) {
        if (why != nullptr) {
            *why = std::strerror(errno);
        }
        std::fclose(file);
        return nullptr;
    }
    return std::unique_ptr<ClassicPcapWriter>(new ClassicPcapWriter(file));
}

ClassicPcapWriter::~ClassicPcapWriter() {
    std::fclose(FFile);
}

void ClassicPcapWriter::Write(const Usbmon::Time& time, std::span<const std::uint8_t> record) {
    std::array<std::uint8_t, 16> header{};
    const auto length = static_cast<std::uint32_t>(record.size());
    Put32(header.data() + 0, static_cast<std::uint32_t>(time.seconds));
    Put32(header.data() + 4, static_cast<std::uint32_t>(time.microseconds));
    Put32(header.data() + 8, length);
    Put32(header.data() + 12, length);
    std::fwrite(header.data(), 1, header.size(), FFile);
    std::fwrite(record.data(), 1, record.size(), FFile);
    std::fflush(FFile);
}

#if USBTEST_HAVE_LIBPCAP

namespace {

class LibpcapFileWriter final : public PcapWriter {
public:
    LibpcapFileWriter(pcap_t* dead, pcap_dumper_t* dumper) : FDead(dead), FDumper(dumper) {}
    ~LibpcapFileWriter() override {
        pcap_dump_close(FDumper);
        pcap_close(FDead);
    }
    LibpcapFileWriter(const LibpcapFileWriter&) = delete;
    LibpcapFileWriter& operator=(const LibpcapFileWriter&) = delete;

    void Write(const Usbmon::Time& time, std::span<const std::uint8_t> record) override {
        pcap_pkthdr header{};
        header.ts.tv_sec = static_cast<time_t>(time.seconds);
        header.ts.tv_usec = time.microseconds;
        header.caplen = static_cast<bpf_u_int32>(record.size());
        header.len = header.caplen;
        pcap_dump(reinterpret_cast<u_char*>(FDumper), &header, record.data());
        pcap_dump_flush(FDumper);
    }

private:
    pcap_t* FDead;
    pcap_dumper_t* FDumper;
};

} // namespace

std::unique_ptr<PcapWriter> CreateWriter(const std::string& path, std::string* why) {
    pcap_t* dead =
        pcap_open_dead(static_cast<int>(Usbmon::LinkType), static_cast<int>(Usbmon::SnapLength));
    if (dead == nullptr) {
        if (why != nullptr) {
            *why = "libpcap cannot start";
        }
        return nullptr;
    }
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    if (dumper == nullptr) {
        if (why != nullptr) {
            // libpcap's message starts with the path; the caller names it.
            *why = pcap_geterr(dead);
            if (const auto cut = why->find(": ");
                why->rfind(path, 0) == 0 && cut != std::string::npos) {
                why->erase(0, cut + 2);
            }
        }
        pcap_close(dead);
        return nullptr;
    }
    pcap_dump_flush(dumper);
    return std::make_unique<LibpcapFileWriter>(dead, dumper);
}

#else

std::unique_ptr<PcapWriter> CreateWriter(const std::string& path, std::string* why) {
    return ClassicPcapWriter::Create(path, why);
}

#endif

} // namespace Capture
