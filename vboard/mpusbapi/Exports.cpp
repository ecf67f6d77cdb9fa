// MPUSBAPI.dll's six exports, by ordinal only (MPUSBAPI.def), on virtual
// boards. Configured by VBOARD_SETUP, VBOARD_CONTROL and VBOARD_LOG when it
// is first used (see VirtualMpusb.h).
#include "MpusbAPI.h"
#include "VirtualMpusb.h"

using vboard::mpusb::VirtualMpusb;

namespace {

VirtualMpusb& Boards() {
    static VirtualMpusb boards(vboard::mpusb::settingsFromEnvironment());
    return boards;
}

} // namespace

// The exported functions must have exactly the types the program binds.
extern "C" {

std::uint32_t MPUSB_CALL VbDriverVersion() {
    return Boards().DriverVersion();
}

std::uint32_t MPUSB_CALL VbDeviceCount(const char* deviceId) {
    return Boards().DeviceCount(deviceId);
}

std::int32_t MPUSB_CALL VbOpen(std::uint32_t instance, const char* deviceId, const char* pipeName,
                               std::uint32_t direction, std::uint32_t reserved) {
    return Boards().Open(instance, deviceId, pipeName, direction, reserved);
}

std::uint32_t MPUSB_CALL VbRead(std::int32_t handle, void* data, std::uint32_t wanted,
                                std::uint32_t* count, std::uint32_t timeoutMs) {
    return Boards().Read(handle, data, wanted, count, timeoutMs);
}

std::uint32_t MPUSB_CALL VbWrite(std::int32_t handle, const void* data, std::uint32_t length,
                                 std::uint32_t* count, std::uint32_t timeoutMs) {
    return Boards().Write(handle, data, length, count, timeoutMs);
}

std::uint32_t MPUSB_CALL VbClose(std::int32_t handle) {
    return Boards().Close(handle);
}

} // extern "C"

static_assert(std::is_same_v<decltype(&VbDriverVersion), Mpusb::DriverVersionFn>);
static_assert(std::is_same_v<decltype(&VbDeviceCount), Mpusb::DeviceCountFn>);
static_assert(std::is_same_v<decltype(&VbOpen), Mpusb::OpenFn>);
static_assert(std::is_same_v<decltype(&VbRead), Mpusb::ReadFn>);
static_assert(std::is_same_v<decltype(&VbWrite), Mpusb::WriteFn>);
static_assert(std::is_same_v<decltype(&VbClose), Mpusb::CloseFn>);
