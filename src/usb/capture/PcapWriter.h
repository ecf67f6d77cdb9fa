// Classic pcap files of usbmon records, each record flushed as it is written
// so that the file of a program that is killed is readable up to its last
// exchange.
#pragma once

#include "Usbmon.h"

#include <cstdio>
#include <memory>
#include <span>
#include <string>

namespace Capture {

class PcapWriter {
public:
    virtual ~PcapWriter() = default;
    virtual void Write(const Usbmon::Time& time, std::span<const std::uint8_t> record) = 0;

protected:
    PcapWriter() = default;
    PcapWriter(const PcapWriter&) = default;
    PcapWriter& operator=(const PcapWriter&) = default;
};

// The format written by hand, byte for byte what libpcap writes for the same
// records: a program that captures nothing loads nothing for it, and one
// that does loads no libpcap (and its dbus, systemd and gcrypt) either.
class ClassicPcapWriter final : public PcapWriter {
public:
    // nullptr when `path` cannot be created; *why then says why.
    static std::unique_ptr<ClassicPcapWriter> Create(const std::string& path, std::string* why);
    ~ClassicPcapWriter() override;
    ClassicPcapWriter(const ClassicPcapWriter&) = delete;
    ClassicPcapWriter& operator=(const ClassicPcapWriter&) = delete;

    void Write(const Usbmon::Time& time, std::span<const std::uint8_t> record) override;

private:
    explicit ClassicPcapWriter(std::FILE* file) : FFile(file) {}
    std::FILE* FFile;
};

// The writer of every build.
std::unique_ptr<PcapWriter> CreateWriter(const std::string& path, std::string* why);

} // namespace Capture
