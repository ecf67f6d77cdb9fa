// The window as a user meets it: its controls and their places, focus and
// keyboard, the close button, the web label and the icon.
#include "WindowRig.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFontInfo>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QUrl>

#include <set>

namespace {

// Catches what the window asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

QUrl WebInfoUrl() {
    return QUrl(QString::fromLatin1(TfrmUsbTest::WebInfoUrl));
}

} // namespace

class TestWindow : public QObject {
    Q_OBJECT

private slots:
    void controls_data();
    void controls();
    void windowTraits();
    void controlSettings();
    void icon();
    void startState();
    void tabCycle_data();
    void tabCycle();
    void enterAndEscape_data();
    void enterAndEscape();
    void closeEndsTheProgram_data();
    void closeEndsTheProgram();
    void webLabelOpensTheMakersPage();
};

void TestWindow::controls_data() {
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");

    const QString form = QStringLiteral("frmUsbTest");
    const QString panel = QStringLiteral("Panel1");
    QTest::newRow("Memo1") << "QPlainTextEdit" << form << QRect(8, 8, 449, 217) << "";
    QTest::newRow("Label1") << "QLabel" << form << QRect(8, 232, 92, 13) << "Available functions:";
    QTest::newRow("chkSwitchLed3")
        << "QCheckBox" << form << QRect(232, 232, 185, 17) << "Switch LED 3 (CLKZ on/off";
    QTest::newRow("btnGetUSBDriverVersion")
        << "QPushButton" << form << QRect(8, 256, 217, 25) << "Get USB Driver Version";
    QTest::newRow("btnReadUSBFirmwareVersion")
        << "QPushButton" << form << QRect(8, 288, 217, 25) << "Read USB Firmware Version from PIC";
    QTest::newRow("btnGetSummary")
        << "QPushButton" << form << QRect(8, 320, 217, 25) << "Get Summary";
    QTest::newRow("btnWriteReadData")
        << "QPushButton" << form << QRect(8, 368, 217, 25) << "Write and Read Data";
    QTest::newRow("btnClose") << "QPushButton" << form << QRect(232, 368, 217, 25)
                              << "Close Program";
    QTest::newRow("Panel1") << "QFrame" << form << QRect(232, 256, 217, 105) << "";
    QTest::newRow("lblWebInfo") << "QLabel" << form << QRect(152, 400, 160, 13) << "www.zemta.com";
    QTest::newRow("Label3") << "QLabel" << panel << QRect(8, 8, 201, 13)
                            << "Test program for PIC USB Demo board API";
    QTest::newRow("Label4") << "QLabel" << panel << QRect(8, 24, 201, 13)
                            << "written by the ZEMTA engineering team";
    QTest::newRow("Label5") << "QLabel" << panel << QRect(8, 40, 201, 13)
                            << "Visit the Microchip web page";
    QTest::newRow("Label8") << "QLabel" << panel << QRect(8, 56, 201, 13) << "Version 1.0";
    QTest::newRow("Label6") << "QLabel" << panel << QRect(8, 72, 201, 13)
                            << "this example needs the firmware:";
    QTest::newRow("Label7") << "QLabel" << panel << QRect(8, 88, 201, 13) << "Tarnwick.hex";
}

void TestWindow::controls() {
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);

    WindowRig rig;
    QVERIFY(rig.Show());
    QWidget* w = rig.Widget(QTest::currentDataTag());
    QVERIFY(w != nullptr);
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), className);
    QCOMPARE(w->parentWidget()->objectName(), parentName);
    QCOMPARE(w->geometry(), geometry);
    QVERIFY(w->isVisible());
    // Whichever font the system found, the caption is readable in full.
    const int captionWidth = w->fontMetrics().horizontalAdvance(caption);
    if (auto* label = qobject_cast<QLabel*>(w)) {
        QCOMPARE(label->text(), caption);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->focusPolicy(), Qt::NoFocus);
        QVERIFY2(captionWidth <= label->contentsRect().width(),
                 qPrintable(QString::number(captionWidth)));
        QVERIFY(label->fontMetrics().height() <= label->height());
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        QCOMPARE(button->text(), caption);
        QVERIFY(button->sizeHint().width() <= button->width());
    }
}

