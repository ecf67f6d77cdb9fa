// The controls on Qt Widgets: each is the nearest Qt widget, set up to look
// and answer as the platform's control does.
#include "QtFormsDetail.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleOption>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <cstdlib>

using Forms::TControlKind;

namespace {

// How far inside a button's edges its focus rectangle is drawn.
constexpr int FocusInset = 4;

// The platform's focus mark on a button: a dotted rectangle inside its edges,
// around the caption, in the caption's colour. The toolkit's own mark is a
// faint outline that few can see.
class FocusMarkStyle : public QProxyStyle {
public:
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        if (element != CE_PushButton || button == nullptr) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        // Every button holds a palette of its own, and the base style keeps a
        // drawn bevel by its palette's identity: given one palette for equal
        // ones, the buttons of a size and state share one drawing.
        QStyleOptionButton shared(*button);
        if (!(shared.palette == FPalette) ||
            shared.palette.resolveMask() != FPalette.resolveMask()) {
            FPalette = shared.palette;
        }
        shared.palette = FPalette;
        // The colour group (disabled, inactive) stays the button's own.
        shared.palette.setCurrentColorGroup(button->palette.currentColorGroup());
        QProxyStyle::drawControl(element, &shared, painter, widget);
        if (!option->state.testFlag(State_HasFocus)) {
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

private:
    mutable QPalette FPalette;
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

} // namespace

namespace QtForms {

QWidget* NewWidget(const Forms::TControlDesc& d, QWidget* parent) {
    const QString caption = QString::fromUtf8(d.Caption);
    switch (d.Kind) {
    case TControlKind::Memo: {
        // QPlainTextEdit lays out a throw-away document in the application's
        // font while it is made. For that moment the application has the
        // form's font, so the one font engine loaded is the one the memo uses.
        const QFont applicationFont = QApplication::font();
        QApplication::setFont(parent->font());
        auto* memo = new QPlainTextEdit(parent);
        QApplication::setFont(applicationFont);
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

QWidget* Widget(const Forms::TControl& control) {
    return control.Native().Widget;
}

} // namespace QtForms

namespace Forms {

TControl::TControl(TForm& owner, const TControlDesc& desc)
    : FDesc(desc), FNative(std::make_unique<TNativeControl>()) {
    const TControl* p = owner.ParentOf(desc);
    QWidget* parent = p != nullptr ? QtForms::Widget(*p) : QtForms::Widget(owner);
    QWidget* w = QtForms::NewWidget(desc, parent);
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
        pal.setBrush(QPalette::Active, QPalette::WindowText, QtForms::Colour(desc.Color));
        pal.setBrush(QPalette::Inactive, QPalette::WindowText, QtForms::Colour(desc.Color));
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

} // namespace Forms
