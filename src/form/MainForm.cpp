/*
 * Ties the window's controls to the board session and shows the results in Memo1. A click that
 * talks to the board opens the pipes it needs, sends one command row, logs the answer and closes
 * the pipes, all before the handler returns. The session works on this window's FOutPipe and
 * FInPipe, so a handler tests those fields after an open instead of a return value. Error lines
 * from a transfer are logged first, then the command's own verdict or lines.
 */
#include "MainForm.h"

#include "BoardOps.h"
#include "BoardProtocol.h"

#include <array>
#include <string>
#include <vector>

namespace {
constexpr std::uint32_t ExchangeSucceeded = 1;
} // namespace

// Controls are looked up by name, so a control renamed in the layout must be renamed here as well.
TfrmUsbTest::TfrmUsbTest(UsbAPI::Library& usb)
    : TForm(Layout), Memo1(Control<Forms::TMemo>("Memo1")),
      chkSwitchLed3(Control<Forms::TCheckBox>("chkSwitchLed3")),
      btnGetUSBDriverVersion(Control<Forms::TButton>("btnGetUSBDriverVersion")),
      btnReadUSBFirmwareVersion(Control<Forms::TButton>("btnReadUSBFirmwareVersion")),
      btnGetSummary(Control<Forms::TButton>("btnGetSummary")),
      btnWriteReadData(Control<Forms::TButton>("btnWriteReadData")),
      btnClose(Control<Forms::TButton>("btnClose")),
      lblWebInfo(Control<Forms::TLabel>("lblWebInfo")), FUsb(usb) {
    // The handlers capture this, so the window object must stay at its address for as long as a
    // click can arrive.
    btnGetUSBDriverVersion.OnClick = [this] { btnGetUSBDriverVersionClick(); };
    btnGetSummary.OnClick = [this] { btnGetSummaryClick(); };
    btnReadUSBFirmwareVersion.OnClick = [this] { btnReadUSBFirmwareVersionClick(); };
    btnWriteReadData.OnClick = [this] { btnWriteReadDataClick(); };
    chkSwitchLed3.OnClick = [this] { chkSwitchLed3Click(); };
    btnClose.OnClick = [this] { btnCloseClick(); };
    lblWebInfo.OnClick = [this] { lblWebInfoClick(); };
    FormCreate();
}

// Must run before the first click: the session takes any value other than InvalidPipe for an open
// handle and would close it.
void TfrmUsbTest::FormCreate() {
    FInPipe = UsbAPI::InvalidPipe;
    FOutPipe = UsbAPI::InvalidPipe;
}

void TfrmUsbTest::btnGetUSBDriverVersionClick() {
    // SetText replaces the memo's contents, while the other results are appended through Log.
    Memo1.SetText(BoardOps::DriverVersionLine(FUsb.DriverVersion()));
}

void TfrmUsbTest::btnGetSummaryClick() {
    ListAttachedDevices();
}

void TfrmUsbTest::ListAttachedDevices() {
    // The lines go into the memo in one edit once the probes are done (Log).
    Log(FSession.ListAttachedDevices());
}

void TfrmUsbTest::btnReadUSBFirmwareVersionClick() {
    ShowFirmwareVersion();
}

void TfrmUsbTest::ShowFirmwareVersion() {
    OpenPipePair();
    // Returns without closing: if just one side opened, its handle stays in the field until the
    // next OpenPipe on that field closes it.
    if (FOutPipe == UsbAPI::InvalidPipe || FInPipe == UsbAPI::InvalidPipe) {
        Log(BoardOps::Text::PipesNotOpen);
        return;
    }

    ExchangeCommand(BoardOps::Commands::Firmware);
    // Needed whatever the exchange gave, since a short reply or an ordinary transfer error leaves
    // both pipes open.
    ClosePipePair();
}

void TfrmUsbTest::btnWriteReadDataClick() {
    OpenPipePair();
    if (FOutPipe == UsbAPI::InvalidPipe || FInPipe == UsbAPI::InvalidPipe) {
        // Two independent tests, so with no board attached both lines appear, OUT first.
        if (FOutPipe == UsbAPI::InvalidPipe) {
            Log(BoardOps::Text::OutPipeNotOpen);
        }
        if (FInPipe == UsbAPI::InvalidPipe) {
            Log(BoardOps::Text::InPipeNotOpen);
        }
        return;
    }

    ExchangeCommand(BoardOps::Commands::Data);
    ClosePipePair();
}

