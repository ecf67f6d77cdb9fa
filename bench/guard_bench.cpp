// What StaleReplyGuard adds to a working exchange: a write and its read on a
// library that answers at once, with and without the guard between. The
// difference is the guard's whole cost on the normal path, to be set beside
// an exchange's hundreds of microseconds (bench_exchange).
#include "BoardProtocol.h"
#include "StaleReplyGuard.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

// Opens pipes 1 (OUT) and 2 (IN); every read brings the version reply.
class Instant final : public UsbAPI::Library {
public:
    std::uint32_t DriverVersion() override { return 0; }
    std::uint32_t DeviceCount(const char*) override { return 1; }
    UsbAPI::TPipeHandle Open(std::uint32_t, const char*, const char*, std::uint32_t direction,
                             std::uint32_t) override {
        return direction == UsbAPI::DirIn ? 2 : 1;
    }
    std::uint32_t Read(UsbAPI::TPipeHandle, std::uint8_t* data, std::uint32_t wanted,
                       std::uint32_t* count, std::uint32_t) override {
        static constexpr std::uint8_t Reply[] = {Board::CmdReadVersion, Board::VersionBytes, 0, 1};
        *count = wanted < sizeof Reply ? wanted : sizeof Reply;
        std::memcpy(data, Reply, *count);
        return 1;
    }
    std::uint32_t Write(UsbAPI::TPipeHandle, const std::uint8_t*, std::uint32_t length,
                        std::uint32_t* count, std::uint32_t) override {
        *count = length;
        return 1;
    }
    void Close(UsbAPI::TPipeHandle) override {}
    std::uint32_t LastError() const override { return 0; }
};

void Exchange(benchmark::State& state, UsbAPI::Library& usb) {
    const UsbAPI::TPipeHandle out =
        usb.Open(0, UsbAPI::DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0);
    const UsbAPI::TPipeHandle in =
        usb.Open(0, UsbAPI::DeviceId, UsbAPI::InPipeName, UsbAPI::DirIn, 0);
    const std::uint8_t request[] = {Board::CmdReadVersion, Board::VersionBytes};
    std::uint8_t reply[Board::VersionBufferSize];
    for (auto _ : state) {
        std::uint32_t n = 0;
        benchmark::DoNotOptimize(usb.Write(out, request, sizeof request, &n, Board::TimeoutMs));
        benchmark::DoNotOptimize(
            usb.Read(in, reply, Board::VersionReplyLength, &n, Board::TimeoutMs));
        benchmark::ClobberMemory();
    }
    usb.Close(out);
    usb.Close(in);
}

void Bare(benchmark::State& state) {
    Instant usb;
    Exchange(state, usb);
}
BENCHMARK(Bare);

void Guarded(benchmark::State& state) {
    Instant inner;
    StaleReplyGuard usb(inner);
    Exchange(state, usb);
}
BENCHMARK(Guarded);

} // namespace
