/*
 * Turns the bytes of a capture into usbmon packets, one per call of Next. The first call runs
 * Start, which settles the format and byte order from the leading magic; after that NextClassic or
 * NextNg frames one record in FBuffer, and Decode copies its fields and data into the caller's
 * packet. U16, U32 and U64 depend on FSwapped, so it has to be set before a field is read through
 * them. Failures go through Fail, which sets FDone and so ends the reading for good. The two
 * subclasses supply only Read.
 */
#include "PcapReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace Capture {

namespace {

// These magics are compared with bytes assembled least significant first, so a direct match means
// a little-endian file and a match after Swap32 a big-endian one.
constexpr std::uint32_t ClassicMicro = 0xA1B2C3D4;
constexpr std::uint32_t ClassicNano = 0xA1B23C4D;
constexpr std::uint32_t NgSection = 0x0A0D0D0A;
constexpr std::uint32_t NgByteOrder = 0x1A2B3C4D;
constexpr std::uint32_t NgInterface = 1;
constexpr std::uint32_t NgObsoletePacket = 2;
constexpr std::uint32_t NgSimplePacket = 3;
constexpr std::uint32_t NgEnhancedPacket = 6;
constexpr std::uint32_t LinkUsbLinux = 189; // 48-byte header
// Bounds FInterfaces, which grows by one entry for each interface block until the next section
// clears it.
constexpr std::size_t MaxInterfaces = 1024;
// A block holds a record and its framing and options.
constexpr std::size_t MaxBlock = PcapReader::MaxRecord + 4096;

bool Usb(std::uint32_t linkType) {
    return linkType == Usbmon::LinkType || linkType == LinkUsbLinux;
}

// Reverses the four bytes: 0xA1B2C3D4 becomes 0xD4C3B2A1.
std::uint32_t Swap32(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

class FileReader final : public PcapReader {
public:
    // Owns the stream from here on. Copying is deleted below because two owners would both close
    // it.
    FileReader(std::string name, std::FILE* file) : PcapReader(std::move(name)), FFile(file) {}
    ~FileReader() override { std::fclose(FFile); }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

protected:
    std::size_t Read(std::uint8_t* out, std::size_t n) override {
        return std::fread(out, 1, n, FFile);
    }

private:
    std::FILE* FFile;
};

// Borrows the bytes without copying them, so they must outlive the reader.
class MemoryReader final : public PcapReader {
public:
    MemoryReader(std::span<const std::uint8_t> bytes, std::string name)
        : PcapReader(std::move(name)), FBytes(bytes) {}

protected:
    std::size_t Read(std::uint8_t* out, std::size_t n) override {
        // FAt grows only by what was copied and so stays within the span; the subtraction cannot
        // wrap, and at the end k is 0, which callers take as the end of input.
        const std::size_t k = std::min(n, FBytes.size() - FAt);
        std::copy_n(FBytes.begin() + static_cast<std::ptrdiff_t>(FAt), k, out);
        FAt += k;
        return k;
    }

private:
    std::span<const std::uint8_t> FBytes;
    std::size_t FAt = 0;
};

} // namespace

namespace {

// A reader of `file`, which it takes; nullptr, closing it, for a directory,
// which reads as an empty file on some systems.
std::unique_ptr<PcapReader> Reading(std::FILE* file, const std::string& name, std::string* error) {
    // A null stream means the open failed, so errno is picked up before another call can change
    // it.
    int failed = file == nullptr ? errno : 0;
    struct stat st {};
    if (failed == 0 && ::fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        failed = EISDIR;
    }
    if (failed != 0) {
        if (file != nullptr) {
            std::fclose(file);
        }
        if (error != nullptr) {
            *error = name + ": " + std::strerror(failed);
        }
        return nullptr;
    }
    return std::make_unique<FileReader>(name, file);
}

} // namespace

std::unique_ptr<PcapReader> PcapReader::OpenFile(const std::string& path, std::string* error) {
    return Reading(std::fopen(path.c_str(), "rb"), path, error);
}

std::unique_ptr<PcapReader> PcapReader::OpenFd(int fd, const std::string& name,
                                               std::string* error) {
    std::FILE* file = ::fdopen(fd, "rb");
    // Closing the descriptor may overwrite errno, which Reading turns into the message; it is
    // saved and put back. The descriptor is consumed on this path too.
    if (file == nullptr) {
        const int failed = errno;
        ::close(fd);
        errno = failed;
    }
    return Reading(file, name, error);
}

std::unique_ptr<PcapReader> PcapReader::FromMemory(std::span<const std::uint8_t> bytes,
                                                   const std::string& name) {
    return std::make_unique<MemoryReader>(bytes, name);
}

// Always returns false, so a caller can end with "return Fail(...)". FError keeps the message
// because Next does no more work once FDone is set.
bool PcapReader::Fail(const std::string& what) {
    FError = FName + ": " + what;
    FDone = true;
    return false;
}

bool PcapReader::FailAt(const std::string& what) {
    // Before the first record: the file's own header.
    return FRecord == 0 ? Fail(what) : Fail("record " + std::to_string(FRecord) + ": " + what);
}

// Asking for 0 bytes succeeds even at the end of the input, which lets an empty record through.
bool PcapReader::Exactly(std::uint8_t* out, std::size_t n, const char* what) {
    const std::size_t got = Read(out, n);
    if (got == n) {
        return true;
    }
    return FailAt(std::string("truncated: the file ends in its ") + what + " (" +
                  std::to_string(got) + " of " + std::to_string(n) + " bytes)");
}

// FSwapped stands for a big-endian file, whatever the host's order: bytes 01 02 give 0x0201
// normally and 0x0102 when it is set.
std::uint16_t PcapReader::U16(const std::uint8_t* p) const {
    return FSwapped ? static_cast<std::uint16_t>(p[0] << 8 | p[1])
                    : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

std::uint32_t PcapReader::U32(const std::uint8_t* p) const {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        // The most significant byte goes in first: p[3] down to p[0] for little-endian, p[0] up to
        // p[3] when swapped.
        v = v << 8 | p[FSwapped ? 3 - i : i];
    }
    return v;
}

std::uint64_t PcapReader::U64(const std::uint8_t* p) const {
    const std::uint64_t a = U32(p);
    const std::uint64_t b = U32(p + 4);
    // Each half is already in order; which of them is the high one depends on the byte order as
    // well.
    return FSwapped ? (a << 32 | b) : (b << 32 | a);
}

bool PcapReader::Start() {
    std::uint8_t magic[4];
    const std::size_t got = Read(magic, sizeof magic);
    if (got == 0) {
        return Fail("empty file, not a capture");
    }
    if (got < sizeof magic) {
        return Fail("not a pcap or pcapng file (" + std::to_string(got) + " bytes)");
    }
    // Built by hand, as the byte order is still to be found. The casts keep the shift of the top
    // byte unsigned.
    const std::uint32_t little = static_cast<std::uint32_t>(magic[0]) | magic[1] << 8 |
                                 magic[2] << 16 | static_cast<std::uint32_t>(magic[3]) << 24;
    // This block type reads the same in both byte orders, so it is recognised before the order is
    // known. The section header counts as record 1, hence the increment before anything in it can
    // fail.
    if (little == NgSection) {
        FFormat = Format::Ng;
        ++FRecord;
        std::uint8_t lengthAndOrder[8];
        return Exactly(lengthAndOrder, sizeof lengthAndOrder, "section header") &&
               Section(lengthAndOrder);
    }
    if (little == ClassicMicro || little == ClassicNano) {
        FSwapped = false;
    } else if (Swap32(little) == ClassicMicro || Swap32(little) == ClassicNano) {
        FSwapped = true;
    } else {
        return Fail("not a pcap or pcapng file");
    }
    FFormat = Format::Classic;
    std::uint8_t header[20];
    if (!Exactly(header, sizeof header, "file header")) {
        return false;
    }
    // The field follows the 4 magic bytes and 16 more of the header. Only its low 16 bits are the
    // link type.
    FLinkType = U32(header + 16) & 0xFFFF;
    if (!Usb(FLinkType)) {
        return Fail("link type " + std::to_string(FLinkType) + " is not usbmon's (220, or 189)");
    }
    return true;
}

bool PcapReader::Decode(std::uint32_t linkType, std::span<const std::uint8_t> bytes,
                        Packet& packet) {
    // Callers pass only link types that Usb accepts, so whatever is not 220 here is 189.
    const std::size_t header = linkType == Usbmon::LinkType ? Usbmon::HeaderSize : 48;
    if (bytes.size() < header) {
        return FailAt("shorter (" + std::to_string(bytes.size()) + " bytes) than usbmon's " +
                      std::to_string(header) + "-byte header");
    }
    const std::uint8_t* h = bytes.data();
    // Clears what an earlier call left in the caller's packet; a record that is too short has
    // returned by now and leaves it untouched.
    packet = Packet{};
    packet.record = FRecord;
    packet.id = U64(h);
    packet.type = static_cast<char>(h[8]);
    packet.transfer = h[9];
    packet.endpoint = h[10];
    packet.device = h[11];
    packet.bus = U16(h + 12);
    // The flag is inverted: a zero byte means that the setup bytes are present.
    packet.hasSetup = h[14] == 0;
    packet.time.seconds = static_cast<std::int64_t>(U64(h + 16));
    packet.time.microseconds = static_cast<std::int32_t>(U32(h + 24));
    packet.status = static_cast<std::int32_t>(U32(h + 28));
    packet.length = U32(h + 32);
    // The header's own claim, not yet checked against the bytes at hand.
    const std::uint32_t captured = U32(h + 36);
    std::copy_n(h + 40, 8, packet.setup);
    std::size_t skip = 0;
    if (linkType == Usbmon::LinkType) {
        // Isochronous descriptors, 16 bytes each, come before the data.
        skip = std::min<std::size_t>(U32(h + 60), bytes.size()) * 16;
    }
    // Both ends are clamped, so a false count shortens the data instead of reading past it. With
    // link type 220, 100 bytes, one descriptor and 30 bytes claimed, from is 64 + 16 = 80 and n is
    // min(30, 20) = 20.
    const std::size_t from = std::min(bytes.size(), header + skip);
    const std::size_t n = std::min<std::size_t>(captured, bytes.size() - from);
    packet.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes.begin() + static_cast<std::ptrdiff_t>(from + n));
    return true;
}

