// MPUSBAPI.dll's six exports, by ordinal only (MPUSBAPI.def), on virtual
// boards. Configured by VBOARD_SETUP, VBOARD_CONTROL and VBOARD_LOG when it
// is first used (see VirtualMpusb.h); with VBOARD_CAPTURE=FILE it records
// every transfer the boards see into FILE, as the program's own capture
// does (CaptureLibrary.h), with the boards' addresses, and before them the
// enumeration of each board plugged in (Enumeration.h).
#include "CaptureLibrary.h"
#include "Enumeration.h"
#include "MpusbAPI.h"
#include "UsbAddress.h"
#include "VirtualMpusb.h"

#include <windows.h>

#include <cstdio>
#include <memory>

using vboard::mpusb::VirtualMpusb;

namespace {

// The boards as a device library, for the capture to wrap. It keeps the last
// error of a failed call, which the capture's own file writes could change
// before the program asks for it.
class BoardsLibrary final : public UsbAPI::Library, public UsbAPI::Addressed {
public:
    explicit BoardsLibrary(VirtualMpusb& boards) : boards_(boards) {}
    bool Address(UsbAPI::TPipeHandle handle, std::uint16_t* bus,
                 std::uint8_t* device) const override {
        return boards_.address(handle, bus, device);
    }
    VirtualMpusb& Boards() { return boards_; }
    std::uint32_t DriverVersion() override { return boards_.driverVersion(); }
    std::uint32_t DeviceCount(const char* deviceId) override {
        return boards_.deviceCount(deviceId);
    }
    UsbAPI::TPipeHandle Open(std::uint32_t instance, const char* deviceId, const char* pipeName,
                             std::uint32_t direction, std::uint32_t reserved) override {
        const auto handle = boards_.open(instance, deviceId, pipeName, direction, reserved);
        lastError_ = GetLastError();
        return handle;
    }
    std::uint32_t Read(UsbAPI::TPipeHandle handle, std::uint8_t* data, std::uint32_t wanted,
                       std::uint32_t* count, std::uint32_t timeoutMs) override {
        const std::uint32_t r = boards_.read(handle, data, wanted, count, timeoutMs);
        lastError_ = GetLastError();
        return r;
    }
    std::uint32_t Write(UsbAPI::TPipeHandle handle, const std::uint8_t* data, std::uint32_t length,
                        std::uint32_t* count, std::uint32_t timeoutMs) override {
        const std::uint32_t r = boards_.write(handle, data, length, count, timeoutMs);
        lastError_ = GetLastError();
        return r;
    }
    void Close(UsbAPI::TPipeHandle handle) override { closed_ = boards_.close(handle); }
    std::uint32_t LastError() const override { return lastError_; }
    // What the last Close returned.
    std::uint32_t Closed() const { return closed_; }

private:
    VirtualMpusb& boards_;
    std::uint32_t lastError_ = 0;
    std::uint32_t closed_ = 0;
};

const vboard::mpusb::Settings& Settings() {
    static const vboard::mpusb::Settings settings = vboard::mpusb::settingsFromEnvironment();
    return settings;
}

BoardsLibrary& Boards() {
    static VirtualMpusb virtualBoards(Settings());
    static BoardsLibrary boards(virtualBoards);
    return boards;
}

UsbAPI::Library& Library() {
    static BoardsLibrary& boards = Boards();
    static const std::unique_ptr<UsbAPI::Library> capture = [] {
        const std::string& path = Settings().captureFile;
        if (path.empty()) {
            return std::unique_ptr<UsbAPI::Library>();
        }
        std::shared_ptr<Capture::SharedFile> file =
            Capture::CreateShared(path, [](const std::string& line) {
                std::fprintf(stderr, "MPUSBAPI.dll: VBOARD_CAPTURE: %s\n", line.c_str());
            });
        if (!file) {
            return std::unique_ptr<UsbAPI::Library>();
        }
        boards.Boards().setPlugObserver(
            [file](std::uint8_t address, const Capture::DeviceAnswer& answer) {
                Capture::RecordEnumeration(VirtualMpusb::Bus, address, answer,
                                           [&file](Usbmon::Event& e) { file->Record(e); });
            });
        return std::unique_ptr<UsbAPI::Library>(
            std::make_unique<Capture::CaptureLibrary>(boards, std::move(file)));
    }();
    return capture ? *capture : boards;
}

// A transfer's or an open's last error, as the program reads it after the call.
template <class T> T Kept(T result) {
    SetLastError(Library().LastError());
    return result;
}

} // namespace

// The exported functions must have exactly the types the program binds.
extern "C" {

std::uint32_t MPUSB_CALL VbDriverVersion() {
    return Library().DriverVersion();
}

std::uint32_t MPUSB_CALL VbDeviceCount(const char* deviceId) {
    return Library().DeviceCount(deviceId);
}

std::int32_t MPUSB_CALL VbOpen(std::uint32_t instance, const char* deviceId, const char* pipeName,
                               std::uint32_t direction, std::uint32_t reserved) {
    return Kept(Library().Open(instance, deviceId, pipeName, direction, reserved));
}

std::uint32_t MPUSB_CALL VbRead(std::int32_t handle, void* data, std::uint32_t wanted,
                                std::uint32_t* count, std::uint32_t timeoutMs) {
    return Kept(Library().Read(handle, static_cast<std::uint8_t*>(data), wanted, count, timeoutMs));
}

std::uint32_t MPUSB_CALL VbWrite(std::int32_t handle, const void* data, std::uint32_t length,
                                 std::uint32_t* count, std::uint32_t timeoutMs) {
    return Kept(
        Library().Write(handle, static_cast<const std::uint8_t*>(data), length, count, timeoutMs));
}

std::uint32_t MPUSB_CALL VbClose(std::int32_t handle) {
    Library().Close(handle);
    return Boards().Closed();
}

} // extern "C"

static_assert(std::is_same_v<decltype(&VbDriverVersion), Mpusb::DriverVersionFn>);
static_assert(std::is_same_v<decltype(&VbDeviceCount), Mpusb::DeviceCountFn>);
static_assert(std::is_same_v<decltype(&VbOpen), Mpusb::OpenFn>);
static_assert(std::is_same_v<decltype(&VbRead), Mpusb::ReadFn>);
static_assert(std::is_same_v<decltype(&VbWrite), Mpusb::WriteFn>);
static_assert(std::is_same_v<decltype(&VbClose), Mpusb::CloseFn>);
