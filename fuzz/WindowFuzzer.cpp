// Drives the window's six operations through the scripted library (behind
// StaleReplyGuard, as the programs have it), with every result the library
// gives decoded from the input, and checks after each operation what must
// hold whatever the board and the library do:
//  - no buffer handed to the library is shorter than the length passed with
//    it (under ASan, checked at the call; the fake's own copies are checked by
//    ASan anyway);
//  - Read and Write go only to handles that are open, Close only to open
//    handles or -1, all with the fixed time-out;
//  - both pipe fields are -1 afterwards, except after a one-sided open failure
//    of the pipe pair: then the handle that did open stays in its field until
//    the next open of that pipe, and nothing else is left open;
//  - the memo only grows (the driver version alone replaces it, with exactly
//    its one line), and every line an operation adds is one of the texts that
//    operation logs.
//
// Input layout: a sequence of steps, each an operation byte followed by what
// the library answers during that operation (see Reader and the Decode*
// functions). fuzz/make_corpus.py writes inputs in this layout.
#include "BoardProtocol.h"
#include "FakeUsbLibrary.h"
#include "MainForm.h"
#include "QtForms.h"
#include "StaleReplyGuard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define USBTEST_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define USBTEST_FUZZ_ASAN 1
#endif
#ifdef USBTEST_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

using FakeUsb::ReadResult;
using FakeUsb::WriteResult;
using UsbAPI::InvalidPipe;
using UsbAPI::TPipeHandle;

namespace {

// Enough steps for any interplay of leftover handles and later operations;
// more only makes each input slower.
constexpr int MaxSteps = 24;

// What the run did so far, printed with a failed check.
std::string Trace;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "window fuzz check failed: %s\nsteps: %s\n", what.c_str(), Trace.c_str());
    std::fflush(stderr);
    std::abort();
}

void Check(bool ok, const std::string& what) {
    if (!ok) {
        Fail(what);
    }
}

// Reads the input front to back; past its end every byte is 0, which decodes
// as "open fails", "count 0", "read fails": a board that is not there.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}

    bool AtEnd() const { return FPos >= FSize; }
    std::uint8_t Byte() { return AtEnd() ? 0 : FData[FPos++]; }
    std::uint32_t Raw32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= std::uint32_t{Byte()} << (8 * i);
        }
        return v;
    }
    // A count or code: small values directly, the edges of 32 bits by a tag.
    std::uint32_t Number() {
        switch (const std::uint8_t c = Byte()) {
        case 0xFB:
            return Raw32();
        case 0xFC:
            return 0xFFFFFFFFu;
        case 0xFD:
            return 0x80000000u;
        case 0xFE:
            return 0x7FFFFFFFu;
        case 0xFF:
            return 0x10000u;
        default:
            return c;
        }
    }
    std::optional<std::uint32_t> MaybeNumber() {
        if (Byte() == 0) {
            return std::nullopt;
        }
        return Number();
    }
    // An open's result: -1 and the odd values a library might hand out.
    TPipeHandle Handle() {
        switch (const std::uint8_t c = Byte()) {
        case 0:
            return InvalidPipe;
        case 1:
            return 0;
        case 2:
            return std::numeric_limits<TPipeHandle>::min();
        case 3:
            return std::numeric_limits<TPipeHandle>::max();
        case 4:
            return -2;
        case 5:
            return static_cast<TPipeHandle>(Raw32());
        default:
            return c;
        }
    }
    // A read or write result: 0 fails, anything else succeeds.
    std::uint32_t Result() {
        const std::uint8_t c = Byte();
        return c == 0xFF ? 0xFFFFFFFFu : c;
    }
    std::vector<std::uint8_t> Bytes(std::size_t n) {
        std::vector<std::uint8_t> out;
        while (out.size() < n && !AtEnd()) {
            out.push_back(Byte());
        }
        return out;
    }

private:
    const std::uint8_t* FData;
    std::size_t FSize;
    std::size_t FPos = 0;
};

WriteResult DecodeWrite(Reader& in) {
    WriteResult w;
    w.result = in.Result();
    w.count = in.MaybeNumber();
    w.lastError = in.Number();
    return w;
}

// The reply may be longer than asked (the fake copies only what was asked
// for), shorter, or reported with a count that has nothing to do with it.
ReadResult DecodeRead(Reader& in) {
    ReadResult r;
    r.result = in.Result();
    r.count = in.MaybeNumber();
    r.lastError = in.Number();
    r.bytes = in.Bytes(in.Byte());
    return r;
}

