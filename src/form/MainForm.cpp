#include "MainForm.h"

#include "BoardOps.h"
#include "BoardProtocol.h"

#include <array>
#include <string>
#include <vector>

namespace {
// Open's last argument, reserved by the library.
constexpr std::uint32_t OpenReserved = 0;
// Every pipe the operations open belongs to the first board.
constexpr std::uint32_t PipeInstance = 0;
constexpr std::uint32_t ExchangeFailed = 0;
constexpr std::uint32_t ExchangeSucceeded = 1;
} // namespace

TfrmUsbTest::TfrmUsbTest(UsbAPI::Library& usb)
    : TForm(Layout), Memo1(Control<Forms::TMemo>("Memo1")),
      chkSwitchLed3(Control<Forms::TCheckBox>("chkSwitchLed3")),
      btnGetUSBDriverVersion(Control<Forms::TButton>("btnGetUSBDriverVersion")),
      btnReadUSBFirmwareVersion(Control<Forms::TButton>("btnReadUSBFirmwareVersion")),
      btnGetSummary(Control<Forms::TButton>("btnGetSummary")),
      btnWriteReadData(Control<Forms::TButton>("btnWriteReadData")),
      btnClose(Control<Forms::TButton>("btnClose")),
      lblWebInfo(Control<Forms::TLabel>("lblWebInfo")), FUsb(usb) {
    btnGetUSBDriverVersion.OnClick = [this] { btnGetUSBDriverVersionClick(); };
    btnGetSummary.OnClick = [this] { btnGetSummaryClick(); };
    btnReadUSBFirmwareVersion.OnClick = [this] { btnReadUSBFirmwareVersionClick(); };
    btnWriteReadData.OnClick = [this] { btnWriteReadDataClick(); };
    chkSwitchLed3.OnClick = [this] { chkSwitchLed3Click(); };
    btnClose.OnClick = [this] { btnCloseClick(); };
    lblWebInfo.OnClick = [this] { lblWebInfoClick(); };
    FormCreate();
}

void TfrmUsbTest::FormCreate() {
    FInPipe = UsbAPI::InvalidPipe;
    FOutPipe = UsbAPI::InvalidPipe;
}

void TfrmUsbTest::btnGetUSBDriverVersionClick() {
    Memo1.SetText(BoardOps::DriverVersionLine(FUsb.DriverVersion()));
}

void TfrmUsbTest::btnGetSummaryClick() {
    ListAttachedDevices();
}

void TfrmUsbTest::ListAttachedDevices() {
    const std::uint32_t count = FUsb.DeviceCount(UsbAPI::DeviceId);
    if (count == 0) {
        Log(BoardOps::Text::NoDevice);
        return;
    }
    // The lines go into the memo in one edit once the probes are done: the
    // window cannot repaint before that anyway, and a line at a time costs a
    // layout and a scroll each, more than a board's probe does.
    std::string lines = BoardOps::AttachedLine(count);

    std::uint32_t found = 0;
    for (std::uint32_t i = 0; i < UsbAPI::MaxInstances; ++i) {
        // A probe: the device alone, no pipe, closed again at once.
        const UsbAPI::TPipeHandle h =
            FUsb.Open(i, UsbAPI::DeviceId, nullptr, UsbAPI::DirIn, OpenReserved);
        if (h != UsbAPI::InvalidPipe) {
            lines += "\n" + BoardOps::InstanceLine(i);
            FUsb.Close(h);
            ++found;
        }
        if (found == count) {
            break;
        }
    }
    Log(lines);
}

void TfrmUsbTest::btnReadUSBFirmwareVersionClick() {
    ShowFirmwareVersion();
}

void TfrmUsbTest::ShowFirmwareVersion() {
    OpenPipePair();
    if (FOutPipe == UsbAPI::InvalidPipe || FInPipe == UsbAPI::InvalidPipe) {
        Log(BoardOps::Text::PipesNotOpen);
        return;
    }

    const auto request = BoardOps::VersionRequest();
    std::array<std::uint8_t, Board::VersionBufferSize> reply{};
    std::uint32_t replyLength = Board::VersionReplyLength;
    static_assert(Board::VersionReplyLength <= reply.size());

    const std::uint32_t result =
        ExchangePacket(request.data(), Board::VersionRequestLength, reply.data(), replyLength,
                       Board::TimeoutMs, Board::TimeoutMs);
    if (const char* fault = BoardOps::ReplyFault(result == ExchangeSucceeded, reply.data(),
                                                 Board::CmdReadVersion)) {
        Log(fault);
    } else {
        Log(BoardOps::FirmwareVersionLine(reply.data()));
    }
    ClosePipePair();
}