// Runs one row that has a reply. The caller must have opened the pair and must close it
// afterwards.
void TfrmUsbTest::ExchangeCommand(const BoardOps::Command& command) {
    const std::vector<std::uint8_t> request = command.request();
    std::array<std::uint8_t, BoardOps::ReplyBufferSize> reply{};
    // A copy, because ExchangePacket overwrites it with the number of bytes that arrived;
    // AnswerLines then gets that number as the reply's length.
    std::uint32_t replyLength = command.replyLength;
    const std::uint32_t result =
        ExchangePacket(request.data(), static_cast<std::uint32_t>(request.size()), reply.data(),
                       replyLength, Board::TimeoutMs, Board::TimeoutMs);
    Log(BoardOps::AnswerLines(command, request, result == ExchangeSucceeded, reply.data(),
                              replyLength));
}

void TfrmUsbTest::chkSwitchLed3Click() {
    SetLedState(chkSwitchLed3.Checked());
}

void TfrmUsbTest::SetLedState(bool on) {
    // The LED commands have no reply, so only the OUT pipe is opened.
    OpenPipe(FOutPipe, UsbAPI::OutPipeName, UsbAPI::DirOut);
    if (FOutPipe == UsbAPI::InvalidPipe) {
        return; // no board: silent, and the box keeps its new state
    }

    const BoardOps::Command& command = on ? BoardOps::Commands::LedOn : BoardOps::Commands::LedOff;
    const std::vector<std::uint8_t> request = command.request();
    std::uint32_t written = 0;
    // Written directly, because ExchangePacket would insist on an open IN pipe and then wait for a
    // reply.
    const bool sent =
        FUsb.Write(FOutPipe, request.data(), static_cast<std::uint32_t>(request.size()), &written,
                   Board::TimeoutMs) != 0;
    if (!sent) {
        // This may already close both pipes and reset the fields, so CloseOutPipe below can meet
        // an empty field.
        HandleTransferError();
    }
    // A null reply is fine for the LED rows: WrittenCheck and NoLines do not read it. If the write
    // failed this adds no line; if it went through with fewer than the 3 bytes, it logs
    // LedNotSent.
    Log(BoardOps::AnswerLines(command, request, sent, nullptr, written));
    FSession.CloseOutPipe();
}

void TfrmUsbTest::OpenPipe(UsbAPI::TPipeHandle& field, const char* pipeName,
                           std::uint32_t direction) {
    // The result is dropped, as SetLedState looks at the field itself.
    FSession.OpenPipe(field, pipeName, direction);
}

void TfrmUsbTest::OpenPipePair() {
    FSession.OpenPipePair();
}

void TfrmUsbTest::ClosePipePair() {
    FSession.ClosePipePair();
}

std::uint32_t TfrmUsbTest::ExchangePacket(const std::uint8_t* sendBuffer, std::uint32_t sendLength,
                                          std::uint8_t* receiveBuffer, std::uint32_t& receiveLength,
                                          std::uint16_t sendTimeout, std::uint16_t receiveTimeout) {
    TBoardOutcome outcome;
    const std::uint32_t result = FSession.ExchangePacket(
        sendBuffer, sendLength, receiveBuffer, receiveLength, sendTimeout, receiveTimeout, outcome);
    // Logged before returning, so that an "Error Code N" line stands above what ExchangeCommand
    // logs for the same failure.
    Log(outcome);
    return result;
}

void TfrmUsbTest::HandleTransferError() {
    TBoardOutcome outcome;
    FSession.HandleTransferError(outcome);
    Log(outcome);
}

void TfrmUsbTest::btnCloseClick() {
    Close();
}

void TfrmUsbTest::lblWebInfoClick() {
    // A shell "open": whether a browser came up is not our business.
    ShellOpen(WebInfoUrl);
}

void TfrmUsbTest::Log(const TBoardOutcome& outcome) {
    Log(outcome.Lines);
}

void TfrmUsbTest::Log(std::string_view line) {
    Log(std::vector<std::string>{std::string(line)});
}

void TfrmUsbTest::Log(const std::vector<std::string>& lines) {
    // An outcome may well carry no lines, for example after a short reply; the memo is then left
    // unedited.
    if (lines.empty()) {
        return;
    }
    // Only the end of the memo is looked at, so a log of thousands of lines
    // costs no more per line than the first. One append for all the lines:
    // each would lay out, scroll and move the caret again, and the window
    // repaints only after the click anyway.
    bool atLineStart = Memo1.AtLineStart();
    // At a line start each line brings its own ending: "x", "y" become "x\ny\n". Behind unfinished
    // text the break goes in front instead: "\nx\ny", leaving the last line open for the next call
    // to break.
    std::string text;
    for (const std::string& line : lines) {
        if (atLineStart) {
            text.append(line).push_back('\n');
        } else {
            text.push_back('\n');
            text.append(line);
            // Tracks where the text built so far ends, as the memo itself is not yet changed.
            // After an empty line it ends in a break, so the next line needs none in front: behind
            // unfinished text, "a", "", "b" give "\na\nb\n".
            atLineStart = line.empty() || line.back() == '\n';
        }
    }
    Memo1.Append(text);
}
