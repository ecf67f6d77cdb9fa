/*
 * Passes device operations on to a wrapped library and writes a pair of records around each
 * transfer on a pipe it knows. Open notes a pipe's endpoint and bus address in FPipes; Read and
 * Write look the handle up there, then call Submit, the wrapped library and Complete in that
 * order. Both records go through SharedFile::Record, whose lock lets several captures feed one
 * file. The functions at the end create the file and the wrapper from a path or the environment.
 */
#include "CaptureLibrary.h"

#include "UsbAddress.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Capture {

namespace {

// "\MCHP_EP<n>" with n 0..15; the wrapped library judges the rest.
bool EndpointNumber(const char* pipeName, std::uint8_t* number) {
    constexpr char Prefix[] = "\\MCHP_EP";
    if (pipeName == nullptr || std::strncmp(pipeName, Prefix, sizeof Prefix - 1) != 0) {
        return false;
    }
    char* end = nullptr;
    const char* digits = pipeName + sizeof Prefix - 1;
    // An overflowing number comes back as ULONG_MAX and fails the range test. "\MCHP_EP1" gives 1;
    // "\MCHP_EP", "\MCHP_EP1x" and "\MCHP_EP16" are refused.
    const unsigned long n = std::strtoul(digits, &end, 10);
    if (end == digits || *end != '\0' || n > 15) {
        return false;
    }
    *number = static_cast<std::uint8_t>(n);
    return true;
}

} // namespace

void SharedFile::Record(Usbmon::Event& event) {
    try {
        const std::lock_guard lock(FMutex);
        // A completion keeps the id its submission got, since Complete reuses the event Submit
        // returned; that id pairs the two records.
        if (event.type == Usbmon::Submission) {
            event.id = FNextId++;
        }
        event.time = Usbmon::Now();
        FWriter->Write(event.time, Usbmon::Encode(event));
    } catch (...) {
        // A record that cannot be made is lost; the transfer is not.
    }
}

CaptureLibrary::CaptureLibrary(UsbAPI::Library& inner, std::unique_ptr<PcapWriter> writer)
    : CaptureLibrary(inner, std::make_shared<SharedFile>(std::move(writer))) {}

CaptureLibrary::CaptureLibrary(UsbAPI::Library& inner, std::shared_ptr<SharedFile> file)
    : PassThrough(inner), FFile(std::move(file)) {}

UsbAPI::TPipeHandle CaptureLibrary::Open(std::uint32_t instance, const char* deviceId,
                                         const char* pipeName, std::uint32_t direction,
                                         std::uint32_t reserved) {
    const UsbAPI::TPipeHandle handle =
        FInner.Open(instance, deviceId, pipeName, direction, reserved);
    std::uint8_t number = 0;
    // The caller gets the wrapped library's handle either way. One opened without an endpoint
    // name, as a presence probe is, stays out of FPipes, so nothing on it is recorded.
    if (handle == UsbAPI::InvalidPipe || !EndpointNumber(pipeName, &number)) {
        return handle;
    }
    Pipe pipe;
    // The top bit marks the IN direction: endpoint 1 is 0x81 for reading and 0x01 for writing.
    pipe.endpoint = static_cast<std::uint8_t>(number | (direction == UsbAPI::DirIn ? 0x80 : 0));
    // Only the directly wrapped library is asked. When it does not offer Addressed, bus and device
    // stay 0.
    if (const auto* addressed = dynamic_cast<const UsbAPI::Addressed*>(&FInner)) {
        addressed->Address(handle, &pipe.bus, &pipe.device);
    }
    try {
        // Assignment, not insertion, so a handle number given out again takes the new pipe's data.
        FPipes[handle] = pipe;
    } catch (...) {
        // Out of memory: the pipe works, unrecorded.
    }
    return handle;
}

