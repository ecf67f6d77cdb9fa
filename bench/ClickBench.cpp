// A click as the user feels it: "Write and Read Data" on the program's window
// (LibusbAPI behind StaleReplyGuard, as the program has them), timed from the
// click's mouse events being posted until the frame that holds the memo's
// repaint has been flushed. The baseline is the least Qt program that shows
// the same: a window with a QPlainTextEdit and a QPushButton where the
// window has its memo and that button, in the window's size, font and
// palette, whose click opens and claims the board on raw libusb, makes the
// same write and read, and appends the same lines. Both on one virtual board,
// at its default timing. A second figure stops the clock when the click's
// handlers have returned, before the repaint.
//
// Paired as bench_exchange pairs its sides: a block starts both memos with the
// same log, gives each one untimed click, then four timed ones in ABBA order
// (BAAB in every other block); its ratio is that of the sides' sums, and the
// row gives the median of the blocks' ratios with its 95% interval. Before
// each click its window is made the active one and everything pending is
// painted, so that each click starts from an idle window, as a user's does.
// After every block the two memos must hold the same text.
//
//   bench_click_qt [--table=PATH] [--rounds=N] [--label=TEXT]
#include "BenchTable.h"
#include "BoardOps.h"
#include "BoardProtocol.h"
#include "MainForm.h"
#include "QtForms.h"
#include "UsbStack.h"
#include "VirtualBus.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <libusb.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Paints what is pending and delivers what is posted, with nothing timed.
void Settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Makes `window` the active one, as the user's click on it would have, and
// waits for the platform to say so (an X server answers in its own time).
void Activate(QWidget* window) {
    if (QApplication::activeWindow() == window) {
        return;
    }
    window->activateWindow();
    QElapsedTimer waited;
    waited.start();
    while (QApplication::activeWindow() != window && waited.elapsed() < 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    if (QApplication::activeWindow() != window) {
        std::fputs("bench_click_qt: the window did not become active\n", stderr);
        std::exit(1);
    }
}

struct ClickTimes {
    double handled = 0; // µs from the posted click to its handlers' return
    double flushed = 0; // µs from the posted click to the memo's frame flushed
};

// Clicks a button with posted mouse events and times the click: until the
// button's clicked handlers have returned (this one is connected last), and
// until a queued call made from the memo's first paint after them runs, which
// is once the repaint that painted it has flushed its frame.
class Clicker : public QObject {
public:
    Clicker(QAbstractButton& button, QPlainTextEdit& memo) : FButton(button) {
        memo.viewport()->installEventFilter(this);
        connect(&button, &QAbstractButton::clicked, this, [this] { FHandled = Clock::now(); });
    }

    std::optional<ClickTimes> Click() {
        Activate(FButton.window());
        Settle();
        FHandled.reset();
        FFlushed.reset();
        const QPointF at = QRectF(FButton.rect()).center();
        const QPointF global = FButton.mapToGlobal(at);
        QEventLoop loop;
        FLoop = &loop;
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
        guard.start(5000);
        FStart = Clock::now();
        QCoreApplication::postEvent(&FButton, new QMouseEvent(QEvent::MouseButtonPress, at, global,
                                                              Qt::LeftButton, Qt::LeftButton,
                                                              Qt::NoModifier));
        QCoreApplication::postEvent(&FButton,
                                    new QMouseEvent(QEvent::MouseButtonRelease, at, global,
                                                    Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
        loop.exec();
        FLoop = nullptr;
        if (!FHandled || !FFlushed) {
            std::fputs("bench_click_qt: the click did not repaint the memo\n", stderr);
            return std::nullopt;
        }
        return ClickTimes{Microseconds(*FHandled - FStart), Microseconds(*FFlushed - FStart)};
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && FLoop != nullptr && FHandled && !FPainted) {
            FPainted = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    FFlushed = Clock::now();
                    FPainted = false;
                    if (FLoop != nullptr) {
                        FLoop->quit();
                    }
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    QAbstractButton& FButton;
    QEventLoop* FLoop = nullptr;
    bool FPainted = false;
    Clock::time_point FStart;
    std::optional<Clock::time_point> FHandled;
    std::optional<Clock::time_point> FFlushed;
};

// The least program that shows what the window's click shows.
class RawWindow {
public:
    RawWindow(const QWidget& like, const QWidget& likeMemo, const QWidget& likeButton,
              libusb_context* context)
        : FContext(context) {
        FWindow.setFont(like.font());
        FWindow.setPalette(like.palette());
        FWindow.setFixedSize(like.size());
        FMemo = new QPlainTextEdit(&FWindow);
        FMemo->setGeometry(likeMemo.geometry());
        FMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        FMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        FButton = new QPushButton(QStringLiteral("Write and Read Data"), &FWindow);
        FButton->setGeometry(likeButton.geometry());
        QObject::connect(FButton, &QPushButton::clicked, [this] { Exchange(); });
    }

    QWidget& Window() { return FWindow; }
    QPlainTextEdit& Memo() { return *FMemo; }
    QPushButton& Button() { return *FButton; }

private:
    void Exchange() {
        libusb_device_handle* handle =
            libusb_open_device_with_vid_pid(FContext, Board::VendorId, Board::ProductId);
        if (handle == nullptr) {
            FMemo->appendPlainText(QStringLiteral("no board"));
            return;
        }
        int sent = 0;
        int got = 0;
        const bool ok =
            libusb_claim_interface(handle, Board::Interface) == 0 &&
            libusb_bulk_transfer(handle, Board::EndpointOut, FRequest.data(),
                                 static_cast<int>(FRequest.size()), &sent, Board::TimeoutMs) == 0 &&
            libusb_bulk_transfer(handle, Board::EndpointIn, FReply.data(),
                                 static_cast<int>(Board::TestPacketLength), &got,
                                 Board::TimeoutMs) == 0 &&
            got == static_cast<int>(Board::TestPacketLength) &&
            FReply[Board::OffCommand] == Board::CmdWriteReadData;
        libusb_release_interface(handle, Board::Interface);
        libusb_close(handle);
        if (!ok) {
            FMemo->appendPlainText(QStringLiteral("the exchange failed"));
            return;
        }
        const unsigned count = FReply[Board::OffCount];
        QString text = QStringLiteral("Read %1 bytes from Pic \n").arg(count);
        for (unsigned i = 0; i < count && i < Board::TestDataBytes; ++i) {
            if (i % 10 == 0) {
                text += QLatin1Char('\n');
            }
            text += QStringLiteral("  %1").arg(unsigned{FReply[Board::OffData + i]}, 2, 10,
                                               QLatin1Char('0'));
        }
        text += QLatin1Char('\n');
        FMemo->moveCursor(QTextCursor::End);
        FMemo->insertPlainText(text);
        FMemo->ensureCursorVisible();
    }

    libusb_context* FContext;
    QWidget FWindow;
    QPlainTextEdit* FMemo = nullptr;
    QPushButton* FButton = nullptr;
    std::array<std::uint8_t, Board::TestPacketLength> FRequest = BoardOps::DataRequest();
    // Kept, as LibusbAPI keeps its read buffer (see bench_exchange).
    std::array<std::uint8_t, Board::DataBufferSize> FReply{};
};

struct Side {
    Clicker* clicker;
    ClickTimes sum;
};

// A full memo, as after a session's first clicks: every click scrolls it.
QString StartingLog() {
    QString log;
    for (int i = 0; i < 100; ++i) {
        log += QStringLiteral("Line %1 of an earlier session\n").arg(i);
    }
    return log;
}

} // namespace

int main(int argc, char** argv) {
    vboard::ensurePreloaded(argc, argv);
    const std::string table = bench::TakeTableOption(argc, argv);
    std::string label = "offscreen";
    const int rounds = bench::RoundsOption(
        argc, argv, 500, "bench_click_qt [--table=PATH] [--rounds=N] [--label=TEXT]", &label);
    if (rounds < 0) {
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    vboard::VirtualBus bus(1);

    const std::unique_ptr<UsbStack> usb = MakeUsbStack({}, nullptr);
    TfrmUsbTest form(usb->Top());
    libusb_context* raw = nullptr;
    if (libusb_init(&raw) != 0) {
        std::fputs("bench_click_qt: libusb does not start\n", stderr);
        return 1;
    }
    auto& memo = static_cast<QPlainTextEdit&>(*QtForms::Widget(form.Memo1));
    auto& button = static_cast<QAbstractButton&>(*QtForms::Widget(form.btnWriteReadData));
    RawWindow bare(*QtForms::Widget(form), memo, button, raw);
    form.Show();
    bare.Window().move(QtForms::Widget(form)->frameGeometry().topRight());
    bare.Window().show();
    Settle();

    Clicker oursClicker(button, memo);
    Clicker bareClicker(bare.Button(), bare.Memo());
    const QString log = StartingLog();
    std::vector<double> handled, handledBare, flushed, flushedBare;
    for (int round = 0; round <= rounds; ++round) {
        form.Memo1.SetText(log.toStdString());
        bare.Memo().setPlainText(log);
        Side ours{&oursClicker, {}};
        Side base{&bareClicker, {}};
        Side* order[] = {&ours, &base, &ours, &base, &base, &ours};
        if (round % 2 == 1) {
            std::swap(order[2], order[3]);
            std::swap(order[4], order[5]);
        }
        for (int i = 0; i < 6; ++i) {
            const std::optional<ClickTimes> t = order[i]->clicker->Click();
            if (!t) {
                libusb_exit(raw);
                return 1;
            }
            // The first two, one of each side, are not counted.
            if (i >= 2) {
                order[i]->sum.handled += t->handled / 2;
                order[i]->sum.flushed += t->flushed / 2;
            }
        }
        if (memo.toPlainText() != bare.Memo().toPlainText()) {
            std::fprintf(stderr, "bench_click_qt: the memos differ:\n%s\n---\n%s\n",
                         memo.toPlainText().right(400).toUtf8().constData(),
                         bare.Memo().toPlainText().right(400).toUtf8().constData());
            libusb_exit(raw);
            return 1;
        }
        // The first block pays for the first opens and layouts.
        if (round > 0) {
            handled.push_back(ours.sum.handled);
            handledBare.push_back(base.sum.handled);
            flushed.push_back(ours.sum.flushed);
            flushedBare.push_back(base.sum.flushed);
        }
    }
    libusb_exit(raw);

    bench::WriteRows(
        table,
        {bench::ComparePaired("Click on Write and Read Data to the memo's repaint flushed (" +
                                  label +
                                  "), against a minimal Qt window making the same raw "
                                  "exchange and lines",
                              "µs", flushed, flushedBare, 1.1),
         bench::ComparePaired("… to the click's handler done, before the repaint (" + label + ")",
                              "µs", handled, handledBare, -1)});
    return 0;
}