void TestWindow::windowTraits() {
    WindowRig rig;
    QVERIFY(rig.Show());
    QWidget& f = *rig.Window();

    QCOMPARE(f.objectName(), QStringLiteral("frmUsbTest"));
    QCOMPARE(f.windowTitle(), QStringLiteral("DEMO example for ZEMTA USB controller board"));

    // Fixed client area, not resizable.
    QCOMPARE(f.size(), QSize(465, 417));
    QCOMPARE(f.minimumSize(), QSize(465, 417));
    QCOMPARE(f.maximumSize(), QSize(465, 417));
    f.resize(600, 500);
    QCOMPARE(f.size(), QSize(465, 417));

    // Dialog style: close box, no minimize or maximize.
    const Qt::WindowFlags flags = f.windowFlags();
    QCOMPARE(f.windowType(), Qt::Dialog);
    QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));

    // Top-left corner of the screen's available area.
    const QPoint corner = f.screen()->availableGeometry().topLeft();
    QCOMPARE(f.frameGeometry().topLeft(), corner);
    // Placed on purpose, not wherever a new window happens to land.
    QVERIFY(f.testAttribute(Qt::WA_Moved));

    QCOMPARE(f.palette().color(QPalette::Window), QColor(0xF0, 0xF0, 0xF0));

    // "MS Sans Serif" is asked for first; where it is missing a close sans
    // stands in, never whatever the system picks by itself.
    QCOMPARE(f.font().families().value(0), QStringLiteral("MS Sans Serif"));
    QCOMPARE(f.font().pointSize(), 8);
    const QString family = QFontInfo(f.font()).family();
    QVERIFY2(family == QLatin1String("MS Sans Serif") || family == QLatin1String("Liberation Sans"),
             qPrintable(family));
    // Every control without a font of its own inherits the form's.
    QCOMPARE(QFontInfo(rig.Widget("btnGetSummary")->font()).family(), family);
    QCOMPARE(QFontInfo(rig.Memo()->font()).family(), family);
}

void TestWindow::controlSettings() {
    WindowRig rig;
    QVERIFY(rig.Show());

    QPlainTextEdit* memo = rig.Memo();
    QVERIFY(!memo->isReadOnly());
    QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QVERIFY(memo->verticalScrollBar()->isVisible());
    QVERIFY(memo->horizontalScrollBar()->isVisible());
    QVERIFY(memo->tabChangesFocus());

    // A long line wraps at the memo's width instead of scrolling sideways.
    QTest::keyClicks(memo, QString(300, QLatin1Char('w')));
    QVERIFY(memo->document()->firstBlock().layout()->lineCount() > 1);
    QCOMPARE(memo->horizontalScrollBar()->maximum(), 0);

    // No default button anywhere, not even the focused one.
    for (auto* b : rig.Window()->findChildren<QPushButton*>()) {
        QVERIFY2(!b->autoDefault() && !b->isDefault(), qPrintable(b->objectName()));
    }

    auto* panel = rig.Widget<QFrame>("Panel1");
    QCOMPARE(panel->frameShape(), QFrame::Panel);
    QCOMPARE(panel->frameShadow(), QFrame::Sunken);
    QCOMPARE(panel->focusPolicy(), Qt::NoFocus);

    auto* web = rig.Widget<QLabel>("lblWebInfo");
    QVERIFY(web->font().bold());
    QVERIFY(!web->font().underline());
    QCOMPARE(web->palette().color(QPalette::Active, QPalette::WindowText), QColor(Qt::blue));
    QCOMPARE(web->palette().color(QPalette::Inactive, QPalette::WindowText), QColor(Qt::blue));
    QVERIFY(!web->testAttribute(Qt::WA_SetCursor));
    QCOMPARE(web->cursor().shape(), Qt::ArrowCursor);

    QVERIFY(rig.Widget<QLabel>("Label7")->font().bold());
    QVERIFY(!rig.Widget<QLabel>("Label6")->font().bold());
}

