// Reads usbmon captures that anyone may have written: classic pcap (micro- or
// nanosecond time stamps) and pcapng, in either byte order, with usbmon's
// link types (220, the mmapped header of 64 bytes, and 189, its 48-byte
// predecessor). Packets of a pcapng interface of another link type are
// skipped; anything else that is not such a capture (another link type
// throughout, a truncated or oversized record, garbage) ends the reading
// with one line naming the file and the record.
//
// Memory stays bounded whatever the file says: one record at a time, none
// longer than MaxRecord. Time stamps are usbmon's own, from its header.
#pragma once

#include "Usbmon.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Capture {

// One usbmon event read back.
struct Packet {
    std::uint64_t record = 0; // 1-based, counting every record or block of the file
    std::uint64_t id = 0;
    char type = 0; // 'S', 'C' or 'E'
    std::uint8_t transfer = 0;
    std::uint8_t endpoint = 0;
    std::uint8_t device = 0;
    std::uint16_t bus = 0;
    bool hasSetup = false;
    std::uint8_t setup[8] = {};
    std::int32_t status = 0;
    std::uint32_t length = 0; // the URB's length as recorded
    Usbmon::Time time;
    std::vector<std::uint8_t> data; // what the record carries
};

class PcapReader {
public:
    static constexpr std::size_t MaxRecord = 256 * 1024;

    // `name` is what messages call the input.
    // Nothing, with *error saying why ("PATH: Is a directory"...), when it
    // cannot be read.
    static std::unique_ptr<PcapReader> OpenFile(const std::string& path, std::string* error);
    // From `fd`, which it takes, at its current offset.
    static std::unique_ptr<PcapReader> OpenFd(int fd, const std::string& name, std::string* error);
    static std::unique_ptr<PcapReader> FromMemory(std::span<const std::uint8_t> bytes,
                                                  const std::string& name);
    virtual ~PcapReader() = default;

    // The next usbmon packet. False at the end of the file, and after an
    // error, which Error() then holds ("FILE: record N: what").
    bool Next(Packet& packet);
    const std::string& Error() const { return FError; }

protected:
    explicit PcapReader(std::string name) : FName(std::move(name)) {}
    // Up to `n` bytes into `out`; fewer only at the end of the input.
    virtual std::size_t Read(std::uint8_t* out, std::size_t n) = 0;

private:
    enum class Format { Unknown, Classic, Ng };
    bool Fail(const std::string& what);
    bool FailAt(const std::string& what);
    bool Start();
    bool NextClassic(Packet& packet);
    bool NextNg(Packet& packet);
    // A pcapng section header after its block type: its length and byte order.
    bool Section(const std::uint8_t* lengthAndOrder);
    bool Exactly(std::uint8_t* out, std::size_t n, const char* what);
    std::uint16_t U16(const std::uint8_t* p) const;
    std::uint32_t U32(const std::uint8_t* p) const;
    std::uint64_t U64(const std::uint8_t* p) const;
    bool Decode(std::uint32_t linkType, std::span<const std::uint8_t> bytes, Packet& packet);

    struct Interface {
        std::uint32_t linkType = 0;
    };

    std::string FName;
    std::string FError;
    Format FFormat = Format::Unknown;
    bool FDone = false;
    bool FSwapped = false;
    std::uint32_t FLinkType = 0;
    std::uint64_t FRecord = 0;
    std::vector<Interface> FInterfaces;
    bool FUsbInterface = false;  // in any section
    std::string FOtherLinkTypes; // of the other interfaces, "1, 113"

    std::vector<std::uint8_t> FBuffer;
};

} // namespace Capture
