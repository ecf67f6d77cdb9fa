/*
 * Writes usbmon records into a classic pcap file, little-endian on any host. Create puts out the
 * file header, then Write hands each record to Put, which sends header and data in one unbuffered
 * write. FWhole holds the length of the file up to its last complete record, and a short write
 * cuts the file back to it. The first failure sets FLost, after which Write drops its records.
 */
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

namespace Capture {

namespace {

constexpr std::size_t FileHeaderSize = 24;
constexpr std::size_t RecordHeaderSize = 16;

// Lays out the low byte first: 220 becomes DC 00 00 00.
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
    // A short write need not set errno, so it is cleared first, and a 0 left afterwards is
    // reported as EIO.
    errno = 0;
    if (!Put(time, record)) {
        Lose(errno != 0 ? errno : EIO);
    }
}

void PcapWriter::Lose(int error) {
    // The exchange returns the old value, so only the first caller reports, even with several
    // threads failing at once.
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
    // An existing file at this path is emptied.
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
    // Made before the header is written, so that a failure there can go through Lose and the
    // stream has an owner.
    std::unique_ptr<ClassicPcapWriter> writer(new ClassicPcapWriter(file, path, lost));
    // Magic, version 2.4, zone 0, accuracy 0, snap length, link type;
    // little-endian, as libpcap writes them on the x86 hosts both builds run on.
    std::array<std::uint8_t, FileHeaderSize> header{};
    // The microsecond magic, matching the time stamps that Put writes.
    Put32(&header[0], 0xA1B2C3D4U);
    header[4] = 2;
    header[6] = 4;
    Put32(&header[16], Usbmon::SnapLength);
    Put32(&header[20], Usbmon::LinkType);
    errno = 0;
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
        // Saved before CutBack, whose own calls may change errno.
        const int error = errno != 0 ? errno : EIO;
        CutBack(file, 0);
        writer->Lose(error);
    } else {
        // Later cuts stop at 24 at the lowest, which keeps the file header.
        writer->FWhole = static_cast<long long>(header.size());
    }
    return writer;
}

ClassicPcapWriter::~ClassicPcapWriter() {
    std::fclose(FFile);
}

bool ClassicPcapWriter::Put(const Usbmon::Time& time, std::span<const std::uint8_t> record) {
    // A 64-byte record makes an 80-byte buffer.
    std::vector<std::uint8_t> out(RecordHeaderSize + record.size());
    const auto length = static_cast<std::uint32_t>(record.size());
    Put32(&out[0], static_cast<std::uint32_t>(time.seconds));
    Put32(&out[4], static_cast<std::uint32_t>(time.microseconds));
    // Captured and original length are the same, as records are written uncut.
    Put32(&out[8], length);
    Put32(&out[12], length);
    if (!record.empty()) {
        std::memcpy(&out[RecordHeaderSize], record.data(), record.size());
    }
    if (std::fwrite(out.data(), 1, out.size(), FFile) != out.size()) {
        const int error = errno;
        // After the header and one such record FWhole is 104, so a second that fails halfway is
        // cut back to 104. FWhole moves only after a full write.
        CutBack(FFile, FWhole);
        errno = error;
        return false;
    }
    FWhole += static_cast<long long>(out.size());
    return true;
}

std::unique_ptr<PcapWriter> CreateWriter(const std::string& path, std::string* why,
                                         const Report& lost) {
    return ClassicPcapWriter::Create(path, why, lost);
}

std::unique_ptr<PcapWriter> CreateWriter(std::FILE* file, const std::string& path,
                                         const Report& lost) {
    return ClassicPcapWriter::Create(file, path, lost);
}

} // namespace Capture
