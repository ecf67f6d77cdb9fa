// "Get Summary" on virtual boards: the window's ListAttachedDevices on
// LibusbAPI, against the least a survey has to do with libusb directly, one
// device list and one open and close per matching board. Sizes of 1, 4 and 16
// boards that all answer, and one board whose open is refused, so that all 127
// instance indices are probed. Google Benchmark interleaves the repetitions of
// all eight in random order; the bus is re-plugged to each one's size first.
#include "BenchTable.h"
#include "BoardProtocol.h"
#include "LibusbAPI.h"
#include "TfrmUsbTest.h"
#include "VirtualBus.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QThread>

#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

constexpr int MaxBoards = 16;

struct Setup {
    int boards = 1;
    bool refused = false; // board 0's open is refused
};

vboard::VirtualBus* gBus = nullptr;
LibusbAPI* gUsb = nullptr;
TfrmUsbTest* gForm = nullptr;
QPlainTextEdit* gMemo = nullptr;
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

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Empties the memo the survey appends to: "Get USB Driver Version" replaces
// the memo's text with its one line.
void ResetMemo() {
    gForm->btnGetUSBDriverVersionClick();
}

void Ours(benchmark::State& state, Setup setup) {
    if (!Arrange(setup)) {
        state.SkipWithError("the boards did not appear");
        return;
    }
    // The survey must find what is there, or it measures something else.
    ResetMemo();
    gForm->btnGetSummaryClick();
    const int found =
        static_cast<int>(gMemo->toPlainText().count(QStringLiteral("Instance Index")));
    if (found != (setup.refused ? 0 : setup.boards)) {
        state.SkipWithError("the survey found a different number of boards");
        return;
    }
    for (auto _ : state) {
        ResetMemo();
        QCoreApplication::processEvents();
        const auto start = std::chrono::steady_clock::now();
        gForm->btnGetSummaryClick();
        state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
    }
    ResetMemo();
}

void Baseline(benchmark::State& state, Setup setup) {
    if (!Arrange(setup)) {
        state.SkipWithError("the boards did not appear");
        return;
    }
    int opened = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(gRaw, &list);
        opened = 0;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor desc{};
            libusb_device_handle* handle = nullptr;
            if (libusb_get_device_descriptor(list[i], &desc) == 0 &&
                desc.idVendor == Board::VendorId && desc.idProduct == Board::ProductId &&
                libusb_open(list[i], &handle) == 0) {
                libusb_close(handle);
                ++opened;
            }
        }
        if (n >= 0) {
            libusb_free_device_list(list, 1);
        }
        state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
    }
    if (opened != (setup.refused ? 0 : setup.boards)) {
        state.SkipWithError("the baseline opened a different number of boards");
    }
}

struct Size {
    const char* name;
    Setup setup;
};
constexpr Size Sizes[] = {
    {"1", {1, false}},
    {"4", {4, false}},
    {"16", {16, false}},
    {"refused", {1, true}},
};

} // namespace

int main(int argc, char** argv) {
    vboard::ensurePreloaded(argc, argv);
    const std::string table = bench::TakeTableOption(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    vboard::VirtualBus bus(MaxBoards);
    gBus = &bus;

    LibusbAPI usb;
    TfrmUsbTest form(usb);
    form.show();
    QCoreApplication::processEvents();
    gUsb = &usb;
    gForm = &form;
    gMemo = form.findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
    if (gMemo == nullptr || libusb_init(&gRaw) != 0) {
        std::fputs("bench_survey: no memo, or libusb does not start\n", stderr);
        return 1;
    }

    for (const Size& s : Sizes) {
        benchmark::RegisterBenchmark((std::string("survey/") + s.name + "/ours").c_str(), Ours,
                                     s.setup)
            ->UseManualTime();
        benchmark::RegisterBenchmark((std::string("survey/") + s.name + "/libusb").c_str(),
                                     Baseline, s.setup)
            ->UseManualTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    bench::Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    std::vector<bench::Row> rows;
    for (const Size& s : Sizes) {
        const std::string name = std::string("survey/") + s.name;
        const std::string figure = s.setup.refused
                                       ? std::string("Survey: 1 board, open refused (127 probes)")
                                       : "Survey: " + std::string(s.name) + " board" +
                                             (s.setup.boards > 1 ? "s" : "") + " answering";
        rows.push_back(bench::Compare(figure, "µs", collector.Samples(name + "/ours"),
                                      collector.Samples(name + "/libusb"), 1.1));
    }
    // Linear growth: each board from the 5th to the 16th costs what each from
    // the 2nd to the 4th did.
    const auto perBoard = [&](const std::string& side) {
        const double t1 = bench::Median(collector.Samples("survey/1/" + side));
        const double t4 = bench::Median(collector.Samples("survey/4/" + side));
        const double t16 = bench::Median(collector.Samples("survey/16/" + side));
        return std::pair{(t4 - t1) / 3, (t16 - t4) / 12};
    };
    const auto [ours1to4, ours4to16] = perBoard("ours");
    const auto [base1to4, base4to16] = perBoard("libusb");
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
    return collector.Failed() ? 1 : 0;
}
