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
//  - A count lists the bus, and the probes that follow it answer from that
//    list, as one survey: no list per probe, and a probe past the count's
//    boards fails with FileNotFound at once. A board plugged after the count
//    is seen from the next count on; one unplugged since fails its probe, and
//    the rest of the survey, as a fresh list says. A pipe open, a read or a
//    write ends the survey; pipe opens always list afresh, and so does
//    Locate, but of a board that a probe of the survey holds open: that one
//    it answers from the survey's list, and reads the serial through the
//    probe's handle.
//  - A time-out of 0 waits 1 ms, 0xFFFFFFFF (INFINITE) waits forever.
//  - If libusb cannot start, every count is 0 and every open fails, with the
//    start's code as the last error. libusb starts with the object, or with
//    its first count or open (Start::OnFirstUse: a program's window need not
//    wait for libusb to scan the bus before it first paints).
// Not thread-safe: the window calls it from its one thread.
#pragma once

#include "LibusbDetail.h"
#include "UsbAPI.h"
#include "UsbAddress.h"
#include "UsbInventory.h"

#include <cstdint>
#include <memory>
#include <vector>

class LibusbAPI final : public UsbAPI::Library,
                        public UsbAPI::Inventory,
                        public UsbAPI::Addressed {
public:
    enum class Start { Now, OnFirstUse };
    explicit LibusbAPI(Start start = Start::Now);
    // A library of its own (handles, last error) on `owner`'s libusb context,
    // for another thread: libusb's calls are thread-safe, while a context of
    // its own would scan the whole bus once more. `owner` was started
    // (Start::Now) and outlives it.
    struct SharedContext {};
    LibusbAPI(SharedContext, const LibusbAPI& owner);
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

    // The serial string is read through the board's pipes when they are
    // open, else through a handle of its own that is closed again at once.
    // Leaves the last error alone.
    bool Locate(std::uint32_t instance, const char* deviceId, bool serial,
                UsbAPI::Whereabouts& where) override;

private:
    using Table = LibusbDetail::HandleTable<libusb_device*, libusb_device_handle*>;
    struct Survey;

    std::uint32_t Fail(std::uint32_t code) {
        FLastError = code;
        return 0;
    }
    UsbAPI::TPipeHandle OpenFailed(std::uint32_t code) {
        FLastError = code;
        return UsbAPI::InvalidPipe;
    }
    static void Release(const Table::Shared& shared);
    // Opens `device` for `pipe`, sharing a handle already open on it. On a
    // failed open, *libusbResult is libusb's code.
    UsbAPI::TPipeHandle OpenDevice(libusb_device* device, const Table::Pipe& pipe,
                                   int* libusbResult);
    void EndSurvey();
    // Starts libusb once; false when it did not start.
    bool Started();

    libusb_context* FContext = nullptr;
    bool FOwnsContext = true;
    bool FStartTried = false;
    std::uint32_t FInitError = UsbAPI::Error::Success;
    std::uint32_t FLastError = UsbAPI::Error::Success;
    Table FTable;
    std::unique_ptr<Survey> FSurvey;
    std::vector<std::uint8_t> FReadBuffer;
};
