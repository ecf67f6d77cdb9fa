// "Get Summary" on virtual boards: the window's ListAttachedDevices on
// LibusbAPI, against the least a survey has to do with libusb directly, one
// device list and one open and close per matching board. Sizes of 1, 4, 16
// and 31 boards that all answer, and one board whose open is refused, so that all 127
// instance indices are probed. A third figure per size is the window's own
// share, the memo lines the baseline does not write: the same click on a
// library that answers at once. A fourth is the library's part alone: the
// window's count and probes on LibusbAPI, with no window.
//
// Interleaved finely, because the machine is shared: rounds of the five sizes
// in random order, the bus re-plugged to each size, then a batch of the four
// side by side, one click or loop each in turn.
//
//   bench_survey [--table=PATH] [--rounds=N] [--batch=N]
#include "BenchTable.h"
#include "BoardProtocol.h"
#include "LibusbAPI.h"
#include "MainForm.h"
#include "QtForms.h"
#include "VirtualBus.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QThread>

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int MaxBoards = 31;

struct Setup {
    int boards = 1;
    bool refused = false; // board 0's open is refused
};

// Counts `boards` and opens the first `answering` instances, at no cost.
class InstantLibrary final : public UsbAPI::Library {
public:
    std::uint32_t boards = 0;
    std::uint32_t answering = 0;

    std::uint32_t DriverVersion() override { return 0; }
    std::uint32_t DeviceCount(const char*) override { return boards; }
    UsbAPI::TPipeHandle Open(std::uint32_t instance, const char*, const char*, std::uint32_t,
                             std::uint32_t) override {
        return instance < answering ? static_cast<UsbAPI::TPipeHandle>(instance) + 1
                                    : UsbAPI::InvalidPipe;
    }
    std::uint32_t Read(UsbAPI::TPipeHandle, std::uint8_t*, std::uint32_t, std::uint32_t*,
                       std::uint32_t) override {
        return 0;
    }
    std::uint32_t Write(UsbAPI::TPipeHandle, const std::uint8_t*, std::uint32_t, std::uint32_t*,
                        std::uint32_t) override {
        return 0;
    }
    void Close(UsbAPI::TPipeHandle) override {}
    std::uint32_t LastError() const override { return 0; }
};

vboard::VirtualBus* gBus = nullptr;
LibusbAPI* gUsb = nullptr;
TfrmUsbTest* gForm = nullptr;
QPlainTextEdit* gMemo = nullptr;
InstantLibrary* gInstant = nullptr;
TfrmUsbTest* gInstantForm = nullptr;
libusb_context* gRaw = nullptr;

int RawCount() {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(gRaw, &list);
    int count = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idVendor == Board::VendorId &&
            desc.idProduct == Board::ProductId) {
            ++count;
        }
    }
    if (n >= 0) {
        libusb_free_device_list(list, 1);
    }
    return count;
}

// Plugs in exactly the boards `setup` asks for and waits until both libusb
// contexts see them: a plug reaches libusb as a uevent, in its own time.
bool Arrange(const Setup& setup) {
    for (int i = 0; i < MaxBoards; ++i) {
        const bool wanted = i < setup.boards;
        if (wanted && !gBus->plugged(i)) {
            gBus->plug(i);
        } else if (!wanted && gBus->plugged(i)) {
            gBus->unplug(i);
        }
        const auto refuse =
            setup.refused && i == 0 ? vboard::FaultMode::Always : vboard::FaultMode::Off;
        if (gBus->fault(i, vboard::Fault::NoAccess) != refuse) {
            gBus->setFault(i, vboard::Fault::NoAccess, refuse);
        }
    }
    const auto wanted = static_cast<std::uint32_t>(setup.boards);
    for (int tries = 0; tries < 2000; ++tries) {
        if (gUsb->DeviceCount(UsbAPI::DeviceId) == wanted && RawCount() == setup.boards) {
            return true;
        }
        QThread::msleep(1);
    }
    return false;
}

