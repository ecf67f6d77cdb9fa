/*
 * Loads the device DLL, resolves its functions by ordinal into a table of pointers, and forwards
 * the library calls through that table. Bind creates the object only after every ordinal has been
 * found, so the forwarding methods need no null checks. The object owns the module and frees it
 * when destroyed, which ends the life of the pointers as well. A failed open, read or write copies
 * the thread's last error into FLastError; a success leaves the earlier value there.
 */
#include "MpusbAPI.h"

#include "SystemMessage.h"

#include <windows.h>

#include <initializer_list>
#include <string>

namespace {

// GetProcAddress hands back a generic FARPROC; the ordinal says which of the
// declared signatures is behind it.
template <typename Fn> Fn As(FARPROC proc) {
    // Nothing checks that Fn fits the function behind the pointer, so the caller must pair ordinal
    // and type correctly.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

std::wstring FolderOf(const wchar_t* path) {
    const std::wstring p(path);
    // "C:\App\prog.exe" gives "C:\App", without the final backslash, which the caller adds back. A
    // path with no backslash comes back whole.
    return p.substr(0, p.find_last_of(L'\\'));
}

// The DLL from the program's folder, else the system folder; never the
// current folder nor PATH, where a planted DLL would be taken for ours.
HMODULE LoadFromSafeFolders() {
    // Widens the name character by character, which is right for plain ASCII. sizeof counts the
    // terminating zero, hence the - 1.
    const std::wstring name(Mpusb::DllName, Mpusb::DllName + sizeof Mpusb::DllName - 1);
    HMODULE module = LoadLibraryExW(
        name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Only ERROR_INVALID_PARAMETER means the flags were refused. Any other failure, such as a
    // missing DLL, is final, and its error code stays in place for Bind's message.
    if (module != nullptr || GetLastError() != ERROR_INVALID_PARAMETER) {
        return module;
    }
    // A loader that refuses those flags (Vista, 7 without KB2533623): the
    // current folder out of the search for what the DLL itself loads, then
    // the same two folders by full path, so nothing is searched for.
    SetDllDirectoryW(L"");
    wchar_t path[MAX_PATH] = {};
    // A result of 0 means failure and one of MAX_PATH or more means the path did not fit. The same
    // test serves the system folder below; either case turns into an empty string.
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    wchar_t system[MAX_PATH] = {};
    const UINT systemLength = GetSystemDirectoryW(system, MAX_PATH);
    for (const std::wstring& folder :
         {length > 0 && length < MAX_PATH ? FolderOf(path) : std::wstring(),
          systemLength > 0 && systemLength < MAX_PATH ? std::wstring(system) : std::wstring()}) {
        // Without this skip the path would become "\MPUSBAPI.dll", the root of the current drive.
        if (folder.empty()) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            continue;
        }
        // With a full path, this flag makes the loader look for the DLL's own dependencies
        // starting in the DLL's folder.
        module =
            LoadLibraryExW((folder + L"\\" + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (module != nullptr) {
            return module;
        }
    }
    return nullptr;
}

} // namespace

std::unique_ptr<MpusbAPI> MpusbAPI::Bind(std::string* why) {
    auto fail = [why](std::string message) {
        if (why != nullptr) {
            *why = std::move(message);
        }
        return nullptr;
    };
    HMODULE module = LoadFromSafeFolders();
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
            // No object owns the module yet, so it has to be released here.
            FreeLibrary(module);
            return fail(std::string(Mpusb::DllName) + " has no export with ordinal " +
                        std::to_string(wanted.ordinal) + " (" + wanted.operation + ").");
        }
    }
    Exports exports;
    // The indexes follow the order of Mpusb::Imported, not the ordinals: entry 5 is Close, whose
    // ordinal is 7. A change to that array's order must be repeated here.
    exports.driverVersion = As<Mpusb::DriverVersionFn>(procs[0]);
    exports.deviceCount = As<Mpusb::DeviceCountFn>(procs[1]);
    exports.open = As<Mpusb::OpenFn>(procs[2]);
    exports.read = As<Mpusb::ReadFn>(procs[3]);
    exports.write = As<Mpusb::WriteFn>(procs[4]);
    exports.close = As<Mpusb::CloseFn>(procs[5]);
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<MpusbAPI>(new MpusbAPI(module, exports));
}

MpusbAPI::~MpusbAPI() {
    FreeLibrary(static_cast<HMODULE>(FModule));
}

// Neither this call nor DeviceCount updates FLastError.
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
        // Must directly follow the DLL call, since another Windows call in between could replace
        // the code.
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
        // The DLL's result is dropped, so a failed close does not show in LastError().
        FExports.close(handle);
    }
}
