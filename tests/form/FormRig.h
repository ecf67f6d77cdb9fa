// The window on a scripted library, driven through the form layer alone:
// clicked with TControl::Click, read with TMemo::Text. No toolkit here, so the
// same tables run on every toolkit's layer.
#pragma once

#include "FakeUsbLibrary.h"
#include "MainForm.h"
#include "TestPattern.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

using Lines = std::vector<std::string>;

struct FormRig {
    FakeUsb::FakeUsbLibrary usb;
    TfrmUsbTest form{usb};

    std::string MemoText() const { return form.Memo1.Text(); }
    void Click(const char* name) const {
        Forms::TControl* c = form.FindControl(name);
        ASSERT_NE(c, nullptr) << name;
        c->Click();
    }
};

// The memo's text after logging these lines into an empty memo.
inline std::string LoggedText(const Lines& lines) {
    std::string text;
    for (const std::string& l : lines) {
        text += l + '\n';
    }
    return text;
}

// Call sequences compare as text, so a failure shows both sequences in full.
#define EXPECT_CALLS(actual, ...)                                                                  \
    EXPECT_EQ(FakeUsb::Describe(actual), FakeUsb::Describe(std::vector<FakeUsb::Call>(__VA_ARGS__)))

// The calls the operations make, with the window's fixed arguments.
inline const FakeUsb::Call OpenOut = FakeUsb::Call::Open(0, UsbAPI::OutPipeName, UsbAPI::DirOut);
inline const FakeUsb::Call OpenIn = FakeUsb::Call::Open(0, UsbAPI::InPipeName, UsbAPI::DirIn);

// What the library answers during one operation, and what the operation must
// have logged and called. Handles 10 (OUT) and 11 (IN) unless a row says otherwise.
struct Scenario {
    std::vector<UsbAPI::TPipeHandle> opens{10, 11};
    std::vector<FakeUsb::WriteResult> writes;
    std::vector<FakeUsb::ReadResult> reads;
    Lines lines;
    std::vector<FakeUsb::Call> calls;
    UsbAPI::TPipeHandle outAfter = UsbAPI::InvalidPipe;
    UsbAPI::TPipeHandle inAfter = UsbAPI::InvalidPipe;

    void Load(FakeUsb::FakeUsbLibrary& usb) const {
        usb.opens.assign(opens.begin(), opens.end());
        usb.writes.assign(writes.begin(), writes.end());
        usb.reads.assign(reads.begin(), reads.end());
    }
};

// An operation whose exchange got as far as the read: `reply` came back,
// `calls` were made and `lines` logged.
inline Scenario Exchanged(std::vector<FakeUsb::Call> calls, FakeUsb::ReadResult reply,
                          Lines lines) {
    Scenario s;
    s.reads = {std::move(reply)};
    s.lines = std::move(lines);
    s.calls = std::move(calls);
    return s;
}

// A row of a table: its name, as gtest shows it, and what it holds.
template <class T> struct Row {
    std::string name;
    T value;
};

// A row's name as gtest accepts it: letters, digits and underscores.
template <class T> std::string RowName(const testing::TestParamInfo<Row<T>>& info) {
    std::string name;
    for (const char ch : info.param.name) {
        name += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
    }
    return name;
}

// Clicks `control` with the library scripted as `s` says, and checks the
// lines, the calls, and that no handle is left open except those the
// window's fields still hold.
inline void RunScenario(FormRig& rig, const char* control, const Scenario& s) {
    s.Load(rig.usb);
    rig.Click(control);
    EXPECT_EQ(rig.MemoText(), LoggedText(s.lines));
    EXPECT_CALLS(rig.usb.calls, s.calls);
    std::multiset<UsbAPI::TPipeHandle> held;
    for (auto h : {s.outAfter, s.inAfter}) {
        if (h != UsbAPI::InvalidPipe) {
            held.insert(h);
        }
    }
    EXPECT_EQ(rig.usb.liveHandles, held);
    // Everything scripted was used: the operation made every call expected of it.
    EXPECT_TRUE(rig.usb.writes.empty());
    EXPECT_TRUE(rig.usb.reads.empty());
}
