// The window's layout, stated once: every toolkit's layer builds the window
// from this table, as a platform builds a form from its form description.
#include "MainForm.h"

namespace {

using Forms::TControlKind;

constexpr Forms::TControlDesc ControlDescs[] = {
    // Name, kind, parent, left, top, width, height, caption, tab order, bold, colour, accessible
    // name
    {"Memo1", TControlKind::Memo, nullptr, 8, 8, 449, 217, "", 0, false, Forms::clWindowText,
     "Log"},
    {"Label1", TControlKind::Label, nullptr, 8, 232, 92, 13, "Available functions:"},
    {"chkSwitchLed3", TControlKind::CheckBox, nullptr, 232, 232, 185, 17,
     "Switch LED 3 (CLKZ on/off", 7},
    {"btnGetUSBDriverVersion", TControlKind::Button, nullptr, 8, 256, 217, 25,
     "Get USB Driver Version", 1},
    {"btnReadUSBFirmwareVersion", TControlKind::Button, nullptr, 8, 288, 217, 25,
     "Read USB Firmware Version from PIC", 5},
    {"btnGetSummary", TControlKind::Button, nullptr, 8, 320, 217, 25, "Get Summary", 4},
    {"btnWriteReadData", TControlKind::Button, nullptr, 8, 368, 217, 25, "Write and Read Data", 3},
    {"btnClose", TControlKind::Button, nullptr, 232, 368, 217, 25, "Close Program", 2},
    // Its bevel is lowered. It has a tab order but, like the labels, takes no
    // focus itself.
    {"Panel1", TControlKind::Panel, nullptr, 232, 256, 217, 105, "", 6},
    {"Label3", TControlKind::Label, "Panel1", 8, 8, 201, 13,
     "Test program for PIC USB Demo board API"},
    {"Label4", TControlKind::Label, "Panel1", 8, 24, 201, 13,
     "written by the ZEMTA engineering team"},
    {"Label5", TControlKind::Label, "Panel1", 8, 40, 201, 13, "Visit the Microchip web page"},
    {"Label8", TControlKind::Label, "Panel1", 8, 56, 201, 13, "Version 1.0"},
    {"Label6", TControlKind::Label, "Panel1", 8, 72, 201, 13, "this example needs the firmware:"},
    {"Label7", TControlKind::Label, "Panel1", 8, 88, 201, 13, "Tarnwick.hex", -1, true},
    {"lblWebInfo", TControlKind::Label, nullptr, 152, 400, 160, 13, "www.zemta.com", -1, true,
     Forms::clBlue},
};

} // namespace

const Forms::TFormDesc TfrmUsbTest::Layout = {
    "frmUsbTest",
    "DEMO example for ZEMTA USB controller board",
    465,
    417,
    Forms::clBtnFace,
    "MS Sans Serif",
    8,
    ControlDescs,
};
