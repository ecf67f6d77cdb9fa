// What assistive tools are told beyond what the standard controls say: a
// name where a caption does not give one (the memo is the log), and the
// form's role as a dialog. Through oleacc's annotation service; where there
// is none (wine has only a stub), the controls keep their own.
#include "Win32Layer.h"

#include <initguid.h>
#include <oleacc.h>

namespace Forms {

using namespace Win32;

namespace {

class TAnnotations {
public:
    TAnnotations() {
        CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER, IID_IAccPropServices,
                         reinterpret_cast<void**>(&FServices));
    }
    // Kept for the process's life: released by a static destructor, it
    // could outlive COM.
    ~TAnnotations() = default;
    TAnnotations(const TAnnotations&) = delete;
    TAnnotations& operator=(const TAnnotations&) = delete;

    void Name(HWND h, const char* name) {
        if (FServices != nullptr) {
            FServices->SetHwndPropStr(h, OBJID_CLIENT, CHILDID_SELF, PROPID_ACC_NAME,
                                      Wide(name).c_str());
        }
    }
    void Role(HWND h, long role) {
        if (FServices != nullptr) {
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_I4;
            v.lVal = role;
            FServices->SetHwndProp(h, OBJID_CLIENT, CHILDID_SELF, PROPID_ACC_ROLE, v);
        }
    }

private:
    IAccPropServices* FServices = nullptr;
};

TAnnotations& Annotations() {
    static TAnnotations annotations;
    return annotations;
}

} // namespace

void Win32::AccessibleName(HWND h, const char* name) {
    Annotations().Name(h, name);
}

void Win32::AccessibleAsDialog(HWND h) {
    Annotations().Role(h, ROLE_SYSTEM_DIALOG);
}

} // namespace Forms
