// The form layer on Qt Widgets: each control is the nearest Qt widget, set up
// to look and answer as the platform's control does.
#include "QtForms.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFont>
#include <QFontInfo>
#include <QFrame>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QStyleOption>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

#include <cstdlib>
#include <unordered_map>

using Forms::TControl;
using Forms::TControlKind;
using Forms::TForm;

// The program's icon lives in this library's resources; a static library's
// resources are registered only when asked for.
static void InitIconResource() {
    Q_INIT_RESOURCE(usbboardtest);
}

namespace {

// Where the installed fonts lack the form's, this close sans stands in.
const QLatin1String FallbackFamily("Liberation Sans");
// The stand-in runs a few per cent wider than the bitmap font the layouts
// were drawn with; narrowed, every caption still fits its stored width.
constexpr int FallbackStretch = 95;
// The program's icon, as the program file carries it.
const QLatin1String ProgramIcon(":/icons/usbboardtest.xpm");
// Marks the form's widget for the accessibility factory below.
constexpr const char* DialogProperty = "formsDialog";
// How far inside a button's edges its focus rectangle is drawn.
constexpr int FocusInset = 4;

QColor Colour(Forms::TColor c) {
    return QColor::fromRgb(static_cast<QRgb>(0xFF000000U | c));
}

// Assistive tools see the form as what it is, a dialog; a plain top-level
// widget would pass for a client area.
QAccessibleInterface* DialogAccessible(const QString&, QObject* object) {
    if (object != nullptr && object->isWidgetType() && object->property(DialogProperty).toBool()) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Dialog);
    }
    return nullptr;
}

// The platform's focus mark on a button: a dotted rectangle inside its edges,
// around the caption, in the caption's colour. The toolkit's own mark is a
// faint outline that few can see.
class FocusMarkStyle : public QProxyStyle {
public:
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        QProxyStyle::drawControl(element, option, painter, widget);
        if (element != CE_PushButton || !option->state.testFlag(State_HasFocus)) {
            return;
        }
        painter->save();
        QPen pen(option->palette.color(QPalette::ButtonText), 0);
        pen.setDashPattern({1, 1});
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        const QRect r = option->rect.adjusted(FocusInset, FocusInset, -FocusInset, -FocusInset);
        painter->drawRect(r.adjusted(0, 0, -1, -1));
        painter->restore();
    }
};

QStyle* FocusMark() {
    // One for the application, gone with it after every window.
    static QPointer<QStyle> style;
    if (style.isNull()) {
        style = new FocusMarkStyle;
        style->setParent(QCoreApplication::instance());
    }
    return style;
}

// The platform's check box takes a click anywhere in its bounds, not only on
// the box and the caption's text. No Q_OBJECT: to Qt and to assistive tools
// it stays a QCheckBox.
class FullAreaCheckBox : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// The keys and clicks that Qt's widgets do not give as the platform does.
class FormEvents : public QObject {
public:
    using QObject::QObject;

    void Add(QWidget* w, TControl* control) {
        FControls[w] = control;
        w->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto it = FControls.find(watched);
        if (it == FControls.end()) {
            return false;
        }
        TControl& control = *it->second;
        switch (control.Desc().Kind) {
        case TControlKind::Button:
            return ButtonEvent(control, event);
        case TControlKind::Label:
            LabelEvent(control, event);
            return false;
        default:
            return false;
        }
    }

private:
    // Enter (either key) presses the focused button, as on the platform; a
    // key held down presses it once.
    static bool ButtonEvent(TControl& button, QEvent* event) {
        if (event->type() != QEvent::KeyPress) {
            return false;
        }
        const auto* ke = static_cast<QKeyEvent*>(event);
        if (ke->key() != Qt::Key_Return && ke->key() != Qt::Key_Enter) {
            return false;
        }
        if (!ke->isAutoRepeat()) {
            button.Click();
        }
        return true;
    }

