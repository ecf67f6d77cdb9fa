#include "PcapWriter.h"

#include <array>
#include <cerrno>
#include <cstring>

#if USBTEST_HAVE_LIBPCAP
#include <pcap/pcap.h>
#endif

namespace Capture {

namespace {

template <std::size_t N>
void Put32(std::array<std::uint8_t, N>& out, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) {
        out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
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
    return Create(file, why);
}

std::unique_ptr<ClassicPcapWriter> ClassicPcapWriter::Create(std::FILE* file, std::string* why) {
    // Magic, version 2.4, zone 0, accuracy 0, snap length, link type;
    // little-endian, as libpcap writes them on the x86 hosts both builds run on.
    std::array<std::uint8_t, 24> header{};
    Put32(header, 0, 0xA1B2C3D4U);
    header[4] = 2;
    header[6] = 4;
    Put32(header, 16, Usbmon::SnapLength);
    Put32(header, 20, Usbmon::LinkType);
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
    Put32(header, 0, static_cast<std::uint32_t>(time.seconds));
    Put32(header, 4, static_cast<std::uint32_t>(time.microseconds));
    Put32(header, 8, length);
    Put32(header, 12, length);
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

std::unique_ptr<PcapWriter> CreateWriter(std::FILE* file, std::string* why) {
    pcap_t* dead =
        pcap_open_dead(static_cast<int>(Usbmon::LinkType), static_cast<int>(Usbmon::SnapLength));
    pcap_dumper_t* dumper = dead != nullptr ? pcap_dump_fopen(dead, file) : nullptr;
    if (dumper == nullptr || pcap_dump_flush(dumper) != 0) {
        if (why != nullptr) {
            *why = dead == nullptr ? "libpcap cannot start" : std::strerror(errno);
        }
        if (dumper != nullptr) {
            pcap_dump_close(dumper);
        } else {
            std::fclose(file);
        }
        if (dead != nullptr) {
            pcap_close(dead);
        }
        return nullptr;
    }
    return std::make_unique<LibpcapFileWriter>(dead, dumper);
}

#else

std::unique_ptr<PcapWriter> CreateWriter(const std::string& path, std::string* why) {
    return ClassicPcapWriter::Create(path, why);
}

std::unique_ptr<PcapWriter> CreateWriter(std::FILE* file, std::string* why) {
    return ClassicPcapWriter::Create(file, why);
}

#endif

} // namespace Capture
