// The window as the operations find it: a new window, its memo and check box
// as the layer gives them, and Close Program.
#include "FormRig.h"

namespace {

template <class T> bool Is(const Forms::TControl& c) {
    return dynamic_cast<const T*>(&c) != nullptr;
}

bool OfKind(const Forms::TControl& c, Forms::TControlKind kind) {
    using K = Forms::TControlKind;
    switch (kind) {
    case K::Memo:
        return Is<Forms::TMemo>(c);
    case K::Label:
        return Is<Forms::TLabel>(c);
    case K::Button:
        return Is<Forms::TButton>(c);
    case K::CheckBox:
        return Is<Forms::TCheckBox>(c);
    case K::Panel:
        return Is<Forms::TPanel>(c);
    }
    return false;
}

TEST(NewWindow, HasNothingOpenAndNothingLogged) {
    FormRig rig;
    EXPECT_EQ(rig.MemoText(), "");
    EXPECT_FALSE(rig.form.chkSwitchLed3.Checked());
    EXPECT_CALLS(rig.usb.calls, {});
}

// Each row of the layout is a control of its class, found by its name.
TEST(NewWindow, HoldsEveryControlOfTheLayout) {
    FormRig rig;
    for (const Forms::TControlDesc& d : TfrmUsbTest::Layout.Controls) {
        const Forms::TControl* c = rig.form.FindControl(d.Name);
        ASSERT_NE(c, nullptr) << d.Name;
        EXPECT_EQ(&c->Desc(), &d);
        EXPECT_TRUE(OfKind(*c, d.Kind)) << d.Name;
    }
    EXPECT_EQ(rig.form.Controls().size(), TfrmUsbTest::Layout.Controls.size());
    EXPECT_EQ(rig.form.FindControl("nothing of that name"), nullptr);
}

struct MemoCase {
    std::string set;
    std::vector<std::string> appended;
    std::string text;
    bool atLineStart;
};

class Memo : public testing::TestWithParam<Row<MemoCase>> {};

// Line breaks are '\n' and text is UTF-8 on every toolkit, whatever it stores.
const Row<MemoCase> MemoRows[] = {
    {"empty", {"", {}, "", true}},
    {"one line set", {"typed", {}, "typed", false}},
    {"set with a final break", {"typed\n", {}, "typed\n", true}},
    {"empty lines set", {"\n\n", {}, "\n\n", true}},
    {"appended to nothing", {"", {"a\n"}, "a\n", true}},
    {"appended twice", {"", {"a\nb", "\nc"}, "a\nb\nc", false}},
    {"appended after a set line", {"x", {"\ny\n"}, "x\ny\n", true}},
    {"UTF-8", {"Gr\u00fc\u00dfe\n", {"\u00b5s"}, "Gr\u00fc\u00dfe\n\u00b5s", false}},
};

TEST_P(Memo, HoldsWhatWasSetAndAppended) {
    const MemoCase& c = GetParam().value;
    FormRig rig;
    Forms::TMemo& memo = rig.form.Memo1;
    memo.SetText("replaced");
    memo.SetText(c.set);
    for (const std::string& a : c.appended) {
        memo.Append(a);
    }
    EXPECT_EQ(memo.Text(), c.text);
    EXPECT_EQ(memo.AtLineStart(), c.atLineStart);
}

INSTANTIATE_TEST_SUITE_P(Rows, Memo, testing::ValuesIn(MemoRows), RowName<MemoCase>);

// Only a click runs the handler; setting the state is not a click.
TEST(CheckBox, SetCheckedRunsNoHandler) {
    FormRig rig;
    rig.form.chkSwitchLed3.SetChecked(true);
    EXPECT_TRUE(rig.form.chkSwitchLed3.Checked());
    rig.form.chkSwitchLed3.SetChecked(false);
    EXPECT_FALSE(rig.form.chkSwitchLed3.Checked());
    EXPECT_CALLS(rig.usb.calls, {});
}

TEST(CloseProgram, ClosesTheWindowAndNoPipe) {
    FormRig rig;
    rig.form.Show();
    ASSERT_TRUE(rig.form.Visible());
    // Leave a handle in a field, as a one-sided open failure does: not even
    // that one is closed on the way out.
    rig.usb.opens = {7, UsbAPI::InvalidPipe};
    rig.Click("btnReadUSBFirmwareVersion");
    ASSERT_EQ(rig.usb.liveHandles, std::multiset<UsbAPI::TPipeHandle>{7});
    rig.usb.calls.clear();

    rig.Click("btnClose");
    EXPECT_FALSE(rig.form.Visible());
    EXPECT_CALLS(rig.usb.calls, {});
}

} // namespace
