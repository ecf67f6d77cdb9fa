#include "MpusbAPI.h"

#include "SystemMessage.h"

#include <windows.h>

#include <string>

namespace {

// GetProcAddress hands back a generic FARPROC; the ordinal says which of the
// declared signatures is behind it.
template <typename Fn> Fn As(FARPROC proc) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

} // namespace

std::unique_ptr<MpusbAPI> MpusbAPI::Bind(std::string* why) {
    auto fail = [why](std::string message) {
        if (why != nullptr) {
            *why = std::move(message);
        }
        return nullptr;
    };
    // Not the current directory, nor PATH: a DLL planted there is not ours.
    HMODULE module =
        LoadLibraryExA(Mpusb::DllName, nullptr,
                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        return fail(std::string(Mpusb::DllName) +
                    " could not be loaded from the program's folder or the system folder" +
                    Win32Errors::Because(GetLastError()) + ".");
    }
    FARPROC procs[Mpusb::Imported.size()] = {};
    for (std::size_t i = 0; i < Mpusb::Imported.size(); ++i) {
        const auto& wanted = Mpusb::Imported[i];
        procs[i] = GetProcAddress(module, MAKEINTRESOURCEA(wanted.ordinal));
        if (procs[i] == nullptr) {
            FreeLibrary(module);
            return fail(std::string(Mpusb::DllName) + " has no export with ordinal " +
                        std::to_string(wanted.ordinal) + " (" + wanted.operation + ").");
        }
    }
    Exports exports;
    exports.driverVersion = As<Mpusb::DriverVersionFn>(procs[0]);
    exports.deviceCount = As<Mpusb::DeviceCountFn>(procs[1]);
    exports.open = As<Mpusb::OpenFn>(procs[2]);
    exports.read = As<Mpusb::ReadFn>(procs[3]);
    exports.write = As<Mpusb::WriteFn>(procs[4]);
    exports.close = As<Mpusb::CloseFn>(procs[5]);
    return std::unique_ptr<MpusbAPI>(new MpusbAPI(module, exports));
}

MpusbAPI::~MpusbAPI() {
    FreeLibrary(static_cast<HMODULE>(FModule));
}

std::uint32_t MpusbAPI::DriverVersion() {
    return FExports.driverVersion();
}

std::uint32_t MpusbAPI::DeviceCount(const char* deviceId) {
    return FExports.deviceCount(deviceId);
}

UsbAPI::TPipeHandle MpusbAPI::Open(std::uint32_t instance, const char* deviceId,
                                   const char* pipeName, std::uint32_t direction,
                                   std::uint32_t reserved) {
    const std::int32_t handle = FExports.open(instance, deviceId, pipeName, direction, reserved);
    if (handle == UsbAPI::InvalidPipe) {
        FLastError = GetLastError();
    }
    return handle;
}

std::uint32_t MpusbAPI::Read(UsbAPI::TPipeHandle handle, std::uint8_t* data, std::uint32_t wanted,
                             std::uint32_t* count, std::uint32_t timeoutMs) {
    const std::uint32_t ok = FExports.read(handle, data, wanted, count, timeoutMs);
    if (ok == 0) {
        FLastError = GetLastError();
    }
    return ok;
}

std::uint32_t MpusbAPI::Write(UsbAPI::TPipeHandle handle, const std::uint8_t* data,
                              std::uint32_t length, std::uint32_t* count, std::uint32_t timeoutMs) {
    const std::uint32_t ok = FExports.write(handle, data, length, count, timeoutMs);
    if (ok == 0) {
        FLastError = GetLastError();
    }
    return ok;
}

void MpusbAPI::Close(UsbAPI::TPipeHandle handle) {
    if (handle != UsbAPI::InvalidPipe) {
        FExports.close(handle);
    }
}
