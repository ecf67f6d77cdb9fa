// One request and its reply on a virtual board: a click of the window's
// operation on LibusbAPI behind StaleReplyGuard (as the program has them), and
// the same two transfers made with libusb_bulk_transfer on a handle of our own.
// Only the transfers are timed, from the start of the write to the end of the
// read: on our side as the device library sees them (WatchedLibrary), the
// opens, the closes and the memo's line around them left out. Each side opens
// and claims the board afresh for every exchange, as the window does, and only
// one handle at a time can claim interface 0, so the sides take turns: Google
// Benchmark interleaves short repetitions of each in random order. Each runs
// with the virtual board's fast timing (what the emulation costs) and again
// with full-speed timing (1 ms frames, a reply no earlier than the next).
// Our side runs again with a capture on (CaptureLibrary.h, into a file in
// the temporary folder), against itself with the capture off.
#include "BenchCollector.h"
#include "BenchTable.h"
#include "BoardProtocol.h"
#include "CaptureLibrary.h"
#include "LibusbAPI.h"
#include "MainForm.h"
#include "StaleReplyGuard.h"
#include "VirtualBus.h"
#include "WatchedLibrary.h"

#include <QApplication>

#include <libusb.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace {

using Packet = std::array<std::uint8_t, Board::DataBufferSize>;

constexpr benchmark::IterationCount BatchIterations = 20;

// The window's operation, the line it logs when it worked, the request it
// builds and the reply length it asks for.
struct Exchange {
    void (TfrmUsbTest::*click)() = nullptr;
    const char* success = nullptr;
    Packet request{};
    std::uint32_t requestLength = 0;
    std::uint32_t replyLength = 0;
    vboard::Timing timing = vboard::Timing::Fast;
    bool captured = false; // through the capture layer
};

Exchange captured(Exchange e) {
    e.captured = true;
    return e;
}

Exchange at(Exchange e, vboard::Timing timing) {
    e.timing = timing;
    return e;
}

Exchange VersionRequest() {
    Exchange e;
    e.click = &TfrmUsbTest::btnReadUSBFirmwareVersionClick;
    e.success = "USB Demo Firmware Version ";
    e.request[Board::OffCommand] = Board::CmdReadVersion;
    e.request[Board::OffCount] = Board::VersionBytes;
    e.requestLength = Board::VersionRequestLength;
    e.replyLength = Board::VersionReplyLength;
    return e;
}

Exchange DataRequest() {
    Exchange e;
    e.click = &TfrmUsbTest::btnWriteReadDataClick;
    e.success = "Read 48 bytes from Pic ";
    e.request[Board::OffCommand] = Board::CmdWriteReadData;
    e.request[Board::OffCount] = Board::TestDataBytes;
    for (std::size_t i = 0; i < Board::TestDataBytes; ++i) {
        e.request[Board::OffData + i] = static_cast<std::uint8_t>(i);
    }
    e.requestLength = Board::TestPacketLength;
    e.replyLength = Board::TestPacketLength;
    return e;
}

// The window on the library, timed where it meets it.
struct Side {
    TfrmUsbTest* form = nullptr;
    WatchedLibrary* watched = nullptr;
};
Side gPlain;
Side gCaptured;
libusb_context* gRaw = nullptr;

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Before each exchange, outside the timed span, a pause of up to a frame:
// at full-speed timing the wait for the reply's frame depends on where in
// its frame the write lands, and each side's own steps between two
// exchanges would otherwise put its writes at a phase of their own.
void PauseWithinAFrame() {
    static std::mt19937 random(12345);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 999)(random)));
}

void Ours(benchmark::State& state, Exchange e) {
    vboard::VirtualBus::setTiming(e.timing);
    // Each repetition's lines alone, so that the memo does not grow.
    const Side& side = e.captured ? gCaptured : gPlain;
    side.form->Memo1.SetText("");
    for (auto _ : state) {
        PauseWithinAFrame();
        (side.form->*e.click)();
        state.SetIterationTime(Seconds(side.watched->LastExchange()));
    }
    const std::string log = side.form->Memo1.Text();
    benchmark::IterationCount worked = 0;
    for (auto at = log.find(e.success); at != std::string::npos; at = log.find(e.success, at + 1)) {
        ++worked;
    }
    if (worked != state.iterations()) {
        state.SkipWithError(("the operation failed: " + log).c_str());
    }
}

