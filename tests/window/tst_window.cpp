// The window as a user meets it through its Qt widgets: its controls and
// their places, keys, mouse and focus marks, what assistive tools see, the
// close button, the web label and the icon.
#include "WindowRig.h"

#include <QAccessible>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QUrl>

#include <algorithm>
#include <cmath>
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

// Types into the memo as a user would, "\n" as the Return key.
void Type(QPlainTextEdit* memo, const QString& text) {
    const QStringList parts = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            QTest::keyClick(memo, Qt::Key_Return);
        }
        QTest::keyClicks(memo, parts[i]);
    }
}

// A left click at `at` inside `w`, as the window system delivers it: to the
// window, which passes it to whichever widget is there.
void ClickAt(const WindowRig& rig, const QWidget* w, QPoint at) {
    QTest::mouseClick(rig.Window()->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      w->mapTo(rig.Window(), at));
    QCoreApplication::processEvents();
}

// Relative luminance and contrast ratio, as the accessibility guidelines
// define them.
double Luminance(QRgb c) {
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

double Contrast(QRgb a, QRgb b) {
    const double la = Luminance(a);
    const double lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The non-text contrast a focus mark needs to be seen.
constexpr double MarkContrast = 3.0;

// Pixels of `focused` that stand out from the same pixel of `unfocused`.
QList<QPoint> MarkPixels(const QImage& focused, const QImage& unfocused) {
    QList<QPoint> mark;
    for (int y = 0; y < focused.height(); ++y) {
        for (int x = 0; x < focused.width(); ++x) {
            if (Contrast(focused.pixel(x, y), unfocused.pixel(x, y)) >= MarkContrast) {
                mark << QPoint(x, y);
            }
        }
    }
    return mark;
}

QImage Grab(QWidget* w) {
    QCoreApplication::processEvents();
    return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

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
    void logAfterTyping_data();
    void logAfterTyping();
    void tabCycle_data();
    void tabCycle();
    void enterAndEscape_data();
    void enterAndEscape();
    void enterHeldDownPressesOnce();
    void checkBoxTakesClicksInAllItsArea_data();
    void checkBoxTakesClicksInAllItsArea();
    void focusMarkOnButtons_data();
    void focusMarkOnButtons();
    void buttonFaces_data();
    void buttonFaces();
    void memoShowsFocus();
    void accessibleNamesAndRoles_data();
    void accessibleNamesAndRoles();
    void closeEndsTheProgram_data();
    void closeEndsTheProgram();
    void webLabelOpensTheMakersPage();
    void webLabelGestures_data();
    void webLabelGestures();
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

    // "MS Sans Serif" is asked for where it is installed; where it is missing
    // a close sans stands in, never whatever the system picks by itself.
    const bool installed =
        QFontDatabase::families().contains(QStringLiteral("MS Sans Serif"), Qt::CaseInsensitive);
    QCOMPARE(f.font().families().value(0),
             installed ? QStringLiteral("MS Sans Serif") : QStringLiteral("Liberation Sans"));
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

    const QImage image = icon.pixmap(QSize(32, 32)).toImage();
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
    // The first control in the tab order has the keyboard.
    QCOMPARE(QApplication::focusWidget(), rig.Memo());
    QVERIFY(rig.form.Memo1.Focused());
    QCOMPARE(rig.MemoText(), QString());
}

void TestWindow::logAfterTyping_data() {
    QTest::addColumn<bool>("versionFirst");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("summaries");
    // Where the user leaves the caret before the clicks: 0 at the end, as typing
    // leaves it, 1 at the start, 2 with the whole text selected.
    QTest::addColumn<int>("caret");

    QTest::newRow("empty memo") << false << "" << 1 << 0;
    QTest::newRow("after a logged line") << false << "" << 3 << 0;
    QTest::newRow("after typing") << false << "typed" << 1 << 0;
    QTest::newRow("after typing, twice") << false << "typed" << 2 << 0;
    QTest::newRow("after typing a line break") << false << "typed\n" << 1 << 0;
    QTest::newRow("after the driver version") << true << "" << 1 << 0;
    QTest::newRow("caret moved to the start") << false << "typed" << 2 << 1;
    QTest::newRow("all selected") << false << "typed" << 1 << 2;
}

// What the user typed with the keys stays, logged lines follow it as the
// line rule says (the rule's cases are in tests/form), none of them can be
// undone, and the caret follows the log.
void TestWindow::logAfterTyping() {
    QFETCH(bool, versionFirst);
    QFETCH(QString, typed);
    QFETCH(int, summaries);
    QFETCH(int, caret);

    WindowRig rig;
    QVERIFY(rig.Show());
    if (versionFirst) {
        rig.Click("btnGetUSBDriverVersion");
    }
    const QString before = rig.MemoText();
    Type(rig.Memo(), typed);
    QCOMPARE(rig.MemoText(), before + typed);
    if (caret == 1) {
        QTest::keyClick(rig.Memo(), Qt::Key_Home, Qt::ControlModifier);
    } else if (caret == 2) {
        QTest::keyClick(rig.Memo(), Qt::Key_A, Qt::ControlModifier);
    }
    for (int i = 0; i < summaries; ++i) {
        rig.Click("btnGetSummary");
    }
    const QString logged = rig.MemoText();
    QVERIFY(logged.startsWith(before + typed));
    QCOMPARE(logged.count(QStringLiteral("No device found")), summaries);
    // Logged lines are not undoable: Ctrl+Z takes back nothing.
    QTest::keyClick(rig.Memo(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(rig.MemoText(), logged);
    // The caret follows the log, so the user types after the newest line.
    QCOMPARE(rig.Memo()->textCursor().position(), rig.Memo()->document()->characterCount() - 1);
    QVERIFY(!rig.Memo()->textCursor().hasSelection());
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

void TestWindow::enterHeldDownPressesOnce() {
    WindowRig rig;
    QVERIFY(rig.Show());
    QWidget* button = rig.Widget("btnGetSummary");
    button->setFocus(Qt::TabFocusReason);
    // The key's first press, then the repeats of a key held down.
    for (const bool repeat : {false, true, true, true}) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), repeat);
        QApplication::sendEvent(button, &press);
    }
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(button, &release);
    QCoreApplication::processEvents();
    QCOMPARE(rig.MemoText(), QStringLiteral("No device found\n"));
}

void TestWindow::checkBoxTakesClicksInAllItsArea_data() {
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<bool>("reacts");

    // Points inside the box's 185 x 17 pixels, and just outside them.
    QTest::newRow("on the box") << QPoint(6, 8) << true;
    QTest::newRow("on the caption") << QPoint(60, 8) << true;
    QTest::newRow("right of the caption") << QPoint(170, 8) << true;
    QTest::newRow("top-left corner") << QPoint(0, 0) << true;
    QTest::newRow("bottom-right corner") << QPoint(184, 16) << true;
    QTest::newRow("just right of it") << QPoint(185, 8) << false;
    QTest::newRow("just below it") << QPoint(90, 17) << false;
}

void TestWindow::checkBoxTakesClicksInAllItsArea() {
    QFETCH(QPoint, at);
    QFETCH(bool, reacts);

    WindowRig rig;
    QVERIFY(rig.Show());
    auto* box = rig.Widget<QCheckBox>("chkSwitchLed3");
    QCOMPARE(box->size(), QSize(185, 17));
    ClickAt(rig, box, at);
    QCOMPARE(box->isChecked(), reacts);
    // A click that reaches the box runs the LED switch: with no board, one open.
    QCOMPARE(int(rig.usb.calls.size()), reacts ? 1 : 0);
}

void TestWindow::focusMarkOnButtons_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("byMouse");

    for (const char* b : {"btnGetUSBDriverVersion", "btnReadUSBFirmwareVersion", "btnGetSummary",
                          "btnWriteReadData", "btnClose"}) {
        QTest::addRow("%s by Tab", b) << b << false;
    }
    QTest::newRow("btnGetSummary by mouse") << "btnGetSummary" << true;
}

// A focused button shows a dotted rectangle inside its frame, around the
// caption, standing out from the face behind it.
void TestWindow::focusMarkOnButtons() {
    QFETCH(QString, button);
    QFETCH(bool, byMouse);

    WindowRig rig;
    QVERIFY(rig.Show());
    auto* b = rig.Widget<QPushButton>(qPrintable(button));
    const QImage unfocused = Grab(b);
    if (byMouse) {
        ClickAt(rig, b, b->rect().center());
    } else {
        b->setFocus(Qt::TabFocusReason);
    }
    QCOMPARE(QApplication::focusWidget(), b);
    const QList<QPoint> mark = MarkPixels(Grab(b), unfocused);
    QVERIFY(!mark.isEmpty());

    QRect bounds;
    for (const QPoint& p : mark) {
        bounds |= QRect(p, QSize(1, 1));
    }
    QVERIFY(b->rect().adjusted(2, 2, -2, -2).contains(bounds));
    QRect caption(QPoint(),
                  QSize(b->fontMetrics().horizontalAdvance(b->text()), b->fontMetrics().height()));
    caption.moveCenter(b->rect().center());
    QVERIFY2(bounds.adjusted(-1, -1, 1, 1).contains(caption),
             qPrintable(QStringLiteral("mark %1,%2 %3x%4")
                            .arg(bounds.x())
                            .arg(bounds.y())
                            .arg(bounds.width())
                            .arg(bounds.height())));
    // Dotted: about every other pixel of each side.
    const auto share = [&](const QLine& side) {
        const QRect r = QRect(side.p1(), side.p2()).normalized();
        const auto on =
            std::count_if(mark.begin(), mark.end(), [&](const QPoint& p) { return r.contains(p); });
        return double(on) / double(std::max(r.width(), r.height()));
    };
    for (const QLine& side : {QLine(bounds.topLeft(), bounds.topRight()),
                              QLine(bounds.bottomLeft(), bounds.bottomRight()),
                              QLine(bounds.topLeft(), bounds.bottomLeft()),
                              QLine(bounds.topRight(), bounds.bottomRight())}) {
        const double s = share(side);
        QVERIFY2(s >= 0.4 && s <= 0.6, qPrintable(QString::number(s)));
    }
}

void TestWindow::buttonFaces_data() {
    QTest::addColumn<QString>("state");

    QTest::newRow("raised") << "raised";
    QTest::newRow("pressed") << "pressed";
    QTest::newRow("disabled") << "disabled";
    QTest::newRow("a colour of its own") << "colour";
}

// Out of focus, each button looks as the toolkit's own button of its caption,
// size, colours and state does, whatever buttons were drawn before it: the
// buttons share the drawing of a face they have alike.
void TestWindow::buttonFaces() {
    QFETCH(QString, state);

    WindowRig rig;
    QVERIFY(rig.Show());
    const auto put = [&](QPushButton* b) {
        if (state == QLatin1String("pressed")) {
            b->setDown(true);
        } else if (state == QLatin1String("disabled")) {
            b->setEnabled(false);
        } else if (state == QLatin1String("colour")) {
            QPalette pal = b->palette();
            pal.setColor(QPalette::Button, QColor(0xC0, 0x40, 0x40));
            b->setPalette(pal);
        }
    };
    // Every face drawn raised first, then in the state.
    Grab(rig.Window());
    const QList<QPushButton*> buttons = rig.Window()->findChildren<QPushButton*>();
    QCOMPARE(buttons.size(), 5);
    for (QPushButton* b : buttons) {
        put(b);
    }
    Grab(rig.Window());
    for (QPushButton* b : buttons) {
        QPushButton plain(b->text(), rig.Window());
        plain.setAutoDefault(false);
        plain.resize(b->size());
        put(&plain);
        QVERIFY2(Grab(b) == Grab(&plain), qPrintable(b->objectName()));
    }
}

// The memo's caret shows that it has the keyboard.
void TestWindow::memoShowsFocus() {
    WindowRig rig;
    QVERIFY(rig.Show());
    QPlainTextEdit* memo = rig.Memo();
    rig.Widget("btnGetSummary")->setFocus(Qt::TabFocusReason);
    const QImage unfocused = Grab(memo);
    memo->setFocus(Qt::TabFocusReason);
    QVERIFY(!MarkPixels(Grab(memo), unfocused).isEmpty());
}

void TestWindow::accessibleNamesAndRoles_data() {
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");

    QTest::newRow("frmUsbTest") << int(QAccessible::Dialog)
                                << "DEMO example for ZEMTA USB controller board";
    QTest::newRow("Memo1") << int(QAccessible::EditableText) << "Log";
    QTest::newRow("btnGetSummary") << int(QAccessible::Button) << "Get Summary";
    QTest::newRow("chkSwitchLed3") << int(QAccessible::CheckBox) << "Switch LED 3 (CLKZ on/off";
    QTest::newRow("lblWebInfo") << int(QAccessible::StaticText) << "www.zemta.com";
}

void TestWindow::accessibleNamesAndRoles() {
    QFETCH(int, role);
    QFETCH(QString, name);

    WindowRig rig;
    QVERIFY(rig.Show());
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    QWidget* w =
        tag == rig.Window()->objectName() ? rig.Window() : rig.Widget(QTest::currentDataTag());
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    QVERIFY(a != nullptr);
    QCOMPARE(int(a->role()), role);
    QCOMPARE(a->text(QAccessible::Name), name);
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
    QCOMPARE(rig.usb.liveHandles, std::multiset<UsbAPI::TPipeHandle>{7});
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
    VERIFY_NO_CALLS(rig.usb);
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
    VERIFY_NO_CALLS(rig.usb);

    // Only the left button clicks; nothing else on the window opens a page.
    QTest::mouseClick(web, Qt::RightButton, Qt::NoModifier, web->rect().center());
    QTest::mouseClick(rig.Widget("Label5"), Qt::LeftButton);
    QCOMPARE(catcher.opened.size(), 1);

    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
}

void TestWindow::webLabelGestures_data() {
    QTest::addColumn<bool>("doubleClick");
    QTest::addColumn<int>("clicks"); // after it, each too late to make a double-click
    QTest::addColumn<int>("opened");

    QTest::newRow("one click") << false << 1 << 1;
    QTest::newRow("a double-click") << true << 0 << 1;
    QTest::newRow("two clicks") << false << 2 << 2;
    QTest::newRow("a double-click, then a click") << true << 1 << 2;
}

void TestWindow::webLabelGestures() {
    QFETCH(bool, doubleClick);
    QFETCH(int, clicks);
    QFETCH(int, opened);

    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    WindowRig rig;
    QVERIFY(rig.Show());
    auto* web = rig.Widget<QLabel>("lblWebInfo");
    const QPoint at = web->mapTo(rig.Window(), web->rect().center());
    QWindow* window = rig.Window()->windowHandle();
    if (doubleClick) {
        QTest::mouseDClick(window, Qt::LeftButton, Qt::NoModifier, at);
    }
    for (int i = 0; i < clicks; ++i) {
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at,
                          QGuiApplication::styleHints()->mouseDoubleClickInterval() + 10);
    }
    QCoreApplication::processEvents();
    QCOMPARE(catcher.opened, QList<QUrl>(opened, WebInfoUrl()));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
