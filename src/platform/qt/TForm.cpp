#include "TForm.h"

#include <QFont>
#include <QFontInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>

const QStringList TForm::FontFamilies = {QStringLiteral("MS Sans Serif"),
                                         QStringLiteral("Liberation Sans")};

TForm::TForm(QWidget* parent) : QWidget(parent) {
    // CustomizeWindowHint: only the hints named here apply, so the window
    // manager offers neither minimize nor maximize.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);

    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor::fromRgb(clBtnFace));
    pal.setColor(QPalette::Button, QColor::fromRgb(clBtnFace));
    setPalette(pal);

    QFont font(FontFamilies, FontPointSize);
    // The stand-in runs a few per cent wider than the bitmap font the layouts
    // were drawn with; narrowed, every caption still fits its stored width.
    if (QFontInfo(font).family() != FontFamilies.first()) {
        font.setStretch(FallbackStretch);
    }
    setFont(font);

    // The stored position is not used: the system puts a dialog-style main
    // window at the top-left corner of the screen.
    if (const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen()) {
        move(s->availableGeometry().topLeft());
    }
}

void TForm::FixSize() {
    setFixedSize(size());
}
