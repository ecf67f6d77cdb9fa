#include "PcapWriter.h"

#include <array>
#include <cerrno>
#include <cstring>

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

std::unique_ptr<PcapWriter> CreateWriter(const std::string& path, std::string* why) {
    return ClassicPcapWriter::Create(path, why);
}

} // namespace Capture