using Clock = std::chrono::steady_clock;

double Microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// What comes before every timed run, so that each starts as a click does,
// from the event loop after a repaint.
void Settle() {
    QCoreApplication::processEvents();
}

// One click on "Get Summary", timed, after emptying the memo and letting the
// window repaint: "Get USB Driver Version" replaces the memo's text with its
// one line, so every survey appends to the same memo.
double Click(TfrmUsbTest& form) {
    form.btnGetUSBDriverVersionClick();
    Settle();
    const auto start = Clock::now();
    form.btnGetSummaryClick();
    return Microseconds(Clock::now() - start);
}

// One device list, and an open and close of every matching board.
double Baseline(int& opened) {
    Settle();
    const auto start = Clock::now();
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(gRaw, &list);
    opened = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        libusb_device_handle* handle = nullptr;
        if (libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idVendor == Board::VendorId &&
            desc.idProduct == Board::ProductId && libusb_open(list[i], &handle) == 0) {
            libusb_close(handle);
            ++opened;
        }
    }
    if (n >= 0) {
        libusb_free_device_list(list, 1);
    }
    return Microseconds(Clock::now() - start);
}

// What the window's survey asks of the library, without the window: the
// count, then a probe of each index until that many answered.
double LibrarySurvey(std::uint32_t& found) {
    Settle();
    const auto start = Clock::now();
    const std::uint32_t count = gUsb->DeviceCount(UsbAPI::DeviceId);
    found = 0;
    for (std::uint32_t i = 0; i < UsbAPI::MaxInstances && found < count; ++i) {
        const UsbAPI::TPipeHandle h = gUsb->Open(i, UsbAPI::DeviceId, nullptr, UsbAPI::DirIn, 0);
        if (h != UsbAPI::InvalidPipe) {
            gUsb->Close(h);
            ++found;
        }
    }
    return Microseconds(Clock::now() - start);
}

struct Size {
    const char* name;
    Setup setup;
};
constexpr Size Sizes[] = {
    {"1", {1, false}},   {"4", {4, false}},      {"16", {16, false}},
    {"31", {31, false}}, {"refused", {1, true}},
};

struct Samples {
    std::vector<double> ours;
    std::vector<double> baseline;
    std::vector<double> memo;
    std::vector<double> library;
};

