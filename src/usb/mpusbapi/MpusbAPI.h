// The device library on Windows: Microchip's MPUSBAPI.dll, bound by ordinal
// when the program starts.
//
// Choices left open by UsbAPI::Library's contract:
//  - The DLL is looked for in the program's folder and in the system folders,
//    never in the current directory, where anyone could plant one.
//  - LastError() is GetLastError() as the DLL left it after a failed open,
//    read or write, taken before any other call can overwrite it.
//  - Close(InvalidPipe) does not reach the DLL.
#pragma once

#include "UsbAPI.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

// The DLL's exports come without a documented calling convention. The C one
// is what both MinGW and MSVC give an undecorated exported C function, and
// our own stand-in DLL is built with this same macro, so both sides agree.
#define MPUSB_CALL __cdecl

// The six exports, as the program imports them and our stand-in provides them.
// Every argument and result is 32 bits wide.
namespace Mpusb {

using DriverVersionFn = std::uint32_t(MPUSB_CALL*)();
using DeviceCountFn = std::uint32_t(MPUSB_CALL*)(const char* deviceId);
using OpenFn = std::int32_t(MPUSB_CALL*)(std::uint32_t instance, const char* deviceId,
                                         const char* pipeName, std::uint32_t direction,
                                         std::uint32_t reserved);
using ReadFn = std::uint32_t(MPUSB_CALL*)(std::int32_t handle, void* data, std::uint32_t wanted,
                                          std::uint32_t* count, std::uint32_t timeoutMs);
using WriteFn = std::uint32_t(MPUSB_CALL*)(std::int32_t handle, const void* data,
                                           std::uint32_t length, std::uint32_t* count,
                                           std::uint32_t timeoutMs);
using CloseFn = std::uint32_t(MPUSB_CALL*)(std::int32_t handle);

inline constexpr char DllName[] = "MPUSBAPI.dll";

// Ordinal 6 exists in the DLL but is not used.
enum Ordinal : std::uint16_t {
    DriverVersion = 1,
    DeviceCount = 2,
    Open = 3,
    Read = 4,
    Write = 5,
    Close = 7,
};

struct Ordinals {
    Ordinal ordinal;
    const char* operation; // for the message naming a missing one
};
inline constexpr std::array<Ordinals, 6> Imported{{
    {DriverVersion, "driver version"},
    {DeviceCount, "device count"},
    {Open, "open"},
    {Read, "read"},
    {Write, "write"},
    {Close, "close"},
}};

} // namespace Mpusb

class MpusbAPI final : public UsbAPI::Library {
public:
    // Loads MPUSBAPI.dll and binds the six ordinals. nullptr when the DLL is
    // not found or lacks one of them; *why (if given) then holds one line that
    // names the file or the ordinal.
    static std::unique_ptr<MpusbAPI> Bind(std::string* why);

    ~MpusbAPI() override;
    MpusbAPI(const MpusbAPI&) = delete;
    MpusbAPI& operator=(const MpusbAPI&) = delete;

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

private:
    struct Exports {
        Mpusb::DriverVersionFn driverVersion = nullptr;
        Mpusb::DeviceCountFn deviceCount = nullptr;
        Mpusb::OpenFn open = nullptr;
        Mpusb::ReadFn read = nullptr;
        Mpusb::WriteFn write = nullptr;
        Mpusb::CloseFn close = nullptr;
    };
    MpusbAPI(void* module, const Exports& exports) : FModule(module), FExports(exports) {}

    void* FModule; // HMODULE, kept out of this header so that windows.h is too
    Exports FExports;
    std::uint32_t FLastError = UsbAPI::Error::Success;
};
