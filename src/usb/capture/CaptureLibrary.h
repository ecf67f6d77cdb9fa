// A device library that records every transfer of the one it wraps into a
// pcap file, as usbmon would show it to Wireshark: each write a bulk OUT
// submission with its data and a completion, each read a bulk IN submission
// and a completion with the data, real time stamps, the bus and device
// numbers where the wrapped library knows them (UsbAddress.h), and the
// status as the kernel gives it. Opens and closes move nothing on the bus and
// leave no record. A transfer on a handle that is not open reaches no bus and
// leaves none either.
//
// Off, it costs nothing: the program uses the wrapped library itself.
#pragma once

#include "PcapWriter.h"
#include "UsbAPI.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace Capture {

// One capture file for the captures of several threads, each over its own
// library. A record is stamped, numbered and written under the lock, so the
// file stays in time order, its records whole, and no two transfers share
// an id.
class SharedFile {
public:
    explicit SharedFile(std::unique_ptr<PcapWriter> writer) : FWriter(std::move(writer)) {}

    // A submission gets its id here; every record its time.
    void Record(Usbmon::Event& event);
    // A record could not be written: the file ends before it.
    bool Lost() const { return FWriter->Lost(); }

private:
    std::mutex FMutex;
    std::unique_ptr<PcapWriter> FWriter;
    std::uint64_t FNextId = 1;
};

class CaptureLibrary final : public UsbAPI::PassThrough {
public:
    CaptureLibrary(UsbAPI::Library& inner, std::unique_ptr<PcapWriter> writer);
    CaptureLibrary(UsbAPI::Library& inner, std::shared_ptr<SharedFile> file);

    UsbAPI::TPipeHandle Open(std::uint32_t instance, const char* deviceId, const char* pipeName,
                             std::uint32_t direction, std::uint32_t reserved) override;
    std::uint32_t Read(UsbAPI::TPipeHandle handle, std::uint8_t* data, std::uint32_t wanted,
                       std::uint32_t* count, std::uint32_t timeoutMs) override;
    std::uint32_t Write(UsbAPI::TPipeHandle handle, const std::uint8_t* data, std::uint32_t length,
                        std::uint32_t* count, std::uint32_t timeoutMs) override;
    void Close(UsbAPI::TPipeHandle handle) override;

private:
    struct Pipe {
        std::uint8_t endpoint = 0;
        std::uint8_t device = 0;
        std::uint16_t bus = 0;
    };
    // The submission's record, returned for its completion.
    Usbmon::Event Submit(const Pipe& pipe, std::uint32_t length,
                         std::span<const std::uint8_t> data);
    void Complete(Usbmon::Event& event, std::uint32_t result, std::uint32_t moved,
                  std::span<const std::uint8_t> data);

    std::shared_ptr<SharedFile> FFile;
    std::map<UsbAPI::TPipeHandle, Pipe> FPipes;
};

// The file at `path`, for the captures of several threads; nullptr after
// telling `report` when it cannot be created. A record that cannot be
// written later is told there too, once.
std::shared_ptr<SharedFile> CreateShared(const std::string& path, const Report& report);

// A capture of `inner` into `path`; nullptr after telling `report` when the
// file cannot be created, and told there once when it cannot be written.
std::unique_ptr<UsbAPI::Library> Wrap(UsbAPI::Library& inner, const std::string& path,
                                      const Report& report);

inline constexpr char EnvironmentVariable[] = "USBBOARDTEST_CAPTURE";

// CreateShared of the file $USBBOARDTEST_CAPTURE names; nullptr when it is
// unset or empty, or (told to `report`) when the file cannot be created.
std::shared_ptr<SharedFile> SharedFromEnvironment(const Report& report);

// The library a program uses: `inner` recorded into $USBBOARDTEST_CAPTURE
// when that names a file that can be created, `inner` itself otherwise.
// `held` keeps the capture for the program's life.
//     std::unique_ptr<UsbAPI::Library> held;
//     UsbAPI::Library& usb = Capture::FromEnvironment(lib, held, report);
UsbAPI::Library& FromEnvironment(UsbAPI::Library& inner, std::unique_ptr<UsbAPI::Library>& held,
                                 const Report& report);

} // namespace Capture
