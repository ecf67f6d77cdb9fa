#include "TfrmUsbTest.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QTextBlock>
#include <QTextCursor>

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
} // namespace

const QUrl TfrmUsbTest::WebInfoUrl = QUrl(QStringLiteral("https://www.zemta.com/"));

TfrmUsbTest::TfrmUsbTest(UsbAPI::Library& usb, QWidget* parent) : TForm(parent), FUsb(usb) {
    setupUi(this);
    FixSize();
    lblWebInfo->installEventFilter(this);

    connect(btnGetUSBDriverVersion, &QPushButton::clicked, this,
            &TfrmUsbTest::btnGetUSBDriverVersionClick);
    connect(btnGetSummary, &QPushButton::clicked, this, &TfrmUsbTest::btnGetSummaryClick);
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
    Log(QStringLiteral("%1 device(s) with %2 currently attached")
            .arg(count)
            .arg(QLatin1String(UsbAPI::DeviceId)));

    std::uint32_t found = 0;
    for (std::uint32_t i = 0; i < UsbAPI::MaxInstances; ++i) {
        // A probe: the device alone, no pipe, closed again at once.
        const UsbAPI::TPipeHandle h =
            FUsb.Open(i, UsbAPI::DeviceId, nullptr, UsbAPI::DirIn, OpenReserved);
        if (h != UsbAPI::InvalidPipe) {
            Log(QStringLiteral("Instance Index %1").arg(i));
            FUsb.Close(h);
            ++found;
        }
        if (found == count) {
            break;
        }
    }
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
    QTextCursor cursor(Memo1->document());
    cursor.movePosition(QTextCursor::End);
    if (cursor.block().length() == 1) {
        cursor.insertText(line + QLatin1Char('\n'));
    } else {
        cursor.insertText(QLatin1Char('\n') + line);
    }
    // As the memo's own add does: the caret follows the new text into view.
    Memo1->setTextCursor(cursor);
    Memo1->ensureCursorVisible();
}