void CheckAddressable(const void* p, std::uint32_t length, const char* what) {
#ifdef USBTEST_FUZZ_ASAN
    if (length != 0 && __asan_region_is_poisoned(const_cast<void*>(p), length) != nullptr) {
        Fail(std::string(what) + ": the buffer is shorter than the " + std::to_string(length) +
             " bytes passed with it");
    }
#else
    (void)p;
    (void)length;
    (void)what;
#endif
}

// The fake of the current input, behind the checks that only hold for a
// caller that behaves, and behind StaleReplyGuard, as the programs have their
// library. The window lives across inputs; each input gets a new fake and
// guard, so that nothing of one input's script or record reaches the next.
class CheckedLibrary : public UsbAPI::Library {
public:
    FakeUsb::FakeUsbLibrary* fake = nullptr;
    UsbAPI::Library* below = nullptr; // the guard over `fake`

    std::uint32_t DriverVersion() override { return below->DriverVersion(); }
    std::uint32_t DeviceCount(const char* deviceId) override {
        return below->DeviceCount(deviceId);
    }
    TPipeHandle Open(std::uint32_t instance, const char* deviceId, const char* pipeName,
                     std::uint32_t direction, std::uint32_t reserved) override {
        return below->Open(instance, deviceId, pipeName, direction, reserved);
    }
    std::uint32_t Read(TPipeHandle handle, std::uint8_t* data, std::uint32_t wanted,
                       std::uint32_t* count, std::uint32_t timeoutMs) override {
        Check(IsOpen(handle), "Read on a handle that is not open: " + std::to_string(handle));
        Check(timeoutMs == Board::TimeoutMs, "Read time-out " + std::to_string(timeoutMs));
        CheckAddressable(data, wanted, "Read");
        CheckAddressable(count, sizeof *count, "Read count");
        return below->Read(handle, data, wanted, count, timeoutMs);
    }
    std::uint32_t Write(TPipeHandle handle, const std::uint8_t* data, std::uint32_t length,
                        std::uint32_t* count, std::uint32_t timeoutMs) override {
        Check(IsOpen(handle), "Write on a handle that is not open: " + std::to_string(handle));
        Check(timeoutMs == Board::TimeoutMs, "Write time-out " + std::to_string(timeoutMs));
        CheckAddressable(data, length, "Write");
        CheckAddressable(count, sizeof *count, "Write count");
        return below->Write(handle, data, length, count, timeoutMs);
    }
    void Close(TPipeHandle handle) override {
        Check(handle == InvalidPipe || IsOpen(handle),
              "Close of a handle that is not open: " + std::to_string(handle));
        below->Close(handle);
    }
    std::uint32_t LastError() const override { return below->LastError(); }

private:
    bool IsOpen(TPipeHandle h) const { return h != InvalidPipe && fake->liveHandles.count(h) != 0; }
};

enum class Operation { DriverVersion, Summary, FirmwareVersion, WriteReadData, SwitchLed, Close };
constexpr int OperationCount = 6;

// How often each operation ran, printed at exit: an input counts once for
// libFuzzer, but runs up to MaxSteps operations.
std::uint64_t OperationsRun[OperationCount] = {};

void PrintOperationsRun() {
    std::uint64_t total = 0;
    for (const std::uint64_t n : OperationsRun) {
        total += n;
    }
    if (total == 0) {
        return; // the parent of libFuzzer's -fork workers runs no input itself
    }
    std::fprintf(stderr,
                 "window_fuzzer: %llu operations: driver version %llu, summary %llu, "
                 "firmware version %llu, write and read data %llu, LED %llu, close %llu\n",
                 static_cast<unsigned long long>(total),
                 static_cast<unsigned long long>(OperationsRun[0]),
                 static_cast<unsigned long long>(OperationsRun[1]),
                 static_cast<unsigned long long>(OperationsRun[2]),
                 static_cast<unsigned long long>(OperationsRun[3]),
                 static_cast<unsigned long long>(OperationsRun[4]),
                 static_cast<unsigned long long>(OperationsRun[5]));
}
const char* const ControlNames[OperationCount] = {
    "btnGetUSBDriverVersion", "btnGetSummary", "btnReadUSBFirmwareVersion",
    "btnWriteReadData",       "chkSwitchLed3", "btnClose"};

// How the operation is started: as a user clicks, as a program clicks the
// button, or by calling the slot.
enum class Start { Slot, Click, Mouse };

// --- the texts the operations log --------------------------------------------

// Unsigned decimal without leading zeros, at most `max`.
bool IsNumber(const QString& s, std::uint64_t max) {
    if (s.isEmpty() || s.size() > 10 || (s.size() > 1 && s[0] == QLatin1Char('0'))) {
        return false;
    }
    bool ok = false;
    const qulonglong v = s.toULongLong(&ok);
    return ok && v <= max;
}