// Must run before the wrapped call, so that the submission's time precedes the transfer. The event
// only views the caller's buffer, which Record encodes before it returns.
Usbmon::Event CaptureLibrary::Submit(const Pipe& pipe, std::uint32_t length,
                                     std::span<const std::uint8_t> data) {
    Usbmon::Event e;
    e.endpoint = pipe.endpoint;
    e.device = pipe.device;
    e.bus = pipe.bus;
    e.length = length;
    e.data = data;
    FFile->Record(e);
    return e;
}

void CaptureLibrary::Complete(Usbmon::Event& e, std::uint32_t result, std::uint32_t moved,
                              std::span<const std::uint8_t> data) {
    e.type = Usbmon::Completion;
    // LastError is read only after a failure, because a success leaves an older code in place, and
    // before another operation can replace it.
    e.status = result != 0 ? 0 : Usbmon::StatusOf(FInner.LastError());
    e.length = moved;
    e.data = data;
    FFile->Record(e);
}

std::uint32_t CaptureLibrary::Read(UsbAPI::TPipeHandle handle, std::uint8_t* data,
                                   std::uint32_t wanted, std::uint32_t* count,
                                   std::uint32_t timeoutMs) {
    const auto it = FPipes.find(handle);
    if (it == FPipes.end()) {
        return FInner.Read(handle, data, wanted, count, timeoutMs);
    }
    Usbmon::Event e = Submit(it->second, wanted, {});
    const std::uint32_t result = FInner.Read(handle, data, wanted, count, timeoutMs);
    // The clamp keeps the span inside the caller's buffer whatever count says; without a count or
    // a buffer the completion shows 0 bytes.
    const std::uint32_t moved = count != nullptr && data != nullptr ? std::min(*count, wanted) : 0;
    Complete(e, result, moved, {data, moved});
    return result;
}

std::uint32_t CaptureLibrary::Write(UsbAPI::TPipeHandle handle, const std::uint8_t* data,
                                    std::uint32_t length, std::uint32_t* count,
                                    std::uint32_t timeoutMs) {
    const auto it = FPipes.find(handle);
    if (it == FPipes.end()) {
        return FInner.Write(handle, data, length, count, timeoutMs);
    }
    Usbmon::Event e =
        Submit(it->second, length,
               data != nullptr ? std::span(data, length) : std::span<const std::uint8_t>());
    const std::uint32_t result = FInner.Write(handle, data, length, count, timeoutMs);
    Complete(e, result, count != nullptr ? std::min(*count, length) : 0, {});
    return result;
}

void CaptureLibrary::Close(UsbAPI::TPipeHandle handle) {
    // Later transfers on this handle are passed on unrecorded. Erasing an unknown handle does
    // nothing.
    FPipes.erase(handle);
    FInner.Close(handle);
}

std::shared_ptr<SharedFile> CreateShared(const std::string& path, const Report& report) {
    std::string why;
    std::unique_ptr<PcapWriter> writer = CreateWriter(path, &why, report);
    if (!writer) {
        if (report) {
            report("cannot create the capture file \"" + path + "\": " + why +
                   "; running without capture");
        }
        return nullptr;
    }
    return std::make_shared<SharedFile>(std::move(writer));
}

std::unique_ptr<UsbAPI::Library> Wrap(UsbAPI::Library& inner, const std::string& path,
                                      const Report& report) {
    std::shared_ptr<SharedFile> file = CreateShared(path, report);
    return file ? std::make_unique<CaptureLibrary>(inner, std::move(file)) : nullptr;
}

std::shared_ptr<SharedFile> SharedFromEnvironment(const Report& report) {
    const char* path = std::getenv(EnvironmentVariable);
    return path != nullptr && *path != '\0' ? CreateShared(path, report) : nullptr;
}

UsbAPI::Library& FromEnvironment(UsbAPI::Library& inner, std::unique_ptr<UsbAPI::Library>& held,
                                 const Report& report) {
    std::shared_ptr<SharedFile> file = SharedFromEnvironment(report);
    if (!file) {
        return inner;
    }
    // The new capture refers to `inner`, which must outlive it and must not be the library `held`
    // already owns, since this assignment destroys that one.
    held = std::make_unique<CaptureLibrary>(inner, std::move(file));
    return *held;
}

} // namespace Capture
