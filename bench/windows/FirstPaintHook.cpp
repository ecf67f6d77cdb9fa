// Linked into the start-up benchmark's programs, never into the shipped one:
// once a top-level window of the thread is shown and nothing of it waits to
// be painted any more, writes the performance counter and the peak working
// set (wine's is the process's peak RSS) to stdout and exits.
#include <windows.h>

#include <psapi.h>

#include <cstdio>

namespace {

HHOOK gHook = nullptr;

LRESULT CALLBACK AfterMessage(int code, WPARAM wp, LPARAM lp) {
    const auto* m = reinterpret_cast<const CWPRETSTRUCT*>(lp);
    if (code == HC_ACTION && m->message == WM_PAINT &&
        IsWindowVisible(GetAncestor(m->hwnd, GA_ROOT)) &&
        (GetQueueStatus(QS_PAINT) & QS_PAINT) == 0) {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        PROCESS_MEMORY_COUNTERS memory{};
        memory.cb = sizeof memory;
        GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
        std::printf("%lld %llu\n", static_cast<long long>(now.QuadPart),
                    static_cast<unsigned long long>(memory.PeakWorkingSetSize));
        std::fflush(stdout);
        ExitProcess(0);
    }
    return CallNextHookEx(gHook, code, wp, lp);
}

const bool gInstalled = [] {
    gHook = SetWindowsHookExW(WH_CALLWNDPROCRET, AfterMessage, nullptr, GetCurrentThreadId());
    return gHook != nullptr;
}();

} // namespace
