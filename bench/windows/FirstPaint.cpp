// Linked into the start-up benchmark's programs, never into the shipped one:
// once a top-level window of the thread is shown and nothing of it waits to
// be painted any more, writes the performance counter and the peak working
// set (wine's is the process's peak RSS) to stdout and exits.
//
// A timer, not a message hook: GetMessage hands out WM_TIMER only when no
// sent or posted message and no paint is left, so its first delivery after
// the window shows is when the first paint is done. A hook runs for every
// message a program sends, with round trips to wine's server each time, and
// charged the program, which sends far more of them than the bare window,
// 14 to 22 ms that no user's start-up has.
#include <windows.h>

#include <psapi.h>

#include <cstdio>

namespace {

BOOL CALLBACK FindShown(HWND h, LPARAM found) {
    RECT r;
    if (IsWindowVisible(h) && GetWindowRect(h, &r) && r.right > r.left && r.bottom > r.top) {
        *reinterpret_cast<bool*>(found) = true;
        return FALSE;
    }
    return TRUE;
}

void CALLBACK Check(HWND /*window*/, UINT /*message*/, UINT_PTR /*id*/, DWORD /*time*/) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    bool shown = false;
    EnumThreadWindows(GetCurrentThreadId(), FindShown, reinterpret_cast<LPARAM>(&shown));
    if (!shown || (GetQueueStatus(QS_PAINT) & QS_PAINT) != 0) {
        return;
    }
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    std::printf("%lld %llu\n", static_cast<long long>(now.QuadPart),
                static_cast<unsigned long long>(memory.PeakWorkingSetSize));
    std::fflush(stdout);
    ExitProcess(0);
}

// Due long before either program reaches its message loop.
const bool gStarted = SetTimer(nullptr, 0, USER_TIMER_MINIMUM, Check) != 0;

} // namespace
