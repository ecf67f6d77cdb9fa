// The Qt widgets behind the form layer, for the Qt program's main and the
// tests that drive the window as a user does. The window itself never sees
// this header.
#pragma once

#include "Forms.h"

class QWidget;

namespace QtForms {

// The top-level widget of a form.
QWidget* Widget(const Forms::TForm& form);
// The widget of a control: a QPlainTextEdit, QLabel, QPushButton, QCheckBox
// or QFrame, named as the control.
QWidget* Widget(const Forms::TControl& control);

} // namespace QtForms
