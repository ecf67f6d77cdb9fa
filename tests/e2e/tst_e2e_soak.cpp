// Long use, bounded: ten thousand exchanges (firmware version and data test
// in turn, one in fifty under a fault of the board) and a thousand surveys,
// with LED clicks between them, all clicked through the window on one board.
// The process must hold as many descriptors at the end as after the warm-up,
// and occupy as much memory, give or take MemoryToleranceKiB.
#include "BoardRig.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QThreadPool>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime; GCC ships no header that declares them.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" void __sanitizer_purge_allocator();
#endif

#include <chrono>
#include <thread>

using vboard::Fault;
using vboard::FaultMode;

namespace {

constexpr int Exchanges = 10000;
constexpr int WarmupExchanges = 1000;
constexpr int SurveyEvery = 10;  // one summary per ten exchanges: 1000
constexpr int LedEvery = 10;     // one LED click per ten exchanges
constexpr int FaultEvery = 50;   // one faulted exchange per fifty: 200
constexpr int BlockLength = 100; // exchanges between checks of the memo and the board
// Qt's text and font caches go on settling for a few thousand operations
// past the warm-up (up to 200 KiB seen, then flat through 40000 exchanges);
// a leak of 52 bytes or more per exchange would exceed this. Under
// AddressSanitizer the live heap stays within a few tens of KiB.
constexpr long MemoryToleranceKiB = 512;

const QString CountLine = QStringLiteral("1 device(s) with vid_04d8&pid_000c currently attached");

// The faults that show without a time-out or a replug, and what the
// exchange then logs.
struct SoakFault {
    Fault fault;
    QStringList lines;
};
const SoakFault SoakFaults[] = {
    {Fault::ShortReply, {"USB Operation Failed"}},
    {Fault::LongReply, {"Error Code 234", "USB Operation Failed"}},
    {Fault::WrongCode, {"upper cerita is error!"}},
    {Fault::StallOut, {"Error Code 31", "USB Operation Failed"}},
    {Fault::StallIn, {"Error Code 31", "USB Operation Failed"}},
};

// The memo's text as the window's line rule builds it: a line is added after
// a final line break, or ends the text's last line first.
class MemoModel {
public:
    void Replace(const QString& text) { text_ = text; }
    void Log(const QStringList& lines) {
        for (const QString& l : lines) {
            if (text_.isEmpty() || text_.endsWith(QLatin1Char('\n'))) {
                text_ += l + QLatin1Char('\n');
            } else {
                text_ += QLatin1Char('\n') + l;
            }
        }
    }
    const QString& Text() const { return text_; }

private:
    QString text_;
};

// Qt paints large areas on threads of its global pool, each thread with a
// GLib context and its eventfd, and lets them go only after 30 s idle: let
// them go now, so that counts taken at different times compare.
void EmptyThreadPool() {
    QThreadPool::globalInstance()->waitForDone();
}

// The descriptor count once it has kept still for a while: the bus closes
// its end of a closed descriptor a moment after the client.
std::size_t SettledFdCount() {
    using namespace std::chrono;
    EmptyThreadPool();
    const auto end = steady_clock::now() + seconds(5);
    std::size_t n = ProcessState::FdCount();
    auto since = steady_clock::now();
    while (steady_clock::now() < end && steady_clock::now() - since < milliseconds(300)) {
        std::this_thread::sleep_for(milliseconds(10));
        const std::size_t m = ProcessState::FdCount();
        if (m != n) {
            n = m;
            since = steady_clock::now();
        }
    }
    return n;
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer freed blocks wait in its quarantine, up to 256 MB,
// and count as allocated until they leave it: drain it, then ask the
// allocator what is still in use.
constexpr const char* MemoryKind = "allocated";
long LiveKiB() {
    EmptyThreadPool();
    __sanitizer_purge_allocator();
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
}
#else
// Resident memory with the allocator's free pages given back, so that what
// is left is what is in use.
constexpr const char* MemoryKind = "resident";
long LiveKiB() {
    EmptyThreadPool();
    malloc_trim(0);
    return ProcessState::ResidentKiB();
}
#endif

struct Counts {
    int exchanges = 0;
    int faulted = 0;
    int surveys = 0;
    int ledClicks = 0;
    int versions = 0;
};

} // namespace

class TestSoak : public QObject {
    Q_OBJECT

private slots:
    void soak();

private:
    // Runs `exchanges` exchanges with the surveys, LED clicks and faults that
    // go with them, checking the memo and the board after every block.
    void Run(BoardRig& rig, int exchanges, Counts& counts);
};

void TestSoak::Run(BoardRig& rig, int exchanges, Counts& counts) {
    const QStringList dump = DumpLines();
    auto* box = rig.Widget<QCheckBox>("chkSwitchLed3");
    MemoModel memo;
    std::vector<Bytes> sent;
    auto newBlock = [&] {
        // The version replaces the memo's text: the log stays short.
        rig.Click("btnGetUSBDriverVersion");
        ++counts.versions;
        memo.Replace(DriverVersionLine());
        rig.bus.clearReceived(0);
        sent.clear();
    };
    newBlock();
    for (int i = 0; i < exchanges; ++i) {
        const bool firmware = i % 2 == 0;
        QStringList lines = firmware ? QStringList{"USB Demo Firmware Version 1.0"} : dump;
        Bytes request = firmware ? VersionRequest : TestPattern();
        if (i % FaultEvery == FaultEvery / 2) {
            const SoakFault& f = SoakFaults[(i / FaultEvery) % std::size(SoakFaults)];
            rig.bus.setFault(0, f.fault, FaultMode::Once);
            lines = f.lines;
            ++counts.faulted;
            if (f.fault == Fault::StallOut) {
                request.clear();
            }
        }
        rig.Click(firmware ? "btnReadUSBFirmwareVersion" : "btnWriteReadData");
        ++counts.exchanges;
        memo.Log(lines);
        if (!request.empty()) {
            sent.push_back(request);
        }

        if (i % SurveyEvery == 0) {
            rig.Click("btnGetSummary");
            ++counts.surveys;
            memo.Log({CountLine, "Instance Index 0"});
        }
        if (i % LedEvery == LedEvery / 2) {
            rig.Click("chkSwitchLed3");
            ++counts.ledClicks;
            sent.push_back(LedRequest(box->isChecked()));
            QCOMPARE(rig.bus.led3(0), box->isChecked());
        }

        if (i % BlockLength == BlockLength - 1 || i == exchanges - 1) {
            QCOMPARE(rig.MemoText(), memo.Text());
            QCOMPARE(Hex(rig.bus.received(0)), Hex(sent));
            QCOMPARE(rig.usb.Held(), std::size_t(0));
            newBlock();
        }
    }
}

void TestSoak::soak() {
    BoardRig rig;
    QVERIFY(rig.Show());
    QElapsedTimer clock;
    clock.start();

    Counts warmup;
    Run(rig, WarmupExchanges, warmup);
    if (QTest::currentTestFailed()) {
        return;
    }
    const std::size_t fdsBefore = SettledFdCount();
    const long kibBefore = LiveKiB();

    Counts counts;
    Run(rig, Exchanges, counts);
    if (QTest::currentTestFailed()) {
        return;
    }
    QCOMPARE(counts.exchanges, Exchanges);
    QCOMPARE(counts.surveys, Exchanges / SurveyEvery);

    EmptyThreadPool();
    const std::size_t fdsAfter = ProcessState::WaitForFdCount(fdsBefore);
    const long kibAfter = LiveKiB();
    qInfo("soak: %d exchanges (%d under a fault), %d surveys, %d LED clicks, %d driver versions "
          "after a warm-up of %d exchanges; descriptors %zu -> %zu; %s memory %ld KiB -> %ld KiB "
          "(%+ld, tolerance %ld); %.1f s",
          counts.exchanges, counts.faulted, counts.surveys, counts.ledClicks, counts.versions,
          warmup.exchanges, fdsBefore, fdsAfter, MemoryKind, kibBefore, kibAfter,
          kibAfter - kibBefore, MemoryToleranceKiB, double(clock.elapsed()) / 1000);
    QCOMPARE(fdsAfter, fdsBefore);
    QVERIFY2(kibAfter - kibBefore <= MemoryToleranceKiB,
             qPrintable(QStringLiteral("%1 memory grew by %2 KiB")
                            .arg(QLatin1String(MemoryKind))
                            .arg(kibAfter - kibBefore)));
    rig.CheckNothingOpen();
}

E2E_MAIN(TestSoak)
#include "tst_e2e_soak.moc"
