// A CBT hook, installed by the probe ("hook"), that refuses the creation of
// one window in usbboardtest.exe, as a full desktop heap or an unregistered
// class would: the program under test carries no hook of its own for it.
// USBTEST_REFUSE names the window by its caption or its class.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cwchar>

namespace {

bool InTheProgram() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    const wchar_t* name = std::wcsrchr(path, L'\\');
    return _wcsicmp(name != nullptr ? name + 1 : path, L"usbboardtest.exe") == 0;
}

// A class of common controls 6 comes versioned: "6.0.2600.2982!Edit".
bool Named(LPCWSTR text, const wchar_t* wanted) {
    if (IS_INTRESOURCE(text) || text == nullptr) {
        return false;
    }
    const wchar_t* bang = std::wcsrchr(text, L'!');
    return _wcsicmp(text, wanted) == 0 || (bang != nullptr && _wcsicmp(bang + 1, wanted) == 0);
}

} // namespace

extern "C" __declspec(dllexport) LRESULT CALLBACK RefuseCreation(int code, WPARAM wp, LPARAM lp) {
    if (code == HCBT_CREATEWND && InTheProgram()) {
        wchar_t wanted[256] = {};
        const CREATESTRUCTW* cs = reinterpret_cast<CBT_CREATEWNDW*>(lp)->lpcs;
        if (GetEnvironmentVariableW(L"USBTEST_REFUSE", wanted, 256) > 0 &&
            (Named(cs->lpszName, wanted) || Named(cs->lpszClass, wanted))) {
            // What the system says when its desktop heap is used up.
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 1;
        }
    }
    return CallNextHookEx(nullptr, code, wp, lp);
}