bool PcapReader::NextClassic(Packet& packet) {
    std::uint8_t header[16];
    const std::size_t got = Read(header, sizeof header);
    // An end exactly between records is the normal one: FError stays empty.
    if (got == 0) {
        FDone = true;
        return false;
    }
    ++FRecord;
    if (got < sizeof header) {
        return FailAt("truncated: the file ends in its header (" + std::to_string(got) +
                      " of 16 bytes)");
    }
    const std::uint32_t caplen = U32(header + 8);
    // Checked before the resize, so that a length in the file cannot ask for more memory than
    // MaxRecord.
    if (caplen > MaxRecord) {
        return FailAt("absurd length " + std::to_string(caplen) + " (more than " +
                      std::to_string(MaxRecord) + ")");
    }
    FBuffer.resize(caplen);
    if (!Exactly(FBuffer.data(), caplen, "data")) {
        return false;
    }
    return Decode(FLinkType, FBuffer, packet);
}

bool PcapReader::Section(const std::uint8_t* lengthAndOrder) {
    const std::uint8_t* o = lengthAndOrder + 4;
    // Read without U32, whose result depends on the FSwapped that this value decides.
    const std::uint32_t order = static_cast<std::uint32_t>(o[0]) | o[1] << 8 | o[2] << 16 |
                                static_cast<std::uint32_t>(o[3]) << 24;
    if (order != NgByteOrder && Swap32(order) != NgByteOrder) {
        return FailAt("pcapng section header without its byte-order magic");
    }
    // Each section has its own byte order, its length's included.
    FSwapped = order != NgByteOrder;
    const std::uint32_t total = U32(lengthAndOrder);
    // Type, length and byte order, 12 bytes in all, are already read. The minimum of 28 leaves 16
    // to consume, and the bound keeps the subtraction below from wrapping.
    if (total < 28 || total % 4 != 0 || total > MaxBlock) {
        return FailAt("pcapng section header of absurd length " + std::to_string(total));
    }
    // The rest (version, section length, options, trailing length) says
    // nothing a reader of usbmon packets needs.
    FBuffer.resize(total - 12);
    if (!Exactly(FBuffer.data(), FBuffer.size(), "section header")) {
        return false;
    }
    // A new section starts its own interfaces.
    FInterfaces.clear();
    return true;
}

