// The program's one window: a log memo and the buttons that each ask the
// device library or the board one thing and log what came back.
#pragma once

#include "TForm.h"
#include "UsbAPI.h"
#include "ui_TfrmUsbTest.h"

#include <QString>
#include <QUrl>

class TfrmUsbTest : public TForm, private Ui::frmUsbTest {
    Q_OBJECT

public:
    explicit TfrmUsbTest(UsbAPI::Library& usb, QWidget* parent = nullptr);

    UsbAPI::TPipeHandle OutPipe() const { return FOutPipe; }
    UsbAPI::TPipeHandle InPipe() const { return FInPipe; }

    // The maker's home page, opened by a click on the address lblWebInfo shows.
    static const QUrl WebInfoUrl;

public slots:
    void FormCreate();
    void btnGetUSBDriverVersionClick();
    void btnGetSummaryClick();
    void btnCloseClick();
    void lblWebInfoClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Appends one line to Memo1, following the memo's own line rule.
    void Log(const QString& line);

    void ListAttachedDevices();

    UsbAPI::Library& FUsb;
    UsbAPI::TPipeHandle FOutPipe = UsbAPI::InvalidPipe;
    UsbAPI::TPipeHandle FInPipe = UsbAPI::InvalidPipe;
};
