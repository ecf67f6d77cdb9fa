// The binding of MPUSBAPI.dll at start: where it is looked for, and what the
// program learns when the file or one of its ordinals is missing. A probe
// program (BindProbe.cpp) binds from each folder of bin/binding/, as built.
#include <windows.h>

#include <gtest/gtest.h>

#include "RunProbe.h"

#include <string>
#include <tuple>

namespace {

struct BindCase {
    const char* name;
    const char* programFolder; // under bin/binding
    const char* currentFolder; // under bin/binding
    bool dllOnPath;            // bin/binding/planted before PATH
    DWORD exitCode;
    const char* output; // what the output starts with
};

// app: our DLL beside the probe; nodll: the probe alone; planted: our DLL
// alone; lackingN: a DLL without ordinal N beside the probe.
const BindCase BindCases[] = {
    // Our DLL has no ordinal 6, which the program does not touch.
    {"beside", "app", "nodll", false, 0, "bound, version word 1"},
    {"missing", "nodll", "nodll", false, 1,
     "MPUSBAPI.dll could not be loaded from the program's folder or the system folder (error 126"},
    {"currentdir", "nodll", "planted", false, 1, "MPUSBAPI.dll could not be loaded"},
    {"path", "nodll", "nodll", true, 1, "MPUSBAPI.dll could not be loaded"},
    {"lacking1", "lacking1", "lacking1", false, 1,
     "MPUSBAPI.dll has no export with ordinal 1 (driver version)."},
    {"lacking2", "lacking2", "lacking2", false, 1,
     "MPUSBAPI.dll has no export with ordinal 2 (device count)."},
    {"lacking3", "lacking3", "lacking3", false, 1,
     "MPUSBAPI.dll has no export with ordinal 3 (open)."},
    {"lacking4", "lacking4", "lacking4", false, 1,
     "MPUSBAPI.dll has no export with ordinal 4 (read)."},
    {"lacking5", "lacking5", "lacking5", false, 1,
     "MPUSBAPI.dll has no export with ordinal 5 (write)."},
    {"lacking7", "lacking7", "lacking7", false, 1,
     "MPUSBAPI.dll has no export with ordinal 7 (close)."},
};

// Each case on a loader that knows the safe search flags, and on one that
// refuses them (the probe's --old-loader), where the program falls back to
// full paths in the same two folders.
class Bind : public ::testing::TestWithParam<std::tuple<BindCase, bool>> {};

TEST_P(Bind, FindsOnlyTheProgramsOwnDll) {
    const auto& [c, oldLoader] = GetParam();
    const std::string base = OwnFolder() + "\\binding\\";
    const ProbeRun run =
        RunProbe(base + c.programFolder + "\\bindprobe.exe", oldLoader ? "--old-loader" : "",
                 base + c.currentFolder, c.dllOnPath ? base + "planted" : "");
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_EQ(run.output.rfind(c.output, 0), 0u) << run.output;
    EXPECT_EQ(run.output.find('\n'), std::string::npos) << "one line: " << run.output;
    if (c.exitCode == 0) {
        const std::string beside = base + c.programFolder + "\\MPUSBAPI.dll";
        const std::string from = run.output.substr(run.output.find(", from ") + 7);
        EXPECT_EQ(_stricmp(from.c_str(), beside.c_str()), 0) << run.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Dll, Bind,
                         ::testing::Combine(::testing::ValuesIn(BindCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_OldLoader" : "");
                         });

} // namespace
