// The few controls the window is built from, in the shape of a platform form
// library: a form, a memo, buttons, a check box, labels and a panel, each with
// the click event that the window's handlers hang on.
//
// This header is the whole contract between the window (src/form) and a
// toolkit. It names no toolkit type; each toolkit's layer (platform/qt,
// platform/win32) implements every member declared here, and the build links
// exactly one of them. Keep it as small as the window needs.
//
// Text is UTF-8; a line break is '\n' whatever the toolkit stores.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Forms {

using TNotifyEvent = std::function<void()>;

enum class TControlKind { Memo, Label, Button, CheckBox, Panel };

// The memo, the buttons and the check box take the focus; panels and labels never do.
constexpr bool TakesFocus(TControlKind kind) {
    return kind == TControlKind::Memo || kind == TControlKind::Button ||
           kind == TControlKind::CheckBox;
}

// An RGB colour, 0xRRGGBB.
using TColor = std::uint32_t;
inline constexpr TColor clBtnFace = 0xF0F0F0;
inline constexpr TColor clBlue = 0x0000FF;
inline constexpr TColor clWindowText = 0x000000;

// One row of a form's layout: what a form description file says of a control.
// Positions are inside the parent, in pixels at 96 dpi.
struct TControlDesc {
    const char* Name = nullptr;
    TControlKind Kind = TControlKind::Label;
    const char* Parent = nullptr; // nullptr: the form itself
    int Left = 0, Top = 0, Width = 0, Height = 0;
    const char* Caption = "";
    int TabOrder = -1; // -1: takes no focus
    bool Bold = false;
    TColor Color = clWindowText; // text colour
    // What assistive tools call the control where its caption does not say it.
    const char* AccessibleName = nullptr;
};

struct TFormDesc {
    const char* Name = nullptr;
    const char* Caption = "";
    int ClientWidth = 0, ClientHeight = 0;
    TColor Color = clBtnFace;
    // The form's font, inherited by every control without one of its own.
    const char* FontName = "";
    int FontPointSize = 0;
    std::span<const TControlDesc> Controls;
};

class TForm;
// The toolkit's side of a control or form, defined by each layer.
struct TNativeControl;
struct TNativeForm;

class TControl {
public:
    TControl(const TControl&) = delete;
    TControl& operator=(const TControl&) = delete;
    virtual ~TControl();

    const TControlDesc& Desc() const { return FDesc; }
    const char* Name() const { return FDesc.Name; }

    // A click, as the mouse or the keyboard makes it: runs OnClick (and, for a
    // check box, toggles it first). For tests and for the layer's key handling.
    void Click();
    void SetFocus();
    bool Focused() const;

    // Fired after a click on the control, by mouse or keyboard.
    TNotifyEvent OnClick;
    // Runs OnClick when one is set: what a layer does once its toolkit
    // reports the click.
    void DoClick();

    TNativeControl& Native() const { return *FNative; }

protected:
    TControl(TForm& owner, const TControlDesc& desc);

private:
    friend class TForm;
    const TControlDesc& FDesc;
    std::unique_ptr<TNativeControl> FNative;
};

// A multi-line edit the user may type in; the window's log.
class TMemo : public TControl {
public:
    using TControl::TControl;
    std::string Text() const;
    // Replaces the whole text.
    void SetText(std::string_view text);
    // Inserts at the end, the caret following into view, as the lines list's
    // add does; not undoable. Costs what `text` costs, not what the memo holds.
    void Append(std::string_view text);
    // True when the text is empty or ends with a line break.
    bool AtLineStart() const;
};

class TButton : public TControl {
public:
    using TControl::TControl;
};

class TCheckBox : public TControl {
public:
    using TControl::TControl;
    bool Checked() const;
    void SetChecked(bool checked);
};

class TLabel : public TControl {
public:
    using TControl::TControl;
};

class TPanel : public TControl {
public:
    using TControl::TControl;
};

// A fixed-size dialog-style window, placed at the top-left of the work area,
// holding the controls its description lists.
class TForm {
public:
    // Throws std::runtime_error, naming the window or the control and the
    // toolkit's reason, when the toolkit cannot make one of them.
    explicit TForm(const TFormDesc& desc);
    TForm(const TForm&) = delete;
    TForm& operator=(const TForm&) = delete;
    virtual ~TForm();

    const TFormDesc& Desc() const { return FDesc; }
    const std::vector<std::unique_ptr<TControl>>& Controls() const { return FControls; }
    // The control of that name; nullptr when there is none.
    TControl* FindControl(std::string_view name) const;
    // The controls that take the focus, in the layout's tab order.
    std::vector<TControl*> TabOrder() const;
    // The control `desc` sits in; nullptr for the form itself. Parents come
    // before their children in a layout, so a missing one aborts.
    const TControl* ParentOf(const TControlDesc& desc) const;
    // The control of that name and class; the description says it exists, so
    // a mismatch is a programming error and aborts.
    template <class T> T& Control(std::string_view name) const;

    void Show();
    // Closes the window; closing the main window ends the program.
    void Close();
    bool Visible() const;

    // Asks the desktop to open a document or web address, the form as owner.
    // Fire and forget: whether anything opened is not reported.
    void ShellOpen(const char* address);

    TNativeForm& Native() const { return *FNative; }

private:
    // Creates every control of the description, parents before children, in
    // the layout's order; each layer's constructor calls it once its form exists.
    void CreateControls();

    const TFormDesc& FDesc;
    std::unique_ptr<TNativeForm> FNative;
    std::vector<std::unique_ptr<TControl>> FControls;
};

template <class T> T& TForm::Control(std::string_view name) const {
    auto* c = dynamic_cast<T*>(FindControl(name));
    if (c == nullptr) {
        std::abort();
    }
    return *c;
}

} // namespace Forms