    // A label has no click signal: a left button released over it is a click
    // (the press went to the label too, or the release would not come here).
    // A double-click is one click, not two: its second release is passed over.
    void LabelEvent(TControl& label, QEvent* event) {
        const QWidget* w = QtForms::Widget(label);
        if (event->type() == QEvent::MouseButtonPress) {
            FDoubleClicked = nullptr; // a release lost to a grab elsewhere is forgotten
            return;
        }
        if (event->type() == QEvent::MouseButtonDblClick) {
            FDoubleClicked = w;
            return;
        }
        if (event->type() != QEvent::MouseButtonRelease) {
            return;
        }
        const auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() != Qt::LeftButton) {
            return;
        }
        if (FDoubleClicked == w) {
            FDoubleClicked = nullptr;
            return;
        }
        if (w->rect().contains(me->position().toPoint())) {
            label.Click();
        }
    }

    std::unordered_map<const QObject*, TControl*> FControls;
    const QWidget* FDoubleClicked = nullptr;
};

} // namespace

struct Forms::TNativeForm {
    std::unique_ptr<QWidget> Widget;
    FormEvents* Events = nullptr; // a child of Widget
};

struct Forms::TNativeControl {
    QWidget* Widget = nullptr; // owned by its parent widget
};

namespace {

QWidget* NewWidget(const Forms::TControlDesc& d, QWidget* parent) {
    const QString caption = QString::fromUtf8(d.Caption);
    switch (d.Kind) {
    case TControlKind::Memo: {
        auto* memo = new QPlainTextEdit(parent);
        memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        // Tab moves on to the next control, as in a platform dialog.
        memo->setTabChangesFocus(true);
        memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        memo->setPlainText(caption);
        return memo;
    }
    case TControlKind::Label: {
        auto* label = new QLabel(caption, parent);
        label->setTextFormat(Qt::PlainText);
        return label;
    }
    case TControlKind::Button: {
        auto* button = new QPushButton(caption, parent);
        // No default button: Enter presses only the focused one.
        button->setAutoDefault(false);
        button->setDefault(false);
        button->setStyle(FocusMark());
        return button;
    }
    case TControlKind::CheckBox:
        return new FullAreaCheckBox(caption, parent);
    case TControlKind::Panel: {
        auto* panel = new QFrame(parent);
        panel->setFrameShape(QFrame::Panel);
        panel->setFrameShadow(QFrame::Sunken);
        return panel;
    }
    }
    std::abort();
}

QWidget* NewFormWidget(const Forms::TFormDesc& desc) {
    InitIconResource();
    static const bool accessibleDialogs = (QAccessible::installFactory(DialogAccessible), true);
    (void)accessibleDialogs;

    auto* w = new QWidget;
    w->setObjectName(QString::fromUtf8(desc.Name));
    w->setProperty(DialogProperty, true);
    // CustomizeWindowHint: only the hints named here apply, so the window
    // manager offers neither minimize nor maximize.
    w->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                      Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                      Qt::MSWindowsFixedSizeDialogHint);
    w->setWindowTitle(QString::fromUtf8(desc.Caption));
    w->setWindowIcon(QIcon(ProgramIcon));

    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, Colour(desc.Color));
    pal.setColor(QPalette::Button, Colour(desc.Color));
    w->setPalette(pal);

    const QString family = QString::fromUtf8(desc.FontName);
    QFont font(QStringList{family, FallbackFamily}, desc.FontPointSize);
    if (QFontInfo(font).family() != family) {
        font.setStretch(FallbackStretch);
    }
    w->setFont(font);

    // The stored position is not used: the system puts a dialog-style main
    // window at the top-left corner of the screen.
    if (const QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen()) {
        w->move(s->availableGeometry().topLeft());
    }
    w->resize(desc.ClientWidth, desc.ClientHeight);
    return w;
}

} // namespace

namespace QtForms {

QWidget* Widget(const TForm& form) {
    return form.Native().Widget.get();
}

QWidget* Widget(const TControl& control) {
    return control.Native().Widget;
}

} // namespace QtForms

