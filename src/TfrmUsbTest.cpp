#include "TfrmUsbTest.h"

#include "BoardProtocol.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QStringList>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <array>

// The icon lives in this library's resources; a static library's resources are
// only registered when asked for, so ask before anything (main included) can
// look the icon up.
static void InitIconResource() {
    Q_INIT_RESOURCE(usbboardtest);
}
[[maybe_unused]] static const bool IconResourceReady = (InitIconResource(), true);

namespace {
// Open's last argument, reserved by the library.
constexpr std::uint32_t OpenReserved = 0;
// Every pipe the operations open belongs to the first board.
constexpr std::uint32_t PipeInstance = 0;
constexpr std::uint32_t ExchangeFailed = 0;
constexpr std::uint32_t ExchangeSucceeded = 1;
// The data dump shows this many values per row.
constexpr std::size_t ValuesPerRow = 10;
} // namespace

const QUrl TfrmUsbTest::WebInfoUrl = QUrl(QStringLiteral("https://www.zemta.com/"));

TfrmUsbTest::TfrmUsbTest(UsbAPI::Library& usb, QWidget* parent) : TForm(parent), FUsb(usb) {
    setupUi(this);
    FixSize();
    lblWebInfo->installEventFilter(this);

    connect(btnGetUSBDriverVersion, &QPushButton::clicked, this,
            &TfrmUsbTest::btnGetUSBDriverVersionClick);
    connect(btnGetSummary, &QPushButton::clicked, this, &TfrmUsbTest::btnGetSummaryClick);
    connect(btnReadUSBFirmwareVersion, &QPushButton::clicked, this,
            &TfrmUsbTest::btnReadUSBFirmwareVersionClick);
    connect(btnWriteReadData, &QPushButton::clicked, this, &TfrmUsbTest::btnWriteReadDataClick);
    connect(chkSwitchLed3, &QCheckBox::clicked, this, &TfrmUsbTest::chkSwitchLed3Click);
    connect(btnClose, &QPushButton::clicked, this, &TfrmUsbTest::btnCloseClick);

    // The memo is the first control in the tab order and takes the focus when
    // the window first becomes active.
    Memo1->setFocus();
    FormCreate();
}

void TfrmUsbTest::FormCreate() {
    FInPipe = UsbAPI::InvalidPipe;
    FOutPipe = UsbAPI::InvalidPipe;
}

void TfrmUsbTest::btnGetUSBDriverVersionClick() {
    const std::uint32_t version = FUsb.DriverVersion();
    // Least significant byte first: that is the order the library packs it in.
    const QString line = QStringLiteral("USB Driver Version %1.%2.%3.%4")
                             .arg(version & 0xFF)
                             .arg((version >> 8) & 0xFF)
                             .arg((version >> 16) & 0xFF)
                             .arg((version >> 24) & 0xFF);
    Memo1->setPlainText(line);
}

void TfrmUsbTest::btnGetSummaryClick() {
    ListAttachedDevices();
}

void TfrmUsbTest::ListAttachedDevices() {
    const std::uint32_t count = FUsb.DeviceCount(UsbAPI::DeviceId);
    if (count == 0) {
        Log(QStringLiteral("No device found"));
        return;
    }
    // The lines go into the memo in one edit once the probes are done: the
    // window cannot repaint before that anyway, and a line at a time costs a
    // layout and a scroll each, more than a board's probe does.
    QStringList lines{QStringLiteral("%1 device(s) with %2 currently attached")
                          .arg(count)
                          .arg(QLatin1String(UsbAPI::DeviceId))};

    std::uint32_t found = 0;
    for (std::uint32_t i = 0; i < UsbAPI::MaxInstances; ++i) {
        // A probe: the device alone, no pipe, closed again at once.
        const UsbAPI::TPipeHandle h =
            FUsb.Open(i, UsbAPI::DeviceId, nullptr, UsbAPI::DirIn, OpenReserved);
        if (h != UsbAPI::InvalidPipe) {
            lines << QStringLiteral("Instance Index %1").arg(i);
            FUsb.Close(h);
            ++found;
        }
        if (found == count) {
            break;
        }
    }
    Log(lines.join(QLatin1Char('\n')));
}

void TfrmUsbTest::btnReadUSBFirmwareVersionClick() {
    ShowFirmwareVersion();
}

