// The stack guard linked into every program of this build: a smashed canary
// ends the process at once, and the canary is random per run and seeded
// before any C++ constructor. StackGuardProbe.cpp is the program it runs.
#include <windows.h>

#include <gtest/gtest.h>

#include "RunProbe.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

ProbeRun RunStackGuardProbe(const char* argument) {
    return RunProbe(OwnFolder() + "\\stackguardprobe.exe", argument, OwnFolder(), "");
}

struct OverrunCase {
    const char* name;
    const char* argument;
    DWORD exitCode;
    const char* output;
};

const OverrunCase OverrunCases[] = {
    {"Overrun", "overrun", static_cast<DWORD>(STATUS_STACK_BUFFER_OVERRUN),
     "*** stack smashing detected ***: terminated\n"},
    {"Within", "within", 0, "returned"},
    // -D_FORTIFY_SOURCE=2, which the programs are built with too.
    {"FortifiedOverrun", "copy-over", static_cast<DWORD>(STATUS_STACK_BUFFER_OVERRUN),
     "*** buffer overflow detected ***: terminated\n"},
    {"FortifiedWithin", "copy-within", 0, "returned"},
};

class StackGuard : public ::testing::TestWithParam<OverrunCase> {};

TEST_P(StackGuard, EndsTheProcessOnlyOnAnOverrun) {
    const OverrunCase& c = GetParam();
    const ProbeRun run = RunStackGuardProbe(c.argument);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_EQ(run.output, c.output);
}

INSTANTIATE_TEST_SUITE_P(Fill, StackGuard, ::testing::ValuesIn(OverrunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The canary before main and in it, from one run of the probe.
struct Canary {
    std::uintptr_t beforeMain = 0;
    std::uintptr_t inMain = 0;
};

Canary ReadCanary() {
    const ProbeRun run = RunStackGuardProbe("guard");
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    void* beforeMain = nullptr;
    void* inMain = nullptr;
    EXPECT_EQ(std::sscanf(run.output.c_str(), "%p %p", &beforeMain, &inMain), 2) << run.output;
    return {reinterpret_cast<std::uintptr_t>(beforeMain), reinterpret_cast<std::uintptr_t>(inMain)};
}

TEST(StackGuardCanary, IsRandomPerRunAndSeededBeforeTheConstructors) {
    const Canary first = ReadCanary();
    const Canary second = ReadCanary();
    for (const Canary& c : {first, second}) {
        EXPECT_EQ(c.beforeMain, c.inMain);
        EXPECT_NE(c.inMain, 0u);
        EXPECT_NE(c.inMain, 0xff0a0000u) << "still the default before seeding";
    }
    EXPECT_NE(first.inMain, second.inMain);
}

} // namespace