// One round for one size: the bus arranged, then `batch` iterations of the
// four, in an order that rotates so none always runs after another.
bool Round(const Size& size, int batch, bool keep, Samples& out) {
    if (!Arrange(size.setup)) {
        std::fprintf(stderr, "bench_survey: the boards for size %s did not appear\n", size.name);
        return false;
    }
    const int answering = size.setup.refused ? 0 : size.setup.boards;
    gInstant->boards = static_cast<std::uint32_t>(size.setup.boards);
    gInstant->answering = static_cast<std::uint32_t>(answering);
    for (int i = 0; i < batch; ++i) {
        for (int k = 0; k < 4; ++k) {
            switch ((i + k) % 4) {
            case 0: {
                const double t = Click(*gForm);
                // The survey must find what is there, or it measures something else.
                if (gMemo->toPlainText().count(QStringLiteral("Instance Index")) != answering) {
                    std::fprintf(stderr, "bench_survey: the survey of size %s found other boards\n",
                                 size.name);
                    return false;
                }
                if (keep) {
                    out.ours.push_back(t);
                }
                break;
            }
            case 1: {
                int opened = 0;
                const double t = Baseline(opened);
                if (opened != answering) {
                    std::fprintf(stderr, "bench_survey: the baseline of size %s opened %d\n",
                                 size.name, opened);
                    return false;
                }
                if (keep) {
                    out.baseline.push_back(t);
                }
                break;
            }
            case 2: {
                const double t = Click(*gInstantForm);
                if (keep) {
                    out.memo.push_back(t);
                }
                break;
            }
            default: {
                std::uint32_t found = 0;
                const double t = LibrarySurvey(found);
                if (found != static_cast<std::uint32_t>(answering)) {
                    std::fprintf(stderr, "bench_survey: the library of size %s found %u\n",
                                 size.name, found);
                    return false;
                }
                if (keep) {
                    out.library.push_back(t);
                }
            }
            }
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    vboard::ensurePreloaded(argc, argv);
    const std::string table = bench::TakeTableOption(argc, argv);
    int rounds = 30;
    int batch = 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::atoi(argv[i] + 9);
        } else if (std::strncmp(argv[i], "--batch=", 8) == 0) {
            batch = std::atoi(argv[i] + 8);
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    vboard::VirtualBus bus(MaxBoards);
    gBus = &bus;

    LibusbAPI usb;
    TfrmUsbTest form(usb);
    form.Show();
    QCoreApplication::processEvents();
    gUsb = &usb;
    gForm = &form;
    gMemo = QtForms::Widget(form)->findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
    InstantLibrary instant;
    TfrmUsbTest instantForm(instant);
    instantForm.Show();
    QCoreApplication::processEvents();
    gInstant = &instant;
    gInstantForm = &instantForm;
    if (gMemo == nullptr || libusb_init(&gRaw) != 0) {
        std::fputs("bench_survey: no memo, or libusb does not start\n", stderr);
        return 1;
    }

    // Rounds of every size in a new random order each time, the first
    // thrown away: it pays for the first plug-ins and the first layouts.
    std::mt19937 random(std::random_device{}());
    std::vector<std::size_t> order{0, 1, 2, 3, 4};
    std::map<std::string, Samples> samples;
    for (int round = 0; round <= rounds; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        for (std::size_t i : order) {
            if (!Round(Sizes[i], batch, round > 0, samples[Sizes[i].name])) {
                return 1;
            }
        }
    }

    std::vector<bench::Row> rows;
    for (const Size& s : Sizes) {
        const std::string figure = s.setup.refused
                                       ? std::string("Survey: 1 board, open refused (127 probes)")
                                       : "Survey: " + std::string(s.name) + " board" +
                                             (s.setup.boards > 1 ? "s" : "") + " answering";
        const Samples& got = samples[s.name];
        const double target = s.setup.refused ? 2.0 : 1.1;
        rows.push_back(bench::Compare(figure, "µs", got.ours, got.baseline, target));
        bench::Row memo = bench::Compare("… of which the window and its memo lines", "µs", got.memo,
                                         got.baseline, 0);
        memo.target = -1; // a share, not a figure with a target
        rows.push_back(memo);
        rows.push_back(bench::Compare("… the library alone: the count and the window's probes",
                                      "µs", got.library, got.baseline, target));
    }
    // Linear growth: each board from the 5th to the 16th costs what each from
    // the 2nd to the 4th did.
    const auto perBoard = [&](std::vector<double> Samples::*side) {
        const double t1 = bench::Median(samples["1"].*side);
        const double t4 = bench::Median(samples["4"].*side);
        const double t16 = bench::Median(samples["16"].*side);
        return std::pair{(t4 - t1) / 3, (t16 - t4) / 12};
    };
    const auto [ours1to4, ours4to16] = perBoard(&Samples::ours);
    const auto [base1to4, base4to16] = perBoard(&Samples::baseline);
    bench::Row growth;
    growth.figure = "Survey growth: cost per added board, 4→16 over 1→4 (1 = linear)";
    growth.value = bench::Format(ours4to16 / ours1to4) + " (" + bench::Format(ours1to4, "µs") +
                   " → " + bench::Format(ours4to16, "µs") + ")";
    growth.baseline = bench::Format(base4to16 / base1to4) + " (" + bench::Format(base1to4, "µs") +
                      " → " + bench::Format(base4to16, "µs") + ")";
    growth.ratio = ours4to16 / ours1to4;
    growth.target = 1.1;
    growth.noise = "from the medians above";
    rows.push_back(growth);
    bench::WriteRows(table, rows);

    libusb_exit(gRaw);
    return 0;
}