bool Matches(const QString& line, const QRegularExpression& re, std::uint64_t max1,
             std::uint64_t max2 = 0) {
    const QRegularExpressionMatch m = re.match(line);
    if (!m.hasMatch()) {
        return false;
    }
    for (int i = 1; i <= re.captureCount(); ++i) {
        if (!IsNumber(m.captured(i), i == 1 ? max1 : max2)) {
            return false;
        }
    }
    return true;
}

// A row of the data dump: one to ten values, each two spaces and at least two
// digits.
bool IsValueRow(const QString& line) {
    static const QRegularExpression value(QStringLiteral("^  (0[0-9]|[1-9][0-9]{1,2})"));
    qsizetype at = 0;
    int values = 0;
    while (at < line.size()) {
        const QRegularExpressionMatch m = value.match(line.mid(at));
        if (!m.hasMatch() || m.captured(1).toUInt() > 255) {
            return false;
        }
        at += m.capturedLength();
        ++values;
    }
    return values >= 1 && values <= 10;
}

bool IsErrorCode(const QString& line) {
    static const QRegularExpression re(QStringLiteral("^Error Code ([0-9]+)$"));
    // Code 6 closes the pipes without a line.
    return Matches(line, re, 0xFFFFFFFFu) && line != QLatin1String("Error Code 6");
}

bool IsLineOf(Operation op, const QString& line) {
    static const QRegularExpression count(
        QStringLiteral("^([0-9]+) device\\(s\\) with vid_04d8&pid_000c currently attached$"));
    static const QRegularExpression instance(QStringLiteral("^Instance Index ([0-9]+)$"));
    static const QRegularExpression version(
        QStringLiteral("^USB Demo Firmware Version ([0-9]+)\\.([0-9]+)$"));
    static const QRegularExpression read(QStringLiteral("^Read ([0-9]+) bytes from Pic $"));
    const auto is = [&line](const char* text) { return line == QLatin1String(text); };

    switch (op) {
    case Operation::Summary:
        return is("No device found") || Matches(line, count, 0xFFFFFFFFu) ||
               Matches(line, instance, UsbAPI::MaxInstances - 1);
    case Operation::FirmwareVersion:
        return is("Failed to open data pipes.") || is("USB Operation Failed") ||
               is("upper cerita is error!") || IsErrorCode(line) ||
               Matches(line, version, 255, 255);
    case Operation::WriteReadData:
        return is("Failed to open out data pipe") || is("Failed to open in data pipe") ||
               is("USB Operation Failed") || is("upper cerita is error!") || IsErrorCode(line) ||
               Matches(line, read, 255) || line.isEmpty() || IsValueRow(line);
    case Operation::SwitchLed:
        return is("Failure on sending command LED ON/OFF") || IsErrorCode(line);
    case Operation::DriverVersion: // checked whole, below
    case Operation::Close:
        return false;
    }
    return false;
}

// --- the window and one input ------------------------------------------------

// One window for the whole process: a new one per input would cost more than
// the input itself. Between inputs it is brought back to the state of a new
// window through its own operations (see Reset).
class Rig {
public:
    Rig()
        : FMemo(QtForms::Widget(FForm)->findChild<QPlainTextEdit*>(QStringLiteral("Memo1"))),
          FLed(QtForms::Widget(FForm)->findChild<QCheckBox*>(QStringLiteral("chkSwitchLed3"))) {
        Check(FMemo != nullptr && FLed != nullptr, "the window has no Memo1 or chkSwitchLed3");
        FNewMemo = FMemo->toPlainText();
        FNewLed = FLed->isChecked();
    }

    void RunInput(Reader& in) {
        FakeUsb::FakeUsbLibrary fake;
        StaleReplyGuard guard(fake);
        FLibrary.fake = &fake;
        FLibrary.below = &guard;
        for (int i = 0; i < MaxSteps && !in.AtEnd(); ++i) {
            Step(in);
            // The event loop runs between two clicks.
            QCoreApplication::processEvents();
        }
        Reset();
        FLibrary.fake = nullptr;
        FLibrary.below = nullptr;
    }

private:
    FakeUsb::FakeUsbLibrary& Usb() { return *FLibrary.fake; }