void TfrmUsbTest::btnWriteReadDataClick() {
    OpenPipePair();
    if (FOutPipe == UsbAPI::InvalidPipe || FInPipe == UsbAPI::InvalidPipe) {
        if (FOutPipe == UsbAPI::InvalidPipe) {
            Log(BoardOps::Text::OutPipeNotOpen);
        }
        if (FInPipe == UsbAPI::InvalidPipe) {
            Log(BoardOps::Text::InPipeNotOpen);
        }
        return;
    }

    const auto request = BoardOps::DataRequest();
    std::array<std::uint8_t, Board::DataBufferSize> reply{};
    std::uint32_t replyLength = Board::TestPacketLength;
    static_assert(Board::TestPacketLength <= reply.size());

    const std::uint32_t result =
        ExchangePacket(request.data(), Board::TestPacketLength, reply.data(), replyLength,
                       Board::TimeoutMs, Board::TimeoutMs);
    if (const char* fault = BoardOps::ReplyFault(result == ExchangeSucceeded, reply.data(),
                                                 Board::CmdWriteReadData)) {
        Log(fault);
    } else {
        Log(BoardOps::DataLines(reply.data(), replyLength));
    }
    ClosePipePair();
}

void TfrmUsbTest::chkSwitchLed3Click() {
    SetLedState(chkSwitchLed3.Checked());
}

void TfrmUsbTest::SetLedState(bool on) {
    OpenPipe(FOutPipe, UsbAPI::OutPipeName, UsbAPI::DirOut);
    if (FOutPipe == UsbAPI::InvalidPipe) {
        return; // no board: silent, and the box keeps its new state
    }

    const auto request = BoardOps::LedRequest(on);
    std::uint32_t written = 0;
    if (FUsb.Write(FOutPipe, request.data(), Board::LedRequestLength, &written, Board::TimeoutMs) ==
        0) {
        HandleTransferError();
    } else if (written != request[Board::OffCount]) {
        Log(BoardOps::Text::LedNotSent);
    }
    FUsb.Close(FOutPipe);
    FOutPipe = UsbAPI::InvalidPipe;
}

void TfrmUsbTest::OpenPipe(UsbAPI::TPipeHandle& field, const char* pipeName,
                           std::uint32_t direction) {
    // Only a one-sided open failure leaves a handle behind; overwriting it
    // would leak the pipe and the interface it claimed, once per click.
    if (field != UsbAPI::InvalidPipe) {
        FUsb.Close(field);
    }
    field = FUsb.Open(PipeInstance, UsbAPI::DeviceId, pipeName, direction, OpenReserved);
}

void TfrmUsbTest::OpenPipePair() {
    OpenPipe(FOutPipe, UsbAPI::OutPipeName, UsbAPI::DirOut);
    OpenPipe(FInPipe, UsbAPI::InPipeName, UsbAPI::DirIn);
}

void TfrmUsbTest::ClosePipePair() {
    FUsb.Close(FOutPipe);
    FUsb.Close(FInPipe);
    FOutPipe = UsbAPI::InvalidPipe;
    FInPipe = UsbAPI::InvalidPipe;
}

std::uint32_t TfrmUsbTest::ExchangePacket(const std::uint8_t* sendBuffer, std::uint32_t sendLength,
                                          std::uint8_t* receiveBuffer, std::uint32_t& receiveLength,
                                          std::uint16_t sendTimeout, std::uint16_t receiveTimeout) {
    const std::uint32_t expected = receiveLength;
    if (FOutPipe == UsbAPI::InvalidPipe || FInPipe == UsbAPI::InvalidPipe) {
        return ExchangeFailed;
    }

    // How much of the request went out is not checked: the reply tells.
    std::uint32_t sent = 0;
    if (FUsb.Write(FOutPipe, sendBuffer, sendLength, &sent, sendTimeout) == 0) {
        HandleTransferError();
        return ExchangeFailed;
    }
    if (FUsb.Read(FInPipe, receiveBuffer, expected, &receiveLength, receiveTimeout) == 0) {
        HandleTransferError();
        return ExchangeFailed;
    }
    return receiveLength == expected ? ExchangeSucceeded : ExchangeFailed;
}

void TfrmUsbTest::HandleTransferError() {
    const std::uint32_t code = FUsb.LastError();
    if (BoardOps::PipesGone(code)) {
        // The pipes are gone (closed under us, or the board was pulled):
        // give them back quietly; the caller reports the failure.
        FUsb.Close(FOutPipe);
        FUsb.Close(FInPipe);
        FOutPipe = UsbAPI::InvalidPipe;
        FInPipe = UsbAPI::InvalidPipe;
        return;
    }
    Log(BoardOps::ErrorCodeLine(code));
}

void TfrmUsbTest::btnCloseClick() {
    Close();
}

void TfrmUsbTest::lblWebInfoClick() {
    // A shell "open": whether a browser came up is not our business.
    ShellOpen(WebInfoUrl);
}

void TfrmUsbTest::Log(std::string_view line) {
    Log(std::vector<std::string>{std::string(line)});
}

void TfrmUsbTest::Log(const std::vector<std::string>& lines) {
    // Only the end of the memo is looked at, so a log of thousands of lines
    // costs no more per line than the first. One append for all the lines:
    // each would lay out, scroll and move the caret again, and the window
    // repaints only after the click anyway.
    bool atLineStart = Memo1.AtLineStart();
    std::string text;
    for (const std::string& line : lines) {
        if (atLineStart) {
            text.append(line).push_back('\n');
        } else {
            text.push_back('\n');
            text.append(line);
            atLineStart = line.empty() || line.back() == '\n';
        }
    }
    Memo1.Append(text);
}
