// What every toolkit's layer does alike: the controls made from the layout,
// found by name and put in tab order. Knows no toolkit.
#include "Forms.h"

#include <algorithm>
#include <cstdlib>

namespace Forms {

void TForm::CreateControls() {
    for (const TControlDesc& d : FDesc.Controls) {
        TControl* c = nullptr;
        switch (d.Kind) {
        case TControlKind::Memo:
            c = new TMemo(*this, d);
            break;
        case TControlKind::Label:
            c = new TLabel(*this, d);
            break;
        case TControlKind::Button:
            c = new TButton(*this, d);
            break;
        case TControlKind::CheckBox:
            c = new TCheckBox(*this, d);
            break;
        case TControlKind::Panel:
            c = new TPanel(*this, d);
            break;
        }
        // FControls takes ownership here, before the next row is made, so ParentOf can find this
        // control for later rows but not for earlier ones.
        FControls.emplace_back(c);
    }
}

// A linear search in layout order: if two controls shared a name, the first would be returned.
TControl* TForm::FindControl(std::string_view name) const {
    for (const auto& c : FControls) {
        if (name == c->Name()) {
            return c.get();
        }
    }
    return nullptr;
}

const TControl* TForm::ParentOf(const TControlDesc& desc) const {
    if (desc.Parent == nullptr) {
        return nullptr;
    }
    const TControl* parent = FindControl(desc.Parent);
    if (parent == nullptr) {
        std::abort();
    }
    return parent;
}

void TControl::DoClick() {
    // Calling an empty std::function throws, and controls such as Label1 are given no handler.
    if (OnClick) {
        OnClick();
    }
}

std::vector<TControl*> TForm::TabOrder() const {
    std::vector<TControl*> order;
    for (const auto& c : FControls) {
        // Both tests are needed: Panel1 has tab order 6 but its kind takes no focus.
        if (c->Desc().TabOrder >= 0 && TakesFocus(c->Desc().Kind)) {
            order.push_back(c.get());
        }
    }
    // Stable, so controls with equal tab orders stay in layout order. Gaps do no harm: the check
    // box, 7, simply follows 5.
    std::stable_sort(order.begin(), order.end(), [](const TControl* a, const TControl* b) {
        return a->Desc().TabOrder < b->Desc().TabOrder;
    });
    return order;
}

} // namespace Forms
