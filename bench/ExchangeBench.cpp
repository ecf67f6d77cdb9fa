// One request and its reply on a virtual board: a click of the window's
// operation on LibusbAPI behind StaleReplyGuard (as the program has them), and
// the same two transfers made with libusb_bulk_transfer on a handle of our own.
// Only the transfers are timed, from the start of the write to the end of the
// read: on our side as the device library sees them (WatchedLibrary), the
// opens, the closes and the memo's line around them left out. Each side opens
// and claims the board afresh for every exchange, as the window does.
//
// The machine is shared and an exchange's time wanders by a third from one to
// the next, so the two sides are paired finely: a block is an untimed
// exchange of each side, then four timed ones in ABBA order (BAAB in every
// other round), one after another on the same board, and its ratio is that of
// the two sides' sums. The table gives the median of the blocks' ratios and
// its 95% interval. Rounds take every comparison once, in a new random order
// each round: fast timing (what the emulation costs), full-speed timing (1 ms
// frames, a reply no earlier than the next), our side with a capture on
// (CaptureLibrary.h, into a file in the temporary folder) against itself with
// the capture off, and raw libusb against itself (what the method leans by).
//
//   bench_exchange [--table=PATH] [--rounds=N]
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

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Packet = std::array<std::uint8_t, Board::DataBufferSize>;

// The window's operation, the line it logs when it worked, the request it
// builds and the reply length it asks for.
struct Exchange {
    void (TfrmUsbTest::*click)() = nullptr;
    const char* success = nullptr;
    Packet request{};
    std::uint32_t requestLength = 0;
    std::uint32_t replyLength = 0;
};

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

double Microseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Each write waits, outside the timed span, for a moment at a given phase
// of the millisecond: at full-speed timing what an exchange waits for its
// reply's frame depends on where in its frame the write lands, so both sides
// of a block write at the same phase (the bus's frames keep one origin for
// the process), a new one drawn at random for each block. Asleep until just
// before, then spinning, so that the wake-up's own delay does not move it.
std::chrono::nanoseconds gPhase{0};

void WaitForPhase() {
    using namespace std::chrono;
    constexpr nanoseconds Frame = milliseconds(1);
    constexpr nanoseconds Spin = microseconds(150);
    const auto now = steady_clock::now();
    auto at = now - now.time_since_epoch() % Frame + gPhase;
    // Room for the sleep: the next such moment at least Spin away.
    while (at - now < Spin) {
        at += Frame;
    }
    std::this_thread::sleep_until(at - Spin);
    while (steady_clock::now() < at) {
    }
}

// One exchange of one side: its time in µs, or nothing when it failed (with
// the reason on stderr).
using Side = std::function<std::optional<double>()>;

// A click on the window, timed where it meets the library.
Side Ours(TfrmUsbTest& form, WatchedLibrary& watched, Exchange e) {
    return [&form, &watched, e]() -> std::optional<double> {
        form.Memo1.SetText("");
        (form.*e.click)();
        if (form.Memo1.Text().find(e.success) == std::string::npos) {
            std::fprintf(stderr, "bench_exchange: the click failed: %s\n",
                         form.Memo1.Text().c_str());
            return std::nullopt;
        }
        return Microseconds(watched.LastExchange());
    };
}

// The reply lands in a buffer the side keeps, as LibusbAPI's read does:
// umockdev copies back into the caller's memory only what the handler
// changed, so a fresh buffer per exchange would cost the baseline alone one
// message more (about 30 µs).
Side Raw(libusb_context* context, Exchange e) {
    return [context, e, reply = Packet{}]() mutable -> std::optional<double> {
        libusb_device_handle* handle =
            libusb_open_device_with_vid_pid(context, Board::VendorId, Board::ProductId);
        if (handle == nullptr || libusb_claim_interface(handle, Board::Interface) != 0) {
            std::fputs("bench_exchange: the board does not open\n", stderr);
            if (handle != nullptr) {
                libusb_close(handle);
            }
            return std::nullopt;
        }
        int sent = 0;
        int got = 0;
        WaitForPhase();
        const auto start = std::chrono::steady_clock::now();
        const bool ok =
            libusb_bulk_transfer(handle, Board::EndpointOut, e.request.data(),
                                 static_cast<int>(e.requestLength), &sent, Board::TimeoutMs) == 0 &&
            libusb_bulk_transfer(handle, Board::EndpointIn, reply.data(),
                                 static_cast<int>(e.replyLength), &got, Board::TimeoutMs) == 0 &&
            got == static_cast<int>(e.replyLength);
        const double took = Microseconds(std::chrono::steady_clock::now() - start);
        libusb_release_interface(handle, Board::Interface);
        libusb_close(handle);
        if (!ok) {
            std::fputs("bench_exchange: the transfer failed\n", stderr);
            return std::nullopt;
        }
        return took;
    };
}