// Passes over blocks until one yields a usbmon packet, the input ends or something fails.
bool PcapReader::NextNg(Packet& packet) {
    for (;;) {
        std::uint8_t head[8];
        const std::size_t got = Read(head, sizeof head);
        if (got == 0) {
            FDone = true;
            // A capture with no usbmon interface at all would otherwise look like an empty one. A
            // file without interface blocks ends quietly.
            if (!FUsbInterface && !FOtherLinkTypes.empty()) {
                const bool one = FOtherLinkTypes.find(',') == std::string::npos;
                return Fail(std::string(one ? "its interfaces' link type "
                                            : "its interfaces' link types ") +
                            FOtherLinkTypes + (one ? " is" : " are") +
                            " not usbmon's (220, or 189)");
            }
            return false;
        }
        ++FRecord;
        if (got < sizeof head) {
            return FailAt("truncated: the file ends in a block's header (" + std::to_string(got) +
                          " of 8 bytes)");
        }
        const std::uint32_t type = U32(head);
        // Handled before the length is decoded, because that length is in the new section's byte
        // order. Section gets the raw bytes.
        if (type == NgSection) {
            std::uint8_t lengthAndOrder[8];
            std::copy_n(head + 4, 4, lengthAndOrder);
            if (!Exactly(lengthAndOrder + 4, 4, "section header") || !Section(lengthAndOrder)) {
                return false;
            }
            continue;
        }
        const std::uint32_t total = U32(head + 4);
        // 12 is the type and the two lengths of an empty block. A total of 32 leaves 24 bytes to
        // read, of which the last 4 repeat the length and 20 are the body.
        if (total < 12 || total % 4 != 0 || total > MaxBlock) {
            return FailAt("pcapng block of absurd length " + std::to_string(total));
        }
        FBuffer.resize(total - 8);
        if (!Exactly(FBuffer.data(), FBuffer.size(), "block")) {
            return false;
        }
        const std::span<const std::uint8_t> body(FBuffer.data(), FBuffer.size() - 4);
        if (U32(FBuffer.data() + FBuffer.size() - 4) != total) {
            return FailAt("pcapng block whose trailing length differs from its leading one");
        }
        if (type == NgInterface) {
            if (body.size() < 8) {
                return FailAt("pcapng interface block too short");
            }
            if (FInterfaces.size() >= MaxInterfaces) {
                return FailAt("more than " + std::to_string(MaxInterfaces) + " interfaces");
            }
            Interface i;
            i.linkType = U16(body.data());
            FInterfaces.push_back(i);
            if (Usb(i.linkType)) {
                // The commas around both strings make the search match whole numbers: "1" is not
                // found in "113". The size test stops the list from growing with the file.
                FUsbInterface = true;
            } else if (const std::string type = std::to_string(i.linkType);
                       FOtherLinkTypes.size() < 64 &&
                       (", " + FOtherLinkTypes + ", ").find(", " + type + ", ") ==
                           std::string::npos) {
                FOtherLinkTypes += (FOtherLinkTypes.empty() ? "" : ", ") + type;
            }
            continue;
        }
        // Stays 0 for a simple packet, which names no interface and so belongs to the section's
        // first.
        std::uint32_t interface = 0;
        // A view into FBuffer, good until the next resize; Decode copies out of it before
        // returning.
        std::span<const std::uint8_t> data;
        if (type == NgEnhancedPacket || type == NgObsoletePacket) {
            if (body.size() < 20) {
                return FailAt("pcapng packet block too short");
            }
            // The two layouts differ in the width of the interface number, but both have the
            // captured length at 12 and the data at 20.
            interface = type == NgEnhancedPacket ? U32(body.data()) : U16(body.data());
            const std::uint32_t caplen = U32(body.data() + 12);
            // The body may be longer than the packet, by padding and options, but not shorter.
            if (caplen > body.size() - 20) {
                return FailAt("pcapng packet of " + std::to_string(caplen) +
                              " bytes in a block of " + std::to_string(total));
            }
            data = body.subspan(20, caplen);
        } else if (type == NgSimplePacket) {
            if (body.size() < 4) {
                return FailAt("pcapng simple packet block too short");
            }
            // Its data fills the block, up to the original length.
            data = body.subspan(4, std::min<std::size_t>(U32(body.data()), body.size() - 4));
        } else {
            continue; // statistics, name resolution, custom blocks...
        }
        // Also catches interface 0 when the section has described none yet.
        if (interface >= FInterfaces.size()) {
            return FailAt("packet on interface " + std::to_string(interface) +
                          ", which no interface block described");
        }
        const Interface& i = FInterfaces[interface];
        if (!Usb(i.linkType)) {
            continue; // another interface's traffic
        }
        return Decode(i.linkType, data, packet);
    }
}

bool PcapReader::Next(Packet& packet) {
    if (FDone) {
        return false;
    }
    // The format stays Unknown only until Start succeeds; a Start that fails sets FDone, so it is
    // not tried again on a later call.
    if (FFormat == Format::Unknown && !Start()) {
        return false;
    }
    return FFormat == Format::Classic ? NextClassic(packet) : NextNg(packet);
}

} // namespace Capture
