// Binds MPUSBAPI.dll as the program does at start and says how it went, and
// from which file: the binding tests run it from folders with and without a
// DLL.
//
//   bindprobe [--old-loader]
//
// --old-loader: LoadLibraryExW refuses the LOAD_LIBRARY_SEARCH_* flags with
// ERROR_INVALID_PARAMETER, as on Vista and on Windows 7 without KB2533623.
// The probe's own import of it is replaced; the binding is the program's.
#include "MpusbAPI.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using LoadLibraryExWFn = HMODULE(WINAPI*)(LPCWSTR, HANDLE, DWORD);
LoadLibraryExWFn SystemLoadLibraryExW = nullptr;

constexpr DWORD SearchFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                              LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                              LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

HMODULE WINAPI OldLoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) {
    if ((flags & SearchFlags) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return SystemLoadLibraryExW(name, file, flags);
}

// Points this program's import of kernel32's LoadLibraryExW at the old loader.
bool UseOldLoader() {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         dll->Name != 0; ++dll) {
        if (_stricmp(reinterpret_cast<const char*>(base + dll->Name), "kernel32.dll") != 0) {
            continue;
        }
        auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
        for (; name->u1.AddressOfData != 0; ++name, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal) ||
                std::strcmp(reinterpret_cast<const char*>(reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(
                                                              base + name->u1.AddressOfData)
                                                              ->Name),
                            "LoadLibraryExW") != 0) {
                continue;
            }
            DWORD protection = 0;
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE,
                           &protection);
            SystemLoadLibraryExW = reinterpret_cast<LoadLibraryExWFn>(slot->u1.Function);
            slot->u1.Function = reinterpret_cast<DWORD_PTR>(&OldLoadLibraryExW);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--old-loader") == 0 && !UseOldLoader()) {
        std::fputs("no import of LoadLibraryExW to replace", stdout);
        return 2;
    }
    std::string why;
    auto library = MpusbAPI::Bind(&why);
    if (!library) {
        std::fputs(why.c_str(), stdout);
        return 1;
    }
    char path[MAX_PATH] = {};
    GetModuleFileNameA(GetModuleHandleA("MPUSBAPI.dll"), path, MAX_PATH);
    std::printf("bound, version word %u, from %s", library->DriverVersion(), path);
    return 0;
}
