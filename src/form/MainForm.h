// The program's one window: a log memo and the buttons that each ask the
// device library or the board one thing and log what came back.
//
// Written once over the form layer (platform/Forms.h); no toolkit type appears
// here or in its source.
#pragma once

#include "BoardCommands.h"
#include "BoardSession.h"
#include "Forms.h"
#include "UsbAPI.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TfrmUsbTest : public Forms::TForm {
public:
    explicit TfrmUsbTest(UsbAPI::Library& usb);

    // Every control, name, place and caption, in MainFormLayout.cpp.
    static const Forms::TFormDesc Layout;
    // The maker's home page, opened by a click on the address lblWebInfo shows.
    static constexpr const char* WebInfoUrl = "https://www.zemta.com/";

    Forms::TMemo& Memo1;
    Forms::TCheckBox& chkSwitchLed3;
    Forms::TButton& btnGetUSBDriverVersion;
    Forms::TButton& btnReadUSBFirmwareVersion;
    Forms::TButton& btnGetSummary;
    Forms::TButton& btnWriteReadData;
    Forms::TButton& btnClose;
    Forms::TLabel& lblWebInfo;

    void btnGetUSBDriverVersionClick();
    void btnGetSummaryClick();
    void btnReadUSBFirmwareVersionClick();
    void btnWriteReadDataClick();
    void chkSwitchLed3Click();
    void btnCloseClick();
    void lblWebInfoClick();

private:
    // The creation handler, run once by the constructor: nothing is open yet.
    void FormCreate();

    // Appends one line to Memo1, following the memo's own line rule; lines
    // joined by '\n' are appended as if one at a time.
    void Log(std::string_view line);
    // The lines in one append, each following that rule in turn.
    void Log(const std::vector<std::string>& lines);

    // Each logs what the session's outcome says, line by line.
    void Log(const TBoardOutcome& outcome);

    void ListAttachedDevices();
    void ShowFirmwareVersion();
    void SetLedState(bool on);
    // A command with a reply on the open pair: its request out and its reply
    // back through ExchangePacket, and what the command table says of it.
    void ExchangeCommand(const BoardOps::Command& command);

    // The pipe pair, the exchange and the reaction to a failed transfer are
    // the session's (BoardSession.h), on this window's two fields.
    // Opens instance 0's pipe into `field`, first closing what a one-sided
    // open failure may have left there.
    void OpenPipe(UsbAPI::TPipeHandle& field, const char* pipeName, std::uint32_t direction);
    // Both opens are always attempted, OUT first.
    void OpenPipePair();
    // Both closes are always made, even with -1; then both fields are -1.
    void ClosePipePair();
    // Writes the request and reads a reply of *receiveLength bytes; 1 when the
    // library reports exactly that many read, else 0. Logs only through
    // HandleTransferError.
    std::uint32_t ExchangePacket(const std::uint8_t* sendBuffer, std::uint32_t sendLength,
                                 std::uint8_t* receiveBuffer, std::uint32_t& receiveLength,
                                 std::uint16_t sendTimeout, std::uint16_t receiveTimeout);
    void HandleTransferError();

    UsbAPI::Library& FUsb;
    UsbAPI::TPipeHandle FOutPipe = UsbAPI::InvalidPipe;
    UsbAPI::TPipeHandle FInPipe = UsbAPI::InvalidPipe;
    TBoardSession FSession{FUsb, FOutPipe, FInPipe};
};
