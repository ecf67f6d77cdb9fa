// The click a user feels: "Write and Read Data" pressed on the window, from
// the mouse event to the memo repainted with its lines, against a minimal Qt
// program (a button and a QPlainTextEdit) whose click makes the same raw
// libusb exchange (open, claim, write, read, release, close) and appends the
// same lines. Both run offscreen in this process on one virtual board; a
// block is an untimed click of each, then four timed ones in ABBA order (BAAB
// every other round), and the row gives the median of the blocks' ratios.
//
//   bench_click_qt [--table=PATH] [--rounds=N]
#include "BenchTable.h"
#include "BoardOps.h"
#include "BoardProtocol.h"
#include "LibusbAPI.h"
#include "MainForm.h"
#include "QtForms.h"
#include "StaleReplyGuard.h"
#include "VirtualBus.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <libusb.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// One click of one side, in µs; negative when it failed.
using Side = std::function<double()>;

double Click(QWidget* button, QPlainTextEdit* memo, const std::function<bool()>& worked) {
    memo->clear();
    QApplication::processEvents();
    const auto start = std::chrono::steady_clock::now();
    QTest::mouseClick(button, Qt::LeftButton);
    memo->viewport()->repaint();
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    return worked() ? us : -1;
}

bool HoldsTheReply(const QPlainTextEdit* memo) {
    return memo->toPlainText().contains("Read 48 bytes from Pic");
}

} // namespace

int main(int argc, char** argv) {
    vboard::ensurePreloaded(argc, argv);
    const std::string table = bench::TakeTableOption(argc, argv);
    const int rounds =
        bench::RoundsOption(argc, argv, 300, "bench_click_qt [--table=PATH] [--rounds=N]");
    if (rounds < 0) {
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    vboard::VirtualBus bus(1);

    // The program's window, stacked as the program stacks it.
    LibusbAPI libusb;
    StaleReplyGuard guard(libusb);
    TfrmUsbTest form(guard);
    form.Show();
    QWidget* ourButton = QtForms::Widget(form.btnWriteReadData);
    auto* ourMemo = static_cast<QPlainTextEdit*>(QtForms::Widget(form.Memo1));

    // The minimal program.
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        std::fputs("bench_click_qt: libusb does not start\n", stderr);
        return 1;
    }
    QWidget bare;
    auto* layout = new QVBoxLayout(&bare);
    auto* rawButton = new QPushButton("Write and Read Data", &bare);
    auto* rawMemo = new QPlainTextEdit(&bare);
    rawMemo->setReadOnly(true);
    layout->addWidget(rawButton);
    layout->addWidget(rawMemo);
    bare.resize(QtForms::Widget(form)->size());
    bare.show();
    std::array<std::uint8_t, Board::DataBufferSize> reply{};
    QObject::connect(rawButton, &QPushButton::clicked, [&] {
        libusb_device_handle* h =
            libusb_open_device_with_vid_pid(context, Board::VendorId, Board::ProductId);
        if (h == nullptr) {
            return;
        }
        auto request = BoardOps::DataRequest();
        int sent = 0;
        int got = 0;
        if (libusb_claim_interface(h, Board::Interface) == 0 &&
            libusb_bulk_transfer(h, Board::EndpointOut, request.data(),
                                 static_cast<int>(request.size()), &sent, Board::TimeoutMs) == 0 &&
            libusb_bulk_transfer(h, Board::EndpointIn, reply.data(),
                                 static_cast<int>(Board::TestPacketLength), &got,
                                 Board::TimeoutMs) == 0) {
            for (const std::string& line :
                 BoardOps::DataLines(reply.data(), static_cast<std::size_t>(got))) {
                rawMemo->appendPlainText(QString::fromStdString(line));
            }
        }
        libusb_release_interface(h, Board::Interface);
        libusb_close(h);
    });
    QApplication::processEvents();

    const Side ours = [&] {
        return Click(ourButton, ourMemo, [&] { return HoldsTheReply(ourMemo); });
    };
    const Side raw = [&] {
        return Click(rawButton, rawMemo, [&] { return HoldsTheReply(rawMemo); });
    };
    std::vector<double> values;
    std::vector<double> baselines;
    for (int round = 0; round <= rounds; ++round) {
        if (ours() < 0 || raw() < 0) {
            std::fputs("bench_click_qt: a click did not show the reply\n", stderr);
            libusb_exit(context);
            return 1;
        }
        const Side* order[] = {&ours, &raw, &raw, &ours};
        if (round % 2 == 1) {
            std::swap(order[0], order[1]);
            std::swap(order[2], order[3]);
        }
        double value = 0;
        double baseline = 0;
        for (const Side* side : order) {
            const double us = (*side)();
            if (us < 0) {
                std::fputs("bench_click_qt: a click did not show the reply\n", stderr);
                libusb_exit(context);
                return 1;
            }
            (side == &ours ? value : baseline) += us / 2;
        }
        if (round > 0) { // the first pays for the first layouts
            values.push_back(value);
            baselines.push_back(baseline);
        }
    }
    bench::WriteRows(table, {bench::ComparePaired(
                                "Click on \"Write and Read Data\", from the mouse event to the "
                                "memo repainted, against a minimal Qt program's raw exchange",
                                "µs", values, baselines, 1.1)});
    libusb_exit(context);
    return 0;
}
