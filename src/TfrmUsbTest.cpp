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

const QUrl TfrmUsbTest::WebInfoUrl = QUrl(QStringLiteral("https://www.zemta.com/"));

TfrmUsbTest::TfrmUsbTest(UsbAPI::Library& usb, QWidget* parent) : TForm(parent), FUsb(usb) {
    setupUi(this);
    FixSize();
    lblWebInfo->installEventFilter(this);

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
