// Keys and clicks on Qt as the platform gives them: Enter presses the focused
// button, and a label, which has no click signal, takes a click.
#include "QtFormsDetail.h"

#include <QKeyEvent>
#include <QMouseEvent>

using Forms::TControl;
using Forms::TControlKind;

namespace QtForms {

namespace {

// Enter (either key) presses the focused button, as on the platform; a key
// held down presses it once.
bool ButtonEvent(TControl& button, QEvent* event) {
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

} // namespace

void FormEvents::Add(QWidget* w, TControl* control) {
    FControls[w] = control;
    w->installEventFilter(this);
}

bool FormEvents::eventFilter(QObject* watched, QEvent* event) {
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

// A left button released over a label is a click (the press went to the label
// too, or the release would not come here). A double-click is one click, not
// two: its second release is passed over.
void FormEvents::LabelEvent(TControl& label, QEvent* event) {
    const QWidget* w = Widget(label);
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

} // namespace QtForms
