// One request and its reply on a virtual board: through the window's
// ExchangePacket and LibusbAPI, and the same two transfers made with
// libusb_bulk_transfer on a handle of our own. Both sides keep the board open
// and interface 0 claimed while they run, so only the transfers are timed.
// Interface 0 can be claimed by one handle at a time, so the two sides take
// turns: Google Benchmark interleaves short repetitions of each in random
// order, every repetition opening and claiming before it starts. Each runs
// with the virtual board's fast timing (what the emulation costs) and again
// with full-speed timing (1 ms frames, a reply no earlier than the next).
// The window's side runs again with a capture on (USBBOARDTEST_CAPTURE), its
// file in the temporary folder, against itself with the capture off.
#include "BenchTable.h"
#include "BoardProtocol.h"
#include "CaptureLibrary.h"
#include "LibusbAPI.h"
#include "MainForm.h"
#include "VirtualBus.h"

#include <QApplication>

#include <libusb.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

struct ExchangeBenchAccess {
    static void OpenPipePair(TfrmUsbTest& form) { form.OpenPipePair(); }
    static void ClosePipePair(TfrmUsbTest& form) { form.ClosePipePair(); }
    static std::uint32_t ExchangePacket(TfrmUsbTest& form, const std::uint8_t* send,
                                        std::uint32_t sendLength, std::uint8_t* receive,
                                        std::uint32_t& receiveLength) {
        return form.ExchangePacket(send, sendLength, receive, receiveLength, Board::TimeoutMs,
                                   Board::TimeoutMs);
    }
};

namespace {

using Packet = std::array<std::uint8_t, Board::DataBufferSize>;

constexpr benchmark::IterationCount BatchIterations = 20;

// A request as the window's operation builds it, and the reply length it asks for.
struct Exchange {
    Packet request{};
    std::uint32_t requestLength = 0;
    std::uint32_t replyLength = 0;
    vboard::Timing timing = vboard::Timing::Fast;
    bool captured = false; // through the capture layer
};

Exchange at(Exchange e, vboard::Timing timing) {
    e.timing = timing;
    return e;
}

Exchange captured(Exchange e) {
    e.captured = true;
    return e;
}

Exchange VersionRequest() {
    Exchange e;
    e.request[Board::OffCommand] = Board::CmdReadVersion;
    e.request[Board::OffCount] = Board::VersionBytes;
    e.requestLength = Board::VersionRequestLength;
    e.replyLength = Board::VersionReplyLength;
    return e;
}

Exchange DataRequest() {
    Exchange e;
    e.request[Board::OffCommand] = Board::CmdWriteReadData;
    e.request[Board::OffCount] = Board::TestDataBytes;
    for (std::size_t i = 0; i < Board::TestDataBytes; ++i) {
        e.request[Board::OffData + i] = static_cast<std::uint8_t>(i);
    }
    e.requestLength = Board::TestPacketLength;
    e.replyLength = Board::TestPacketLength;
    return e;
}

TfrmUsbTest* gForm = nullptr;
TfrmUsbTest* gCapturedForm = nullptr;
libusb_context* gRaw = nullptr;

void Ours(benchmark::State& state, Exchange e) {
    vboard::VirtualBus::setTiming(e.timing);
    TfrmUsbTest& form = e.captured ? *gCapturedForm : *gForm;
    ExchangeBenchAccess::OpenPipePair(form);
    if (form.OutPipe() == UsbAPI::InvalidPipe || form.InPipe() == UsbAPI::InvalidPipe) {
        state.SkipWithError("the pipes do not open");
        ExchangeBenchAccess::ClosePipePair(form);
        return;
    }
    Packet reply{};
    for (auto _ : state) {
        std::uint32_t length = e.replyLength;
        if (ExchangeBenchAccess::ExchangePacket(form, e.request.data(), e.requestLength,
                                                reply.data(), length) != 1) {
            state.SkipWithError("the exchange failed");
            break;
        }
    }
    ExchangeBenchAccess::ClosePipePair(form);
}

void Raw(benchmark::State& state, Exchange e) {
    vboard::VirtualBus::setTiming(e.timing);
    libusb_device_handle* handle =
        libusb_open_device_with_vid_pid(gRaw, Board::VendorId, Board::ProductId);
    if (handle == nullptr || libusb_claim_interface(handle, Board::Interface) != 0) {
        state.SkipWithError("the board does not open");
        if (handle != nullptr) {
            libusb_close(handle);
        }
        return;
    }
    Packet reply{};
    for (auto _ : state) {
        int sent = 0;
        int got = 0;
        if (libusb_bulk_transfer(handle, Board::EndpointOut, e.request.data(),
                                 static_cast<int>(e.requestLength), &sent, Board::TimeoutMs) != 0 ||
            libusb_bulk_transfer(handle, Board::EndpointIn, reply.data(),
                                 static_cast<int>(e.replyLength), &got, Board::TimeoutMs) != 0 ||
            got != static_cast<int>(e.replyLength)) {
            state.SkipWithError("the transfer failed");
            break;
        }
    }
    libusb_release_interface(handle, Board::Interface);
    libusb_close(handle);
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

    LibusbAPI usb;
    TfrmUsbTest form(usb);
    gForm = &form;
    const std::string file =
        (std::filesystem::temp_directory_path() / "bench_exchange-capture.pcap").string();
    const auto capture = Capture::Wrap(usb, file, [](const std::string& line) {
        std::fprintf(stderr, "bench_exchange: %s\n", line.c_str());
    });
    if (!capture) {
        return 1;
    }
    TfrmUsbTest capturedForm(*capture);
    gCapturedForm = &capturedForm;
    if (libusb_init(&gRaw) != 0) {
        std::fputs("bench_exchange: libusb does not start\n", stderr);
        return 1;
    }

    // Short repetitions of a fixed batch, so that random interleaving mixes
    // the four every few milliseconds: the load of a shared machine changes
    // faster than Google Benchmark's usual half-second runs.
    const auto add = [](const char* name, void (*run)(benchmark::State&, Exchange), Exchange e) {
        benchmark::RegisterBenchmark(name, run, e)->UseRealTime()->Iterations(BatchIterations);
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
