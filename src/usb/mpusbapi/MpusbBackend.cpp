// This build's backend on Windows: MPUSBAPI.dll bound by ordinal. Each
// backend binds it again; the loader counts the references.
#include "MpusbAPI.h"
#include "UsbBackend.h"

namespace UsbAPI {

Backend MakeBackend(BackendStart /*start*/, Library* /*first*/, std::string* why) {
    return {MpusbAPI::Bind(why), nullptr};
}

} // namespace UsbAPI