void Raw(benchmark::State& state, Exchange e) {
    vboard::VirtualBus::setTiming(e.timing);
    Packet reply{};
    for (auto _ : state) {
        PauseWithinAFrame();
        libusb_device_handle* handle =
            libusb_open_device_with_vid_pid(gRaw, Board::VendorId, Board::ProductId);
        if (handle == nullptr || libusb_claim_interface(handle, Board::Interface) != 0) {
            state.SkipWithError("the board does not open");
            if (handle != nullptr) {
                libusb_close(handle);
            }
            break;
        }
        int sent = 0;
        int got = 0;
        const auto start = std::chrono::steady_clock::now();
        const bool ok =
            libusb_bulk_transfer(handle, Board::EndpointOut, e.request.data(),
                                 static_cast<int>(e.requestLength), &sent, Board::TimeoutMs) == 0 &&
            libusb_bulk_transfer(handle, Board::EndpointIn, reply.data(),
                                 static_cast<int>(e.replyLength), &got, Board::TimeoutMs) == 0 &&
            got == static_cast<int>(e.replyLength);
        state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
        libusb_release_interface(handle, Board::Interface);
        libusb_close(handle);
        if (!ok) {
            state.SkipWithError("the transfer failed");
            break;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    vboard::ensurePreloaded(argc, argv);
    const std::string table = bench::TakeTableOption(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    vboard::VirtualBus bus(1);

    LibusbAPI libusb;
    StaleReplyGuard guard(libusb);
    WatchedLibrary usb(guard);
    TfrmUsbTest form(usb);
    gPlain = {&form, &usb};
    const std::string file =
        (std::filesystem::temp_directory_path() / "bench_exchange-capture.pcap").string();
    const auto capture = Capture::Wrap(libusb, file, [](const std::string& line) {
        std::fprintf(stderr, "bench_exchange: %s\n", line.c_str());
    });
    if (!capture) {
        return 1;
    }
    // As the program stacks them: the guard over the capture over libusb.
    StaleReplyGuard capturedGuard(*capture);
    WatchedLibrary capturedUsb(capturedGuard);
    TfrmUsbTest capturedForm(capturedUsb);
    gCaptured = {&capturedForm, &capturedUsb};
    if (libusb_init(&gRaw) != 0) {
        std::fputs("bench_exchange: libusb does not start\n", stderr);
        return 1;
    }

    // Short repetitions of a fixed batch, so that random interleaving mixes
    // the four every few milliseconds: the load of a shared machine changes
    // faster than Google Benchmark's usual half-second runs.
    const auto add = [](const char* name, void (*run)(benchmark::State&, Exchange), Exchange e) {
        benchmark::RegisterBenchmark(name, run, e)->UseManualTime()->Iterations(BatchIterations);
    };
    add("version/ours", Ours, VersionRequest());
    add("version/libusb", Raw, VersionRequest());
    add("data/ours", Ours, DataRequest());
    add("data/libusb", Raw, DataRequest());
    add("version/captured", Ours, captured(VersionRequest()));
    add("data/captured", Ours, captured(DataRequest()));
    const auto fullSpeed = vboard::Timing::FullSpeed;
    add("version/ours/full-speed", Ours, at(VersionRequest(), fullSpeed));
    add("version/libusb/full-speed", Raw, at(VersionRequest(), fullSpeed));
    add("data/ours/full-speed", Ours, at(DataRequest(), fullSpeed));
    add("data/libusb/full-speed", Raw, at(DataRequest(), fullSpeed));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    bench::Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    bench::WriteRows(
        table,
        {
            bench::Compare("Exchange: firmware-version request, 4-byte reply", "µs",
                           collector.Samples("version/ours"), collector.Samples("version/libusb"),
                           1.05),
            bench::Compare("Exchange: 50-byte data request, 50-byte reply", "µs",
                           collector.Samples("data/ours"), collector.Samples("data/libusb"), 1.05),
            bench::Compare("Exchange at full-speed timing: firmware version", "µs",
                           collector.Samples("version/ours/full-speed"),
                           collector.Samples("version/libusb/full-speed"), 1.05),
            bench::Compare("Exchange at full-speed timing: 50-byte data", "µs",
                           collector.Samples("data/ours/full-speed"),
                           collector.Samples("data/libusb/full-speed"), 1.05),
            bench::Compare("Exchange with capture on: firmware version (against off)", "µs",
                           collector.Samples("version/captured"), collector.Samples("version/ours"),
                           1.05),
            bench::Compare("Exchange with capture on: 50-byte data (against off)", "µs",
                           collector.Samples("data/captured"), collector.Samples("data/ours"),
                           1.05),
        });
    std::filesystem::remove(file);
    libusb_exit(gRaw);
    return collector.Failed() ? 1 : 0;
}
