// What the Qt layer's sources share and nothing else sees: the toolkit's side
// of a form and of a control, and how each source makes its part.
#pragma once

#include "QtForms.h"

#include <QColor>
#include <QObject>
#include <QWidget>

#include <memory>
#include <unordered_map>

namespace QtForms {

// The keys and clicks that Qt's widgets do not give as the platform does
// (QtKeys.cpp).
class FormEvents : public QObject {
public:
    using QObject::QObject;

    void Add(QWidget* w, Forms::TControl* control);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void LabelEvent(Forms::TControl& label, QEvent* event);

    std::unordered_map<const QObject*, Forms::TControl*> FControls;
    const QWidget* FDoubleClicked = nullptr;
};

inline QColor Colour(Forms::TColor c) {
    return QColor::fromRgb(static_cast<QRgb>(0xFF000000U | c));
}

// The nearest Qt widget to the control `d` describes, set up as the platform's
// (QtControls.cpp).
QWidget* NewWidget(const Forms::TControlDesc& d, QWidget* parent);

} // namespace QtForms

struct Forms::TNativeForm {
    std::unique_ptr<QWidget> Widget;
    QtForms::FormEvents* Events = nullptr; // a child of Widget
};

struct Forms::TNativeControl {
    QWidget* Widget = nullptr; // owned by its parent widget
};
