#include "PcapWriter.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#if USBTEST_HAVE_LIBPCAP
#include <pcap/pcap.h>
#include <stdio_ext.h>
#endif

namespace Capture {

namespace {

constexpr std::size_t FileHeaderSize = 24;
constexpr std::size_t RecordHeaderSize = 16;

void Put32(std::uint8_t* out, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// Back to `size` bytes, so that a reader meets no cut record; a device or a
// pipe cannot be cut, and has nothing to cut.
void CutBack(std::FILE* file, long long size) {
#ifdef _WIN32
    (void)_chsize(_fileno(file), static_cast<long>(size));
#else
    (void)ftruncate(fileno(file), static_cast<off_t>(size));
#endif
}

} // namespace

void PcapWriter::Write(const Usbmon::Time& time, std::span<const std::uint8_t> record) {
    if (Lost()) {
        return;
    }
    errno = 0;
    if (!Put(time, record)) {
        Lose(errno != 0 ? errno : EIO);
    }
}

void PcapWriter::Lose(int error) {
    if (FLost.exchange(true)) {
        return;
    }
    if (FReport) {
        FReport("cannot write the capture file \"" + FPath + "\": " + std::strerror(error) +
                "; the capture stops there");
    }
}

std::unique_ptr<ClassicPcapWriter> ClassicPcapWriter::Create(const std::string& path,
                                                             std::string* why, const Report& lost) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        if (why != nullptr) {
            *why = std::strerror(errno);
        }
        return nullptr;
    }
    return Create(file, path, lost);
}

std::unique_ptr<ClassicPcapWriter>
ClassicPcapWriter::Create(std::FILE* file, const std::string& path, const Report& lost) {
    // Each record goes out in one write, and none lingers in a buffer to be
    // written after a failed one.
    std::setvbuf(file, nullptr, _IONBF, 0);
    std::unique_ptr<ClassicPcapWriter> writer(new ClassicPcapWriter(file, path, lost));
    // Magic, version 2.4, zone 0, accuracy 0, snap length, link type;
    // little-endian, as libpcap writes them on the x86 hosts both builds run on.
    std::array<std::uint8_t, FileHeaderSize> header{};
    Put32(&header[0], 0xA1B2C3D4U);
    header[4] = 2;
    header[6] = 4;
    Put32(&header[16], Usbmon::SnapLength);
    Put32(&header[20], Usbmon::LinkType);
    errno = 0;
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
        const int error = errno != 0 ? errno : EIO;
        CutBack(file, 0);
        writer->Lose(error);
    } else {
        writer->FWhole = static_cast<long long>(header.size());
    }
    return writer;
}

ClassicPcapWriter::~ClassicPcapWriter() {
    std::fclose(FFile);
}

bool ClassicPcapWriter::Put(const Usbmon::Time& time, std::span<const std::uint8_t> record) {
    std::vector<std::uint8_t> out(RecordHeaderSize + record.size());
    const auto length = static_cast<std::uint32_t>(record.size());
    Put32(&out[0], static_cast<std::uint32_t>(time.seconds));
    Put32(&out[4], static_cast<std::uint32_t>(time.microseconds));
    Put32(&out[8], length);
    Put32(&out[12], length);
    if (!record.empty()) {
        std::memcpy(&out[RecordHeaderSize], record.data(), record.size());
    }
    if (std::fwrite(out.data(), 1, out.size(), FFile) != out.size()) {
        const int error = errno;
        CutBack(FFile, FWhole);
        errno = error;
        return false;
    }
    FWhole += static_cast<long long>(out.size());
    return true;
}

#if USBTEST_HAVE_LIBPCAP

namespace {

class LibpcapFileWriter final : public PcapWriter {
public:
    LibpcapFileWriter(pcap_t* dead, pcap_dumper_t* dumper, const std::string& path,
                      const Report& lost)
        : PcapWriter(path, lost), FDead(dead), FDumper(dumper) {}
    ~LibpcapFileWriter() override {
        pcap_dump_close(FDumper);
        pcap_close(FDead);
    }

    // The header libpcap wrote into its buffer, out.
    void Start() {
        if (!Flushed()) {
            Lose(errno != 0 ? errno : EIO);
        }
        FWhole = static_cast<long long>(FileHeaderSize);
    }

private:
    bool Put(const Usbmon::Time& time, std::span<const std::uint8_t> record) override {
        pcap_pkthdr header{};
        header.ts.tv_sec = static_cast<time_t>(time.seconds);
        header.ts.tv_usec = time.microseconds;
        header.caplen = static_cast<bpf_u_int32>(record.size());
        header.len = header.caplen;
        pcap_dump(reinterpret_cast<u_char*>(FDumper), &header, record.data());
        if (!Flushed()) {
            return false;
        }
        FWhole += static_cast<long long>(RecordHeaderSize + record.size());
        return true;
    }

    // On a failure, what did not go out is dropped from the buffer, lest the
    // close write it after the cut.
    bool Flushed() {
        std::FILE* file = pcap_dump_file(FDumper);
        if (pcap_dump_flush(FDumper) == 0 && std::ferror(file) == 0) {
            return true;
        }
        const int error = errno;
        __fpurge(file);
        CutBack(file, FWhole);
        errno = error;
        return false;
    }

    pcap_t* FDead;
    pcap_dumper_t* FDumper;
    long long FWhole = 0;
};

// libpcap's handle for writing usbmon records; nullptr after saying why.
pcap_t* Dead(std::string* why) {
    pcap_t* dead =
        pcap_open_dead(static_cast<int>(Usbmon::LinkType), static_cast<int>(Usbmon::SnapLength));
    if (dead == nullptr && why != nullptr) {
        *why = "libpcap cannot start";
    }
    return dead;
}

std::unique_ptr<PcapWriter> Started(pcap_t* dead, pcap_dumper_t* dumper, const std::string& path,
                                    const Report& lost) {
    auto writer = std::make_unique<LibpcapFileWriter>(dead, dumper, path, lost);
    errno = 0;
    writer->Start();
    return writer;
}

} // namespace

std::unique_ptr<PcapWriter> CreateWriter(const std::string& path, std::string* why,
                                         const Report& lost) {
    pcap_t* dead = Dead(why);
    if (dead == nullptr) {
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
    return Started(dead, dumper, path, lost);
}

std::unique_ptr<PcapWriter> CreateWriter(std::FILE* file, const std::string& path, std::string* why,
                                         const Report& lost) {
    pcap_t* dead = Dead(why);
    pcap_dumper_t* dumper = dead != nullptr ? pcap_dump_fopen(dead, file) : nullptr;
    if (dumper == nullptr) {
        if (dead != nullptr) {
            if (why != nullptr) {
                *why = pcap_geterr(dead);
            }
            pcap_close(dead);
        }
        std::fclose(file);
        return nullptr;
    }
    return Started(dead, dumper, path, lost);
}

#else

std::unique_ptr<PcapWriter> CreateWriter(const std::string& path, std::string* why,
                                         const Report& lost) {
    return ClassicPcapWriter::Create(path, why, lost);
}

std::unique_ptr<PcapWriter> CreateWriter(std::FILE* file, const std::string& path, std::string*,
                                         const Report& lost) {
    return ClassicPcapWriter::Create(file, path, lost);
}

#endif

} // namespace Capture
