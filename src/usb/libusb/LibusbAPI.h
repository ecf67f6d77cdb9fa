// The device library on libusb-1.0: one libusb context for the object's life.
//
// Choices left open by UsbAPI::Library's contract:
//  - Instance i is the i-th board with the id in the order bus, port path,
//    address; libusb's own list order changes between enumerations.
//  - A pipe open claims interface 0, detaching a kernel driver bound to it
//    (libusb re-attaches it on release). The OUT and IN pipes of one board, and
//    probes, share one libusb device handle, closed with its last pipe.
//  - A null pipe name opens the device alone, without claiming anything. Such
//    a probe handle can only be closed.
//  - Reading from an OUT pipe, writing to an IN pipe or using a probe fails
//    with InvalidHandle: the handle is not one the operation can use.
//  - Open fails with InvalidParameter for a malformed id or pipe name, a
//    direction other than 0/1 or a nonzero reserved; with FileNotFound when
//    there is no such instance, or interface 0 of its active configuration has
//    no bulk (or interrupt) endpoint of that number and direction; otherwise with the
//    translated libusb code (AccessDenied without rights, Busy when another
//    program holds the interface).
//  - A time-out of 0 waits 1 ms, 0xFFFFFFFF (INFINITE) waits forever.
//  - If libusb cannot start, every count is 0 and every open fails, with the
//    start's code as the last error.
// Not thread-safe: the window calls it from its one thread.
#pragma once

#include "LibusbDetail.h"
#include "UsbAPI.h"
#include "UsbAddress.h"

#include <cstdint>
#include <vector>

class LibusbAPI final : public UsbAPI::Library, public UsbAPI::Addressed {
public:
    LibusbAPI();
    ~LibusbAPI() override;
    LibusbAPI(const LibusbAPI&) = delete;
    LibusbAPI& operator=(const LibusbAPI&) = delete;

    std::uint32_t DriverVersion() override;
    std::uint32_t DeviceCount(const char* deviceId) override;
    UsbAPI::TPipeHandle Open(std::uint32_t instance, const char* deviceId, const char* pipeName,
                             std::uint32_t direction, std::uint32_t reserved) override;
    std::uint32_t Read(UsbAPI::TPipeHandle handle, std::uint8_t* data, std::uint32_t wanted,
                       std::uint32_t* count, std::uint32_t timeoutMs) override;
    std::uint32_t Write(UsbAPI::TPipeHandle handle, const std::uint8_t* data, std::uint32_t length,
                        std::uint32_t* count, std::uint32_t timeoutMs) override;
    void Close(UsbAPI::TPipeHandle handle) override;
    std::uint32_t LastError() const override { return FLastError; }
    bool Address(UsbAPI::TPipeHandle handle, std::uint16_t* bus,
                 std::uint8_t* device) const override;

private:
    using Table = LibusbDetail::HandleTable<libusb_device*, libusb_device_handle*>;

    std::uint32_t Fail(std::uint32_t code) {
        FLastError = code;
        return 0;
    }
    UsbAPI::TPipeHandle OpenFailed(std::uint32_t code) {
        FLastError = code;
        return UsbAPI::InvalidPipe;
    }
    static void Release(const Table::Shared& shared);

    libusb_context* FContext = nullptr;
    std::uint32_t FInitError = UsbAPI::Error::Success;
    std::uint32_t FLastError = UsbAPI::Error::Success;
    Table FTable;
    std::vector<std::uint8_t> FReadBuffer;
};