    // Back to a new window's state. A handle a one-sided open failure left is
    // closed by the next open of its pipe, so one firmware request whose
    // pipes both open closes everything there is.
    void Reset() {
        Trace += "reset";
        Usb().opens = {100, 101};
        Usb().openFallback = nullptr;
        Usb().writes = {WriteResult::Fails(UsbAPI::Error::InvalidHandle)};
        FForm.btnReadUSBFirmwareVersionClick();
        Check(Usb().liveHandles.empty(),
              "a firmware request with both pipes open did not close everything");
        FOut = FIn = InvalidPipe;
        FMemo->setPlainText(FNewMemo);
        FLed->setChecked(FNewLed);
        QCoreApplication::processEvents();
    }

    void Step(Reader& in) {
        const std::uint8_t code = in.Byte();
        const auto op = static_cast<Operation>(code % OperationCount);
        const auto start = static_cast<Start>(code / OperationCount % 3);
        const bool toggleFirst = code / (OperationCount * 3) % 2 != 0;
        Trace += std::to_string(int(op)) + "/" + std::to_string(int(start)) + " ";
        ++OperationsRun[code % OperationCount];

        // What the window's fields must hold afterwards, which the library's
        // open handles show.
        TPipeHandle out = FOut;
        TPipeHandle inPipe = FIn;
        std::optional<std::uint8_t> ledState;

        Usb().opens.clear();
        Usb().openFallback = nullptr;
        Usb().reads.clear();
        Usb().writes.clear();
        std::uint32_t driverVersion = 0;

        switch (op) {
        case Operation::DriverVersion:
            driverVersion = Usb().driverVersion = in.Raw32();
            break;
        case Operation::Summary: {
            Usb().deviceCount = in.Number();
            const int scripted = in.Byte() % (UsbAPI::MaxInstances + 1);
            for (int i = 0; i < scripted; ++i) {
                Usb().opens.push_back(in.Handle());
            }
            const TPipeHandle rest = in.Handle();
            Usb().openFallback = [rest](std::uint32_t, const char*, std::uint32_t) { return rest; };
            break;
        }
        case Operation::FirmwareVersion:
        case Operation::WriteReadData: {
            const TPipeHandle o = in.Handle();
            const TPipeHandle i = in.Handle();
            Usb().opens = {o, i};
            Usb().writes = {DecodeWrite(in)};
            Usb().reads = {DecodeRead(in)};
            // The pair is closed whenever both opened; a one-sided failure
            // leaves the one that opened.
            const bool both = o != InvalidPipe && i != InvalidPipe;
            out = both ? InvalidPipe : o;
            inPipe = both ? InvalidPipe : i;
            break;
        }
        case Operation::SwitchLed: {
            const TPipeHandle o = in.Handle();
            const WriteResult w = DecodeWrite(in);
            Usb().opens = {o};
            Usb().writes = {w};
            // Code 6 on a failed write closes both pipes, the IN pipe a
            // one-sided failure left included; the OUT pipe is closed anyway.
            if (o != InvalidPipe && w.result == 0 && w.lastError == UsbAPI::Error::InvalidHandle) {
                inPipe = InvalidPipe;
            }
            out = InvalidPipe;
            if (o != InvalidPipe) {
                ledState = (FLed->isChecked() != (start != Start::Slot || toggleFirst))
                               ? Board::LedOn
                               : Board::LedOff;
            }
            break;
        }
        case Operation::Close:
            break;
        }

        const QString before = FMemo->toPlainText();
        const int firstNew = FirstNewBlock();
        const std::size_t callsBefore = Usb().calls.size();

        StartOperation(op, start, toggleFirst);

        Check(Usb().calls.size() > callsBefore || op == Operation::Close,
              "the operation made no library call: it did not start");
        CheckMemo(op, before, firstNew, driverVersion);
        std::multiset<TPipeHandle> held;
        for (const TPipeHandle h : {out, inPipe}) {
            if (h != InvalidPipe) {
                held.insert(h);
            }
        }
        Check(Usb().liveHandles == held, "handles left open besides the fields' own: " +
                                             std::to_string(Usb().liveHandles.size()) + " open, " +
                                             std::to_string(held.size()) + " held");
        FOut = out;
        FIn = inPipe;
        if (op == Operation::SwitchLed) {
            CheckLedWrite(callsBefore, ledState);
        }
    }

