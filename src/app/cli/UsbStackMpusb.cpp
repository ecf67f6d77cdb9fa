// usbboard on Windows: MPUSBAPI.dll bound by ordinal, found as the window
// finds it. Each stack binds it again; the loader counts the references.
#include "UsbStack.h"

#include "MpusbAPI.h"
#include "StaleReplyGuard.h"

namespace Cli {

std::unique_ptr<UsbStack> MakeUsbStack(const std::string& capture, UsbStack* /*first*/,
                                       std::string* why) {
    if (!capture.empty()) {
        *why = "--capture: not available in this build yet";
        return nullptr;
    }
    std::unique_ptr<MpusbAPI> backend = MpusbAPI::Bind(why);
    if (!backend) {
        return nullptr;
    }
    auto stack = std::make_unique<UsbStack>();
    stack->layers.push_back(std::move(backend));
    stack->layers.push_back(std::make_unique<StaleReplyGuard>(*stack->layers.back()));
    return stack;
}

} // namespace Cli
