// Classic pcap files of usbmon records, each record written through as it
// comes so that the file of a program that is killed is readable up to its
// last exchange.
#pragma once

#include "Usbmon.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace Capture {

// Where a capture's trouble is told: one line, without the program's name.
using Report = std::function<void(const std::string& line)>;

class PcapWriter {
public:
    virtual ~PcapWriter() = default;

    // A record that cannot be written whole (a full disk) loses the capture:
    // the file is cut back to its last whole record where it can be, nothing
    // more goes into it, and the writer's report hears of it once.
    void Write(const Usbmon::Time& time, std::span<const std::uint8_t> record);
    bool Lost() const { return FLost.load(); }

protected:
    PcapWriter(std::string path, Report lost) : FPath(std::move(path)), FReport(std::move(lost)) {}
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // false with errno set when the record did not go out whole.
    virtual bool Put(const Usbmon::Time& time, std::span<const std::uint8_t> record) = 0;
    // Tells `error` (an errno) once and takes no more records.
    void Lose(int error);

private:
    std::string FPath;
    Report FReport;
    std::atomic<bool> FLost{false};
};

// The format written by hand, byte for byte what libpcap writes for the same
// records: a program that captures nothing loads nothing for it, and one
// that does loads no libpcap (and its dbus, systemd and gcrypt) either.
class ClassicPcapWriter final : public PcapWriter {
public:
    // nullptr when `path` cannot be created; *why then says why. A header
    // that cannot be written is a capture lost, told to `lost`.
    static std::unique_ptr<ClassicPcapWriter> Create(const std::string& path, std::string* why,
                                                     const Report& lost = {});
    // Into `file`, opened elsewhere, which it takes; `path` names it.
    static std::unique_ptr<ClassicPcapWriter> Create(std::FILE* file, const std::string& path,
                                                     const Report& lost = {});
    ~ClassicPcapWriter() override;

private:
    ClassicPcapWriter(std::FILE* file, const std::string& path, const Report& lost)
        : PcapWriter(path, lost), FFile(file) {}
    bool Put(const Usbmon::Time& time, std::span<const std::uint8_t> record) override;
    std::FILE* FFile;
    long long FWhole = 0; // bytes of the file that are whole records
};

// The writer of every build.
std::unique_ptr<PcapWriter> CreateWriter(const std::string& path, std::string* why,
                                         const Report& lost = {});
// Into `file`, opened elsewhere (a FIFO's or a pipe's), which it takes;
// `path` names it. Never nullptr: a file that takes nothing loses the
// capture (Lost).
std::unique_ptr<PcapWriter> CreateWriter(std::FILE* file, const std::string& path,
                                         const Report& lost = {});

} // namespace Capture
