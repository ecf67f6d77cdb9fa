// The device library the window talks to: six operations and a last-error code.
//
// The window never calls libusb itself; it holds a UsbAPI::Library& so that the
// program gets the libusb backend (LibusbAPI.h) and the tests a scripted fake.
//
// Error contract, shared by every backend:
//  - Open returns a pipe handle, or InvalidPipe (-1) on any failure. A valid
//    handle is never -1.
//  - Read and Write return nonzero on success, with *count set to the bytes
//    moved, and 0 on failure. After a failure LastError() tells why, as one of
//    the Windows-numbered codes in UsbAPI::Error, so that callers written
//    against the original DLL's contract react unchanged. *count is set to the
//    bytes that did move (possibly 0) on failure too.
//  - Read never writes past `wanted` bytes of `data`, whatever the board sends;
//    a board that sends more fails the read with Error::MoreData.
//  - Close accepts InvalidPipe and handles it never returned, harmlessly.
//  - DeviceCount and Open take the device id "vid_XXXX&pid_YYYY" (hex, any
//    case); an id that does not parse counts 0 and opens nothing.
//  - Nothing throws.
#pragma once

#include <cstdint>

namespace UsbAPI {

using TPipeHandle = std::int32_t;
inline constexpr TPipeHandle InvalidPipe = -1;

inline constexpr char DeviceId[] = "vid_04d8&pid_000c";
inline constexpr char OutPipeName[] = "\\MCHP_EP1";
inline constexpr char InPipeName[] = "\\MCHP_EP1";

// Open's direction argument.
inline constexpr std::uint32_t DirOut = 0; // host writes to the board
inline constexpr std::uint32_t DirIn = 1;  // host reads from the board

// Survey range: instance indices 0 .. MaxInstances - 1.
inline constexpr std::uint32_t MaxInstances = 127;

// Last-error codes, numbered as Windows numbers them.
namespace Error {
inline constexpr std::uint32_t Success = 0;
inline constexpr std::uint32_t FileNotFound = 2;    // no such device or endpoint
inline constexpr std::uint32_t AccessDenied = 5;    // no permission to open the device
inline constexpr std::uint32_t InvalidHandle = 6;   // handle not open, or closed under us
inline constexpr std::uint32_t NotEnoughMemory = 8;
inline constexpr std::uint32_t GenFailure = 31;     // stall, I/O or protocol error
inline constexpr std::uint32_t NotSupported = 50;
inline constexpr std::uint32_t InvalidParameter = 87;
inline constexpr std::uint32_t SemTimeout = 121;    // the transfer timed out
inline constexpr std::uint32_t Busy = 170;          // interface claimed elsewhere
inline constexpr std::uint32_t MoreData = 234;      // the board sent more than was asked for
inline constexpr std::uint32_t OperationAborted = 995;
inline constexpr std::uint32_t DeviceNotConnected = 1167; // the board is gone
} // namespace Error

class Library {
public:
    virtual ~Library() = default;

    // Packed version word: byte 0 is the most significant part of the version.
    virtual std::uint32_t DriverVersion() = 0;
    virtual std::uint32_t DeviceCount(const char* deviceId) = 0;
    // pipeName "\MCHP_EP<n>" opens endpoint n in `direction`; nullptr opens the
    // device alone (a presence probe). `reserved` must be 0.
    virtual TPipeHandle Open(std::uint32_t instance, const char* deviceId, const char* pipeName,
                             std::uint32_t direction, std::uint32_t reserved) = 0;
    virtual std::uint32_t Read(TPipeHandle handle, std::uint8_t* data, std::uint32_t wanted,
                               std::uint32_t* count, std::uint32_t timeoutMs) = 0;
    virtual std::uint32_t Write(TPipeHandle handle, const std::uint8_t* data,
                                std::uint32_t length, std::uint32_t* count,
                                std::uint32_t timeoutMs) = 0;
    virtual void Close(TPipeHandle handle) = 0;
    // The code left by the last failed operation; unchanged by successes.
    virtual std::uint32_t LastError() const = 0;

protected:
    Library() = default;
    Library(const Library&) = default;
    Library& operator=(const Library&) = default;
};

// The base of a decorator, a library over another one: every operation goes
// to `inner` unchanged, so a decorator overrides only what it changes.
class PassThrough : public Library {
public:
    explicit PassThrough(Library& inner) : FInner(inner) {}

    std::uint32_t DriverVersion() override { return FInner.DriverVersion(); }
    std::uint32_t DeviceCount(const char* deviceId) override {
        return FInner.DeviceCount(deviceId);
    }
    TPipeHandle Open(std::uint32_t instance, const char* deviceId, const char* pipeName,
                     std::uint32_t direction, std::uint32_t reserved) override {
        return FInner.Open(instance, deviceId, pipeName, direction, reserved);
    }
    std::uint32_t Read(TPipeHandle handle, std::uint8_t* data, std::uint32_t wanted,
                       std::uint32_t* count, std::uint32_t timeoutMs) override {
        return FInner.Read(handle, data, wanted, count, timeoutMs);
    }
    std::uint32_t Write(TPipeHandle handle, const std::uint8_t* data, std::uint32_t length,
                        std::uint32_t* count, std::uint32_t timeoutMs) override {
        return FInner.Write(handle, data, length, count, timeoutMs);
    }
    void Close(TPipeHandle handle) override { FInner.Close(handle); }
    std::uint32_t LastError() const override { return FInner.LastError(); }

protected:
    Library& FInner;
};

} // namespace UsbAPI
