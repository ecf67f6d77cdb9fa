// The few traits of a platform dialog-style form that Qt widgets do not have
// by themselves: a fixed size, a title bar with the close box only, the
// button-face background, the classic 8-point dialog font, and placement at
// the top-left corner of the screen.
#pragma once

#include <QColor>
#include <QWidget>

class TForm : public QWidget {
    Q_OBJECT

public:
    explicit TForm(QWidget* parent = nullptr);

    // Windows' clBtnFace.
    static constexpr QRgb clBtnFace = 0xFFF0F0F0;
    // Asked for in this order; the first that is installed wins.
    static const QStringList FontFamilies;
    static constexpr int FontPointSize = 8;
    static constexpr int FallbackStretch = 95; // per cent, for a family other than the first

protected:
    // Called once the layout has sized the form: from then on it keeps that size.
    void FixSize();
};