void TfrmUsbTest::ShowFirmwareVersion() {
    OpenPipePair();
    if (FOutPipe == UsbAPI::InvalidPipe || FInPipe == UsbAPI::InvalidPipe) {
        Log(QStringLiteral("Failed to open data pipes."));
        return;
    }

    std::array<std::uint8_t, Board::VersionBufferSize> request{};
    std::array<std::uint8_t, Board::VersionBufferSize> reply{};
    request[Board::OffCommand] = Board::CmdReadVersion;
    request[Board::OffCount] = Board::VersionBytes;
    std::uint32_t replyLength = Board::VersionReplyLength;
    static_assert(Board::VersionReplyLength <= reply.size());

    const std::uint32_t result =
        ExchangePacket(request.data(), Board::VersionRequestLength, reply.data(), replyLength,
                       Board::TimeoutMs, Board::TimeoutMs);
    if (result != ExchangeSucceeded) {
        Log(QStringLiteral("USB Operation Failed"));
    } else if (reply[Board::OffCommand] != Board::CmdReadVersion) {
        Log(QStringLiteral("upper cerita is error!"));
    } else {
        Log(QStringLiteral("USB Demo Firmware Version %1.%2")
                .arg(reply[Board::OffVersionMajor])
                .arg(reply[Board::OffVersionMinor]));
    }
    ClosePipePair();
}

void TfrmUsbTest::btnWriteReadDataClick() {
    OpenPipePair();
    if (FOutPipe == UsbAPI::InvalidPipe || FInPipe == UsbAPI::InvalidPipe) {
        if (FOutPipe == UsbAPI::InvalidPipe) {
            Log(QStringLiteral("Failed to open out data pipe"));
        }
        if (FInPipe == UsbAPI::InvalidPipe) {
            Log(QStringLiteral("Failed to open in data pipe"));
        }
        return;
    }

    std::array<std::uint8_t, Board::DataBufferSize> request{};
    std::array<std::uint8_t, Board::DataBufferSize> reply{};
    request[Board::OffCommand] = Board::CmdWriteReadData;
    request[Board::OffCount] = Board::TestDataBytes;
    for (std::size_t i = 0; i < Board::TestDataBytes; ++i) {
        request[Board::OffData + i] = static_cast<std::uint8_t>(i);
    }
    std::uint32_t replyLength = Board::TestPacketLength;
    static_assert(Board::TestPacketLength <= reply.size());

    const std::uint32_t result =
        ExchangePacket(request.data(), Board::TestPacketLength, reply.data(), replyLength,
                       Board::TimeoutMs, Board::TimeoutMs);
    if (result != ExchangeSucceeded) {
        Log(QStringLiteral("USB Operation Failed"));
    } else if (reply[Board::OffCommand] != Board::CmdWriteReadData) {
        Log(QStringLiteral("upper cerita is error!"));
    } else {
        // The count byte is the board's word and is shown as it came, but the
        // rows show only values that really arrived: a count above the 48
        // data bytes lists those 48, and a count of 0 lists none, leaving the
        // "Read" line and the empty line that always follows it.
        const unsigned count = reply[Board::OffCount];
        Log(QStringLiteral("Read %1 bytes from Pic ").arg(count));
        const std::size_t arrived = replyLength - Board::HeaderSize;
        const std::size_t shown = std::min<std::size_t>(count, arrived);
        QString line;
        for (std::size_t i = 0; i < shown; ++i) {
            if (i % ValuesPerRow == 0) {
                Log(line);
                line.clear();
            }
            const unsigned b = reply[Board::OffData + i];
            line += (b < 10 ? QStringLiteral("  0%1") : QStringLiteral("  %1")).arg(b);
        }
        Log(line);
    }
    ClosePipePair();
}

void TfrmUsbTest::chkSwitchLed3Click() {
    SetLedState(chkSwitchLed3->isChecked());
}

void TfrmUsbTest::SetLedState(bool on) {
    OpenPipe(FOutPipe, UsbAPI::OutPipeName, UsbAPI::DirOut);
    if (FOutPipe == UsbAPI::InvalidPipe) {
        return; // no board: silent, and the box keeps its new state
    }

    const std::array<std::uint8_t, Board::LedRequestLength> request{
        Board::CmdSwitchLed, Board::LedRequestLength, on ? Board::LedOn : Board::LedOff};
    std::uint32_t written = 0;
    if (FUsb.Write(FOutPipe, request.data(), Board::LedRequestLength, &written, Board::TimeoutMs) ==
        0) {
        HandleTransferError();
    } else if (written != request[Board::OffCount]) {
        Log(QStringLiteral("Failure on sending command LED ON/OFF"));
    }
    FUsb.Close(FOutPipe);
    FOutPipe = UsbAPI::InvalidPipe;
}