void TestWindow::icon() {
    WindowRig rig;
    const QIcon icon = rig.Window()->windowIcon();
    QVERIFY(!icon.isNull());
    QVERIFY(icon.availableSizes().contains(QSize(32, 32)));

    const QImage image(QStringLiteral(":/icons/usbboardtest.xpm"));
    QCOMPARE(image.size(), QSize(32, 32));
    QVERIFY(image.hasAlphaChannel());
    std::set<QRgb> colours;
    int transparent = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            colours.insert(p);
            transparent += qAlpha(p) == 0;
        }
    }
    QVERIFY(colours.size() <= 16);
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    // Drawn, not empty: a fair share of the square carries the letters.
    QVERIFY(transparent < 32 * 32 * 3 / 4);
    QVERIFY(transparent > 32 * 32 / 4);
}

void TestWindow::startState() {
    WindowRig rig;
    QVERIFY(rig.Show());
    QCOMPARE(rig.MemoText(), QString());
    QCOMPARE(QApplication::focusWidget(), rig.Memo());
    QVERIFY(!rig.Widget<QCheckBox>("chkSwitchLed3")->isChecked());
    QCOMPARE(rig.form.OutPipe(), UsbAPI::InvalidPipe);
    QCOMPARE(rig.form.InPipe(), UsbAPI::InvalidPipe);
    COMPARE_CALLS(rig.usb.calls, {});
}

void TestWindow::tabCycle_data() {
    QTest::addColumn<Qt::Key>("key");
    QTest::addColumn<QStringList>("order");
    const QStringList forward = {"btnGetUSBDriverVersion",
                                 "btnClose",
                                 "btnWriteReadData",
                                 "btnGetSummary",
                                 "btnReadUSBFirmwareVersion",
                                 "chkSwitchLed3",
                                 "Memo1"};
    QStringList backward;
    for (auto it = forward.crbegin() + 1; it != forward.crend(); ++it) {
        backward << *it;
    }
    backward << "Memo1";
    QTest::newRow("Tab") << Qt::Key_Tab << forward;
    QTest::newRow("Shift+Tab") << Qt::Key_Backtab << backward;
}

void TestWindow::tabCycle() {
    QFETCH(Qt::Key, key);
    QFETCH(QStringList, order);

    WindowRig rig;
    QVERIFY(rig.Show());
    for (const QString& name : order) {
        WindowRig::Key(key);
        QVERIFY(QApplication::focusWidget() != nullptr);
        QCOMPARE(QApplication::focusWidget()->objectName(), name);
    }
    // Tab moved the focus; it typed nothing.
    QCOMPARE(rig.MemoText(), QString());
}

void TestWindow::enterAndEscape_data() {
    QTest::addColumn<QString>("focus");
    QTest::addColumn<Qt::Key>("key");
    QTest::addColumn<QString>("memoText");
    QTest::addColumn<int>("libraryCalls");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("visible");

    const QString nl = QStringLiteral("\n");
    const QString none = QStringLiteral("No device found\n");
    // Enter, from either key, presses the focused button as Space does; no
    // button is the default or the cancel one, so Escape does nothing.
    for (auto [key, tag] : {std::pair{Qt::Key_Return, "Return"}, {Qt::Key_Enter, "Enter"}}) {
        QTest::addRow("btnGetSummary %s", tag)
            << "btnGetSummary" << key << none << 1 << false << true;
        QTest::addRow("btnClose %s", tag) << "btnClose" << key << "" << 0 << false << false;
    }
    QTest::newRow("btnGetSummary Escape")
        << "btnGetSummary" << Qt::Key_Escape << "" << 0 << false << true;
    QTest::newRow("btnClose Escape") << "btnClose" << Qt::Key_Escape << "" << 0 << false << true;
    QTest::newRow("Memo1 Return") << "Memo1" << Qt::Key_Return << nl << 0 << false << true;
    QTest::newRow("Memo1 Enter") << "Memo1" << Qt::Key_Enter << nl << 0 << false << true;
    QTest::newRow("Memo1 Escape") << "Memo1" << Qt::Key_Escape << "" << 0 << false << true;
    QTest::newRow("chkSwitchLed3 Return")
        << "chkSwitchLed3" << Qt::Key_Return << "" << 0 << false << true;
    QTest::newRow("chkSwitchLed3 Enter")
        << "chkSwitchLed3" << Qt::Key_Enter << "" << 0 << false << true;
    QTest::newRow("chkSwitchLed3 Escape")
        << "chkSwitchLed3" << Qt::Key_Escape << "" << 0 << false << true;
    QTest::newRow("btnGetSummary Space")
        << "btnGetSummary" << Qt::Key_Space << none << 1 << false << true;
    QTest::newRow("chkSwitchLed3 Space")
        << "chkSwitchLed3" << Qt::Key_Space << "" << 1 << true << true;
}

