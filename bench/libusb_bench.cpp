// What the survey costs on the real library when nothing answers: every one of
// its 127 probes enumerates the bus, so this is the window's wait after
// "Get Summary" with a count that no instance satisfies.
#include "LibusbAPI.h"

#include <benchmark/benchmark.h>

namespace {

void SurveyWithNoBoard(benchmark::State& state) {
    LibusbAPI lib;
    for (auto _ : state) {
        for (std::uint32_t i = 0; i < UsbAPI::MaxInstances; ++i) {
            benchmark::DoNotOptimize(lib.Open(i, UsbAPI::DeviceId, nullptr, UsbAPI::DirIn, 0));
        }
    }
    state.SetItemsProcessed(state.iterations() * UsbAPI::MaxInstances);
}
BENCHMARK(SurveyWithNoBoard);

void DeviceCount(benchmark::State& state) {
    LibusbAPI lib;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lib.DeviceCount(UsbAPI::DeviceId));
    }
}
BENCHMARK(DeviceCount);

void ReadOnStaleHandle(benchmark::State& state) {
    LibusbAPI lib;
    std::uint8_t buffer[64];
    std::uint32_t count = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lib.Read(12345, buffer, sizeof buffer, &count, 1000));
    }
}
BENCHMARK(ReadOnStaleHandle);

void StartAndStop(benchmark::State& state) {
    for (auto _ : state) {
        LibusbAPI lib;
        benchmark::DoNotOptimize(lib.LastError());
    }
}
BENCHMARK(StartAndStop);

} // namespace