// One comparison: its two sides, the board's timing for them, and what the
// blocks measured (each side's mean of its two exchanges per block).
struct Comparison {
    const char* figure = nullptr;
    double target = 0;
    vboard::Timing timing = vboard::Timing::Fast;
    Side value;
    Side baseline;
    std::vector<double> values;
    std::vector<double> baselines;
};

// ABBA, or BAAB when `swapped`: a drift within the block falls on both alike.
// First one exchange of each side, not counted, so that each side's read
// buffer holds this block's reply before its timed reads, as a click's
// buffer does after the same click: the virtual board hands back only what
// changed in it, one message more after a different reply.
bool Block(Comparison& c, bool swapped, bool kept, std::mt19937& random) {
    vboard::VirtualBus::setTiming(c.timing);
    gPhase = std::chrono::nanoseconds(std::uniform_int_distribution<int>(0, 999'999)(random));
    if (!c.value() || !c.baseline()) {
        return false;
    }
    Side* order[] = {&c.value, &c.baseline, &c.baseline, &c.value};
    if (swapped) {
        std::swap(order[0], order[1]);
        std::swap(order[2], order[3]);
    }
    double value = 0;
    double baseline = 0;
    for (Side* side : order) {
        const std::optional<double> took = (*side)();
        if (!took) {
            return false;
        }
        (side == &c.value ? value : baseline) += *took / 2;
    }
    if (kept) {
        c.values.push_back(value);
        c.baselines.push_back(baseline);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    vboard::ensurePreloaded(argc, argv);
    const std::string table = bench::TakeTableOption(argc, argv);
    const int rounds =
        bench::RoundsOption(argc, argv, 1000, "bench_exchange [--table=PATH] [--rounds=N]");
    if (rounds < 0) {
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    vboard::VirtualBus bus(1);

    LibusbAPI libusb;
    StaleReplyGuard guard(libusb);
    WatchedLibrary usb(guard);
    usb.BeforeWrite(WaitForPhase);
    TfrmUsbTest form(usb);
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
    capturedUsb.BeforeWrite(WaitForPhase);
    TfrmUsbTest capturedForm(capturedUsb);
    libusb_context* raw = nullptr;
    if (libusb_init(&raw) != 0) {
        std::fputs("bench_exchange: libusb does not start\n", stderr);
        return 1;
    }

    const auto fast = vboard::Timing::Fast;
    const auto fullSpeed = vboard::Timing::FullSpeed;
    const Exchange version = VersionRequest();
    const Exchange data = DataRequest();
    std::vector<Comparison> comparisons;
    const auto add = [&](const char* figure, double target, vboard::Timing timing, Side value,
                         Side baseline) {
        comparisons.push_back(
            {figure, target, timing, std::move(value), std::move(baseline), {}, {}});
    };
    add("Exchange: firmware-version request, 4-byte reply", 1.02, fast, Ours(form, usb, version),
        Raw(raw, version));
    add("Exchange: 50-byte data request, 50-byte reply", 1.02, fast, Ours(form, usb, data),
        Raw(raw, data));
    add("Exchange at full-speed timing: firmware version", 1.02, fullSpeed,
        Ours(form, usb, version), Raw(raw, version));
    add("Exchange at full-speed timing: 50-byte data", 1.02, fullSpeed, Ours(form, usb, data),
        Raw(raw, data));
    add("Exchange with capture on: firmware version (against off)", 1.05, fast,
        Ours(capturedForm, capturedUsb, version), Ours(form, usb, version));
    add("Exchange with capture on: 50-byte data (against off)", 1.05, fast,
        Ours(capturedForm, capturedUsb, data), Ours(form, usb, data));
    // What the method itself leans by: the same side twice, no target.
    add("… the method's own lean: raw libusb against itself (50-byte data)", -1, fast,
        Raw(raw, data), Raw(raw, data));

    // The first round is thrown away: it pays for the first opens and the
    // memo's first layout.
    std::mt19937 random(std::random_device{}());
    std::vector<std::size_t> order(comparisons.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    for (int round = 0; round <= rounds; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        for (std::size_t i : order) {
            if (!Block(comparisons[i], round % 2 == 1, round > 0, random)) {
                libusb_exit(raw);
                std::filesystem::remove(file);
                return 1;
            }
        }
    }

    std::vector<bench::Row> rows;
    for (const Comparison& c : comparisons) {
        rows.push_back(bench::ComparePaired(c.figure, "µs", c.values, c.baselines, c.target));
    }
    bench::WriteRows(table, rows);
    std::filesystem::remove(file);
    libusb_exit(raw);
    return 0;
}
