// The Windows window on our MPUSBAPI.dll behind StaleReplyGuard, as its main
// installs them: a reply that another client's unread command left in the
// board's buffer costs the click that meets it, and every click after it
// shows its own answer. (A late reply, the same through the real program
// under wine: e2e.py.)
#include "BoardProtocol.h"
#include "MainForm.h"
#include "MpusbAPI.h"
#include "StaleReplyGuard.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string DataLines() {
    std::string text = "Read 48 bytes from Pic \n\n";
    for (int i = 0; i < Board::TestDataBytes; ++i) {
        text += (i < 10 ? "  0" : "  ") + std::to_string(i);
        if (i % 10 == 9 || i == Board::TestDataBytes - 1) {
            text += "\n";
        }
    }
    return text;
}

void Click(TfrmUsbTest& form, const char* name) {
    Forms::TControl* c = form.FindControl(name);
    ASSERT_NE(c, nullptr) << name;
    c->Click();
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST(StaleReply, AnotherClientsUnreadCommandCostsOneClick) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string base =
        std::string(temp) + "vboard-stale-" + std::to_string(GetCurrentProcessId());
    const std::string control = base + ".txt";
    const std::string log = base + ".log";
    DeleteFileA(log.c_str());
    SetEnvironmentVariableA("VBOARD_SETUP", "");
    SetEnvironmentVariableA("VBOARD_CONTROL", control.c_str());
    SetEnvironmentVariableA("VBOARD_LOG", log.c_str());
    std::string why;
    const auto dll = MpusbAPI::Bind(&why);
    ASSERT_TRUE(dll) << why;
    StaleReplyGuard usb(*dll);
    TfrmUsbTest form(usb);

    // The other client: a pipe of its own, the version command, no read.
    const UsbAPI::TPipeHandle other =
        dll->Open(0, UsbAPI::DeviceId, UsbAPI::OutPipeName, UsbAPI::DirOut, 0);
    ASSERT_NE(other, UsbAPI::InvalidPipe);
    const std::uint8_t request[] = {Board::CmdReadVersion, Board::VersionBytes};
    std::uint32_t sent = 0;
    ASSERT_NE(dll->Write(other, request, sizeof request, &sent, Board::TimeoutMs), 0u);
    dll->Close(other);

    // Its version reply where the echo was asked for.
    Click(form, "btnWriteReadData");
    std::string expected = "USB Operation Failed\n";
    EXPECT_EQ(form.Memo1.Text(), expected);

    // The version changes before each firmware click, so that an answer one
    // click behind shows.
    for (int round = 1; round <= 3; ++round) {
        std::ofstream(control) << "version 1." << round << "\n";
        Click(form, "btnReadUSBFirmwareVersion");
        expected += "USB Demo Firmware Version 1." + std::to_string(round) + "\n";
        Click(form, "btnWriteReadData");
        expected += DataLines();
        Click(form, "chkSwitchLed3");
        const bool on = round % 2 == 1;
        EXPECT_EQ(form.chkSwitchLed3.Checked(), on);
        const std::string board = Slurp(log);
        const std::size_t led = board.rfind("LED 3 ");
        ASSERT_NE(led, std::string::npos) << board;
        EXPECT_EQ(board.substr(led), on ? "LED 3 on\n" : "LED 3 off\n");
        EXPECT_EQ(form.Memo1.Text(), expected);
    }
    DeleteFileA(control.c_str());
    DeleteFileA(log.c_str());
}