    void StartOperation(Operation op, Start start, bool toggleFirst) {
        auto* control = QtForms::Widget(FForm)->findChild<QAbstractButton*>(
            QLatin1String(ControlNames[static_cast<int>(op)]));
        Check(control != nullptr, ControlNames[static_cast<int>(op)]);
        switch (start) {
        case Start::Mouse: {
            // On the check box's indicator, as a user clicks it.
            const QPoint at = op == Operation::SwitchLed ? QPoint(6, control->height() / 2)
                                                         : control->rect().center();
            QTest::mouseClick(control, Qt::LeftButton, Qt::NoModifier, at);
            return;
        }
        case Start::Click:
            control->click();
            return;
        case Start::Slot:
            break;
        }
        switch (op) {
        case Operation::DriverVersion:
            FForm.btnGetUSBDriverVersionClick();
            break;
        case Operation::Summary:
            FForm.btnGetSummaryClick();
            break;
        case Operation::FirmwareVersion:
            FForm.btnReadUSBFirmwareVersionClick();
            break;
        case Operation::WriteReadData:
            FForm.btnWriteReadDataClick();
            break;
        case Operation::SwitchLed:
            // The slot reads the box's state; a program may set it first
            // without a click.
            if (toggleFirst) {
                FLed->setChecked(!FLed->isChecked());
            }
            FForm.chkSwitchLed3Click();
            break;
        case Operation::Close:
            FForm.btnCloseClick();
            break;
        }
    }

    // The index of the first block a new line goes into: a memo that ends in
    // a line break has an empty last block, which the next line fills.
    int FirstNewBlock() const {
        const QTextDocument* doc = FMemo->document();
        return doc->lastBlock().length() == 1 ? doc->blockCount() - 1 : doc->blockCount();
    }

    void CheckMemo(Operation op, const QString& before, int firstNew, std::uint32_t version) {
        const QString after = FMemo->toPlainText();
        if (op == Operation::DriverVersion) {
            const QString line = QStringLiteral("USB Driver Version %1.%2.%3.%4")
                                     .arg(version & 0xFF)
                                     .arg((version >> 8) & 0xFF)
                                     .arg((version >> 16) & 0xFF)
                                     .arg(version >> 24);
            Check(after == line, "driver version memo: " + after.toStdString());
            return;
        }
        Check(after.startsWith(before), "the memo lost earlier lines");
        const QTextDocument* doc = FMemo->document();
        for (QTextBlock b = doc->findBlockByNumber(firstNew); b.isValid(); b = b.next()) {
            // A memo ending in a line break has an empty last block: not a line.
            if (b == doc->lastBlock() && b.length() == 1) {
                break;
            }
            Check(IsLineOf(op, b.text()),
                  "not a line this operation logs: \"" + b.text().toStdString() + "\"");
        }
    }

    // An LED command that went out carries the box's state after the click.
    void CheckLedWrite(std::size_t callsBefore, std::optional<std::uint8_t> state) {
        std::vector<FakeUsb::Call> writes;
        for (std::size_t i = callsBefore; i < Usb().calls.size(); ++i) {
            if (Usb().calls[i].op == FakeUsb::Op::Write) {
                writes.push_back(Usb().calls[i]);
            }
        }
        if (!state) {
            Check(writes.empty(), "an LED write without an open OUT pipe");
            return;
        }
        Check(writes.size() == 1, "LED writes: " + std::to_string(writes.size()));
        const std::vector<std::uint8_t> expected{Board::CmdSwitchLed, Board::LedRequestLength,
                                                 *state};
        Check(writes[0].data == expected, "LED request " + FakeUsb::Describe(writes[0]));
        Check(FLed->isChecked() == (*state == Board::LedOn),
              "the box does not show the state sent");
    }

    // The library outlives the window that holds a reference to it.
    CheckedLibrary FLibrary;
    TfrmUsbTest FForm{FLibrary};
    QPlainTextEdit* FMemo;
    QCheckBox* FLed;
    QString FNewMemo;
    bool FNewLed = false;
    // What the window's FOutPipe and FInPipe hold, as the steps so far imply.
    TPipeHandle FOut = InvalidPipe;
    TPipeHandle FIn = InvalidPipe;
};

QApplication* App = nullptr;
Rig* TheRig = nullptr;

} // namespace

// For a driver that can end the process from main: libFuzzer cannot, and ends
// with exit(), after Qt's own statics are gone, so there both are left alive
// (see tests/sanitizers/lsan.supp for what that costs).
extern "C" void WindowFuzzerTearDown() {
    delete TheRig;
    delete App;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Only the program name: Qt takes options out of the arguments it gets,
    // and the fuzzer's own are none of its business.
    static char name[] = "window_fuzzer";
    static int qtArgc = 1;
    static char* qtArgv[] = {*argc > 0 ? (*argv)[0] : name, nullptr};
    App = new QApplication(qtArgc, qtArgv);
    TheRig = new Rig;
    std::atexit(PrintOperationsRun);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Trace.clear();
    Reader in(data, size);
    TheRig->RunInput(in);
    return 0;
}
