// Start-up of the Windows program under wine against a minimal Win32 window:
// each started in turn, from just before CreateProcess to its first paint
// (FirstPaint.cpp), and its peak working set by then. The program is
// built from src/app/win32/main.cpp and its resources, on our MPUSBAPI.dll;
// all stripped, as shipped, in startup\ beside this program. A third,
// the program's controls made directly (BareControls.cpp), tells the
// standard controls' share from our layers'.
//
//   bench_win_startup.exe [--table=PATH] [--rounds=N]
#include "BenchTable.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// One start's result, filled in by Start only when it returns true; after a failure both fields
// keep their zeros.
struct Sample {
    double ms = 0;
    double mb = 0;
};

std::wstring Beside(const wchar_t* name) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path);
    return p.substr(0, p.find_last_of(L'\\') + 1) + name;
}

// Runs one program to its exit with stdout on a pipe, then parses the two numbers it printed.
// Returns false if the process can't be created or its output doesn't begin with two numbers.
bool Start(const std::wstring& program, Sample& sample) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, &inherit, 0);
    // The pipe was created with both ends inheritable; the child is to get only the write end.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    // The quotes keep a path with spaces together as one argument. CreateProcessW may write to its
    // command line, hence a modifiable string.
    std::wstring command = L"\"" + program + L"\"";
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &si, &pi);
    // Must come before the reading: while this process holds a write end, ReadFile would never
    // report the end of the pipe, even after the child exits.
    CloseHandle(writeEnd);
    std::string out;
    char buffer[256];
    DWORD got = 0;
    // One read may return only part of the output, so pieces are joined until the child's write
    // end closes.
    while (started && ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        out.append(buffer, got);
    }
    CloseHandle(readEnd);
    if (!started) {
        return false;
    }
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    long long painted = 0;
    unsigned long long peak = 0;
    if (std::sscanf(out.c_str(), "%lld %llu", &painted, &peak) != 2) {
        return false;
    }
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    // The performance counter is system-wide, so the child's reading can be set against ours:
    // 1,500,000 ticks at 10,000,000 per second are 150 ms.
    sample.ms =
        static_cast<double>(painted - start.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
    // Decimal megabytes: 25,000,000 bytes give 25.
    sample.mb = static_cast<double>(peak) / 1e6;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const std::string table = bench::TakeTableOption(argc, argv);
    int rounds = 30;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::atoi(argv[i] + 9);
        }
    }
    // The index ties everything together: 0 the program, 1 the bare window, 2 the controls, in ms,
    // mb and the Compare calls alike. Reordering here would mislabel the rows.
    const std::wstring programs[3] = {Beside(L"startup\\bench_win_startup_program.exe"),
                                      Beside(L"startup\\bench_win_startup_bare.exe"),
                                      Beside(L"startup\\bench_win_startup_controls.exe")};
    std::vector<double> ms[3];
    std::vector<double> mb[3];
    // A fixed seed repeats the same sequence of orders in every run.
    std::mt19937 random(12345);
    constexpr int WarmUp = 3;
    for (int round = 0; round < rounds + WarmUp; ++round) {
        int order[3] = {0, 1, 2};
        // Shuffled each round, so that no program always runs first or after the same neighbour.
        std::shuffle(order, order + 3, random);
        for (const int which : order) {
            Sample s;
            if (!Start(programs[which], s)) {
                std::fprintf(stderr, "%ls painted nothing\n", programs[which].c_str());
                // One failed start ends the whole run before any row is written.
                return 1;
            }
            // The first three rounds run but aren't recorded: --rounds=5 makes 8 rounds and keeps
            // 5 samples per program.
            if (round >= WarmUp) {
                ms[which].push_back(s.ms);
                mb[which].push_back(s.mb);
            }
        }
    }
    bench::WriteRows(
        table, {bench::Compare("Windows start-up under wine, start to first paint", "ms", ms[0],
                               ms[1], 1.2),
                bench::Compare("… the same controls made directly, against the bare window", "ms",
                               ms[2], ms[1], -1),
                bench::Compare("… the program against those controls", "ms", ms[0], ms[2], -1),
                bench::Compare("Windows peak working set at first paint", "MB", mb[0], mb[1], 1.3),
                bench::Compare("… the program against those controls", "MB", mb[0], mb[2], -1)});
    return 0;
}