namespace Forms {

TControl::TControl(TForm& owner, const TControlDesc& desc)
    : FDesc(desc), FNative(std::make_unique<TNativeControl>()) {
    const TControl* p = owner.ParentOf(desc);
    QWidget* parent = p != nullptr ? QtForms::Widget(*p) : QtForms::Widget(owner);
    QWidget* w = NewWidget(desc, parent);
    FNative->Widget = w;
    w->setObjectName(QString::fromUtf8(desc.Name));
    w->setGeometry(desc.Left, desc.Top, desc.Width, desc.Height);
    if (desc.Bold) {
        // Only the weight is set; the rest comes from the form.
        QFont bold;
        bold.setBold(true);
        w->setFont(bold);
    }
    if (desc.Color != clWindowText) {
        QPalette pal;
        pal.setBrush(QPalette::Active, QPalette::WindowText, Colour(desc.Color));
        pal.setBrush(QPalette::Inactive, QPalette::WindowText, Colour(desc.Color));
        w->setPalette(pal);
    }
    if (desc.AccessibleName != nullptr) {
        w->setAccessibleName(QString::fromUtf8(desc.AccessibleName));
    }
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        QObject::connect(b, &QAbstractButton::clicked, b, [this] { DoClick(); });
    }
    owner.Native().Events->Add(w, this);
}

TControl::~TControl() = default;

void TControl::Click() {
    if (auto* b = qobject_cast<QAbstractButton*>(FNative->Widget)) {
        b->click(); // toggles a check box, then emits clicked
    } else {
        DoClick();
    }
}

void TControl::SetFocus() {
    FNative->Widget->setFocus(Qt::OtherFocusReason);
}

bool TControl::Focused() const {
    return FNative->Widget->hasFocus();
}

namespace {
QPlainTextEdit& Edit(const TMemo& memo) {
    return *static_cast<QPlainTextEdit*>(QtForms::Widget(memo));
}
QCheckBox& Box(const TCheckBox& box) {
    return *static_cast<QCheckBox*>(QtForms::Widget(box));
}
} // namespace

std::string TMemo::Text() const {
    return Edit(*this).toPlainText().toStdString();
}

void TMemo::SetText(std::string_view text) {
    Edit(*this).setPlainText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void TMemo::Append(std::string_view text) {
    QPlainTextEdit& edit = Edit(*this);
    QTextDocument* doc = edit.document();
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    // Not undoable, as with the platform memo's own add; an undo history of
    // every line would also grow with the log.
    doc->setUndoRedoEnabled(false);
    cursor.insertText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    doc->setUndoRedoEnabled(true);
    // The caret follows the new text into view.
    edit.setTextCursor(cursor);
    edit.ensureCursorVisible();
}

bool TMemo::AtLineStart() const {
    // An empty last block: the text is empty or ends with a line break.
    return Edit(*this).document()->lastBlock().length() == 1;
}

bool TCheckBox::Checked() const {
    return Box(*this).isChecked();
}

void TCheckBox::SetChecked(bool checked) {
    Box(*this).setChecked(checked);
}

TForm::TForm(const TFormDesc& desc) : FDesc(desc), FNative(std::make_unique<TNativeForm>()) {
    FNative->Widget.reset(NewFormWidget(desc));
    FNative->Events = new FormEvents(FNative->Widget.get());

    CreateControls();

    const std::vector<TControl*> tabStops = TabOrder();
    for (std::size_t i = 1; i < tabStops.size(); ++i) {
        QWidget::setTabOrder(QtForms::Widget(*tabStops[i - 1]), QtForms::Widget(*tabStops[i]));
    }
    // The first control in the tab order takes the focus when the window
    // first becomes active.
    if (!tabStops.empty()) {
        QtForms::Widget(*tabStops.front())->setFocus();
    }
    FNative->Widget->setFixedSize(FNative->Widget->size());
}

TForm::~TForm() {
    // The widgets go first: none of their events may reach a control that is gone.
    FNative->Widget.reset();
}

void TForm::Show() {
    FNative->Widget->show();
}

void TForm::Close() {
    FNative->Widget->close();
}

bool TForm::Visible() const {
    return FNative->Widget->isVisible();
}

void TForm::ShellOpen(const char* address) {
    QDesktopServices::openUrl(QUrl(QString::fromUtf8(address)));
}

} // namespace Forms