void TestWindow::enterAndEscape() {
    QFETCH(QString, focus);
    QFETCH(Qt::Key, key);
    QFETCH(QString, memoText);
    QFETCH(int, libraryCalls);
    QFETCH(bool, checked);
    QFETCH(bool, visible);

    WindowRig rig;
    QVERIFY(rig.Show());
    QWidget* target = rig.Widget(qPrintable(focus));
    target->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), target);

    WindowRig::Key(key);
    QCoreApplication::processEvents();

    QCOMPARE(rig.Window()->isVisible(), visible);
    if (visible) {
        QCOMPARE(QApplication::focusWidget(), target);
    }
    QCOMPARE(rig.MemoText(), memoText);
    QCOMPARE(int(rig.usb.calls.size()), libraryCalls);
    QCOMPARE(rig.Widget<QCheckBox>("chkSwitchLed3")->isChecked(), checked);
}

void TestWindow::closeEndsTheProgram_data() {
    QTest::addColumn<bool>("byButton");
    QTest::newRow("Close Program") << true;
    QTest::newRow("close box") << false;
}

void TestWindow::closeEndsTheProgram() {
    QFETCH(bool, byButton);

    WindowRig rig;
    QVERIFY(rig.Show());
    // Leave a handle in a field, as a one-sided open failure does: not even
    // that one is closed on the way out.
    rig.usb.opens = {7, UsbAPI::InvalidPipe};
    rig.Click("btnReadUSBFirmwareVersion");
    QCOMPARE(rig.form.OutPipe(), 7);
    rig.usb.calls.clear();

    // The main window closing is what ends the program: it must be allowed to
    // close and take the application with it.
    QVERIFY(rig.Window()->testAttribute(Qt::WA_QuitOnClose));
    if (byButton) {
        rig.Click("btnClose");
    } else {
        QVERIFY(rig.Window()->close());
    }
    QVERIFY(!rig.Window()->isVisible());
    COMPARE_CALLS(rig.usb.calls, {});
}

void TestWindow::webLabelOpensTheMakersPage() {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");

    WindowRig rig;
    QVERIFY(rig.Show());
    QTest::keyClicks(rig.Memo(), QStringLiteral("typed"));
    auto* web = rig.Widget<QLabel>("lblWebInfo");
    QTest::mouseClick(web, Qt::LeftButton, Qt::NoModifier, web->rect().center());

    QCOMPARE(catcher.opened, QList<QUrl>{WebInfoUrl()});
    QCOMPARE(WebInfoUrl().host(), QStringLiteral("www.zemta.com"));
    // The page is another address than the one shown.
    QVERIFY(WebInfoUrl().toString() != web->text());
    QCOMPARE(rig.MemoText(), QStringLiteral("typed"));
    COMPARE_CALLS(rig.usb.calls, {});

    // Only the left button clicks; nothing else on the window opens a page.
    QTest::mouseClick(web, Qt::RightButton, Qt::NoModifier, web->rect().center());
    QTest::mouseClick(rig.Widget("Label5"), Qt::LeftButton);
    QCOMPARE(catcher.opened.size(), 1);

    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
