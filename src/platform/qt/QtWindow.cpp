// The form's window on Qt: a fixed-size dialog at the top-left of the screen,
// with the program's icon, the form's colour and font, and what assistive
// tools are told it is.
#include "QtFormsDetail.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDesktopServices>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QUrl>

#include <vector>

using Forms::TControl;
using Forms::TForm;

namespace {

// The program's icon, as the program file carries it. Compiled in and read
// as an XPM array: going through an image reader would first look through
// every image format plugin, before the window's first paint.
#include "usbboardtest.xpm"

// Where the installed fonts lack the form's, this close sans stands in.
const QLatin1String FallbackFamily("Liberation Sans");
// The stand-in runs a few per cent wider than the bitmap font the layouts
// were drawn with; narrowed, every caption still fits its stored width
// (unkerned, below).
constexpr int FallbackStretch = 94;
// Marks the form's widget for the accessibility factory below.
constexpr const char* DialogProperty = "formsDialog";

// Assistive tools see the form as what it is, a dialog; a plain top-level
// widget would pass for a client area.
QAccessibleInterface* DialogAccessible(const QString&, QObject* object) {
    if (object != nullptr && object->isWidgetType() && object->property(DialogProperty).toBool()) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Dialog);
    }
    return nullptr;
}

QWidget* NewFormWidget(const Forms::TFormDesc& desc) {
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
    w->setWindowIcon(QIcon(QPixmap(usbboardtest)));

    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, QtForms::Colour(desc.Color));
    pal.setColor(QPalette::Button, QtForms::Colour(desc.Color));
    w->setPalette(pal);

    // Only an installed family is asked for: a missing first one costs
    // fontconfig a sort of every font for each font engine the window loads.
    // Asked of the font list, not of a font, which would load an engine too.
    const QString family = QString::fromUtf8(desc.FontName);
    QFont font(QStringList{family, FallbackFamily}, desc.FontPointSize);
    if (!QFontDatabase::families().contains(family, Qt::CaseInsensitive)) {
        font.setFamilies({FallbackFamily});
        font.setStretch(FallbackStretch);
    }
    // Latin text unshaped, as the platform's own controls draw it: no
    // kerning, and a memo line is laid out without HarfBuzz, a quarter less.
    font.setStyleStrategy(QFont::PreferNoShaping);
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

} // namespace QtForms

namespace Forms {

TForm::TForm(const TFormDesc& desc) : FDesc(desc), FNative(std::make_unique<TNativeForm>()) {
    FNative->Widget.reset(NewFormWidget(desc));
    FNative->Events = new QtForms::FormEvents(FNative->Widget.get());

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