void TfrmUsbTest::OpenPipe(UsbAPI::TPipeHandle& field, const char* pipeName,
                           std::uint32_t direction) {
    // Only a one-sided open failure leaves a handle behind; overwriting it
    // would leak the pipe and the interface it claimed, once per click.
    if (field != UsbAPI::InvalidPipe) {
        FUsb.Close(field);
    }
    field = FUsb.Open(PipeInstance, UsbAPI::DeviceId, pipeName, direction, OpenReserved);
}

void TfrmUsbTest::OpenPipePair() {
    OpenPipe(FOutPipe, UsbAPI::OutPipeName, UsbAPI::DirOut);
    OpenPipe(FInPipe, UsbAPI::InPipeName, UsbAPI::DirIn);
}

void TfrmUsbTest::ClosePipePair() {
    FUsb.Close(FOutPipe);
    FUsb.Close(FInPipe);
    FOutPipe = UsbAPI::InvalidPipe;
    FInPipe = UsbAPI::InvalidPipe;
}

std::uint32_t TfrmUsbTest::ExchangePacket(const std::uint8_t* sendBuffer, std::uint32_t sendLength,
                                          std::uint8_t* receiveBuffer, std::uint32_t& receiveLength,
                                          std::uint16_t sendTimeout, std::uint16_t receiveTimeout) {
    const std::uint32_t expected = receiveLength;
    if (FOutPipe == UsbAPI::InvalidPipe || FInPipe == UsbAPI::InvalidPipe) {
        return ExchangeFailed;
    }

    // How much of the request went out is not checked: the reply tells.
    std::uint32_t sent = 0;
    if (FUsb.Write(FOutPipe, sendBuffer, sendLength, &sent, sendTimeout) == 0) {
        HandleTransferError();
        return ExchangeFailed;
    }
    if (FUsb.Read(FInPipe, receiveBuffer, expected, &receiveLength, receiveTimeout) == 0) {
        HandleTransferError();
        return ExchangeFailed;
    }
    return receiveLength == expected ? ExchangeSucceeded : ExchangeFailed;
}

void TfrmUsbTest::HandleTransferError() {
    const std::uint32_t code = FUsb.LastError();
    if (code == UsbAPI::Error::InvalidHandle) {
        // The pipes are gone (closed under us, or the board was pulled):
        // give them back quietly; the caller reports the failure.
        FUsb.Close(FOutPipe);
        FUsb.Close(FInPipe);
        FOutPipe = UsbAPI::InvalidPipe;
        FInPipe = UsbAPI::InvalidPipe;
        return;
    }
    Log(QStringLiteral("Error Code %1").arg(code));
}

void TfrmUsbTest::btnCloseClick() {
    close();
}

void TfrmUsbTest::lblWebInfoClick() {
    // Like a shell "open": whether a browser came up is not our business.
    QDesktopServices::openUrl(WebInfoUrl);
}

bool TfrmUsbTest::eventFilter(QObject* watched, QEvent* event) {
    // A label has no click signal: a left button released over it is a click
    // (the press went to the label too, or the release would not come here).
    if (watched == lblWebInfo && event->type() == QEvent::MouseButtonRelease) {
        const auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::LeftButton &&
            lblWebInfo->rect().contains(me->position().toPoint())) {
            lblWebInfoClick();
        }
    }
    return TForm::eventFilter(watched, event);
}

void TfrmUsbTest::Log(const QString& line) {
    // Only the last block is looked at, so a log of thousands of lines costs
    // no more per line than the first. An empty last block means the text is
    // empty or ends with a line break.
    QTextDocument* doc = Memo1->document();
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    // Logged lines cannot be undone, as with the platform memo's own add;
    // an undo history of every line would also grow with the log.
    doc->setUndoRedoEnabled(false);
    if (cursor.block().length() == 1) {
        cursor.insertText(line + QLatin1Char('\n'));
    } else {
        cursor.insertText(QLatin1Char('\n') + line);
    }
    doc->setUndoRedoEnabled(true);
    // As the memo's own add does: the caret follows the new text into view.
    Memo1->setTextCursor(cursor);
    Memo1->ensureCursorVisible();
}
