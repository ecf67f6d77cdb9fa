// A scripted stand-in for the device library: each call takes its result from
// a queue the test filled (or a fallback when the queue is empty), and every
// call is recorded with its arguments so a test can compare the whole sequence.
//
// The fake keeps the library's contract where a caller could not: it never
// copies more than `wanted` bytes into a read buffer, sets LastError() only on
// a failed read or write, and accepts any handle in Close. It does not check
// that a handle passed to Read or Write is open: the script decides.
#pragma once

#include "UsbAPI.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace FakeUsb {

enum class Op { DriverVersion, DeviceCount, Open, Read, Write, Close };

// One recorded call. Fields that an operation does not have stay at their
// defaults, so two records compare equal exactly when the calls were the same.
struct Call {
    Op op = Op::DriverVersion;
    std::string deviceId;                             // DeviceCount, Open
    std::uint32_t instance = 0;                       // Open
    std::optional<std::string> pipeName;              // Open; nullopt for a null pipe name
    std::uint32_t direction = 0;                      // Open
    std::uint32_t reserved = 0;                       // Open
    UsbAPI::TPipeHandle handle = UsbAPI::InvalidPipe; // Read, Write, Close
    std::uint32_t length = 0;                         // Read: bytes wanted; Write: bytes to send
    std::uint32_t timeout = 0;                        // Read, Write
    std::vector<std::uint8_t> data;                   // Write: the bytes handed over

    friend bool operator==(const Call&, const Call&) = default;

    // Expected calls, with the arguments the window always passes by default.
    static Call DriverVersion();
    static Call DeviceCount(const char* deviceId = UsbAPI::DeviceId);
    static Call Open(std::uint32_t instance, const char* pipeName, std::uint32_t direction,
                     const char* deviceId = UsbAPI::DeviceId, std::uint32_t reserved = 0);
    static Call Read(UsbAPI::TPipeHandle handle, std::uint32_t wanted,
                     std::uint32_t timeout = 1000);
    static Call Write(UsbAPI::TPipeHandle handle, std::vector<std::uint8_t> data,
                      std::uint32_t timeout = 1000);
    static Call Close(UsbAPI::TPipeHandle handle);
};

// One line per call, e.g. `Open(0, vid_04d8&pid_000c, "\MCHP_EP1", 0, 0)`,
// for readable failure messages.
std::string Describe(const Call& call);
std::string Describe(const std::vector<Call>& calls);

struct ReadResult {
    std::vector<std::uint8_t> bytes;    // what the board sent; copied up to `wanted`
    std::uint32_t result = 1;           // nonzero: success
    std::optional<std::uint32_t> count; // reported count; default: bytes copied
    std::uint32_t lastError = 0;        // left in LastError() when result is 0

    // A successful read of what the board sent.
    static ReadResult Reply(std::vector<std::uint8_t> bytes);
    // A successful read that reports `count`, whatever was copied.
    static ReadResult Counted(std::vector<std::uint8_t> bytes, std::uint32_t count);
    // A failed read leaving `lastError`; `bytes` may still land in the buffer.
    static ReadResult Fails(std::uint32_t lastError, std::vector<std::uint8_t> bytes = {});
};

struct WriteResult {
    std::uint32_t result = 1;
    std::optional<std::uint32_t> count; // reported count; default: the length sent
    std::uint32_t lastError = 0;

    // A successful write reporting `count` bytes written (default: all of them).
    static WriteResult Ok(std::optional<std::uint32_t> count = std::nullopt);
    static WriteResult Fails(std::uint32_t lastError, std::uint32_t count = 0);
};

class FakeUsbLibrary : public UsbAPI::Library {
public:
    // --- the script ---
    std::uint32_t driverVersion = 0;
    std::uint32_t deviceCount = 0;
    // Results of the next Open calls, in order. When empty, openFallback
    // decides; without one, Open fails with InvalidPipe.
    std::deque<UsbAPI::TPipeHandle> opens;
    std::function<UsbAPI::TPipeHandle(std::uint32_t instance, const char* pipeName,
                                      std::uint32_t direction)>
        openFallback;
    // Results of the next Read and Write calls. With nothing scripted, a write
    // succeeds in full and a read times out: a board that never answers.
    std::deque<ReadResult> reads;
    ReadResult readFallback = ReadResult::Fails(UsbAPI::Error::SemTimeout);
    std::deque<WriteResult> writes;
    WriteResult writeFallback{};

    // --- what happened ---
    std::vector<Call> calls;
    // Handles returned by Open and not closed since.
    std::multiset<UsbAPI::TPipeHandle> liveHandles;
    mutable int lastErrorQueries = 0;

    // The Library interface.
    std::uint32_t DriverVersion() override;
    std::uint32_t DeviceCount(const char* deviceId) override;
    UsbAPI::TPipeHandle Open(std::uint32_t instance, const char* deviceId, const char* pipeName,
                             std::uint32_t direction, std::uint32_t reserved) override;
    std::uint32_t Read(UsbAPI::TPipeHandle handle, std::uint8_t* data, std::uint32_t wanted,
                       std::uint32_t* count, std::uint32_t timeoutMs) override;
    std::uint32_t Write(UsbAPI::TPipeHandle handle, const std::uint8_t* data, std::uint32_t length,
                        std::uint32_t* count, std::uint32_t timeoutMs) override;
    void Close(UsbAPI::TPipeHandle handle) override;
    std::uint32_t LastError() const override;

    // The recorded calls of one kind, in order.
    std::vector<Call> CallsOf(Op op) const;

private:
    std::uint32_t FLastError = UsbAPI::Error::Success;
};

} // namespace FakeUsb
