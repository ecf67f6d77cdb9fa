// usbboard on Linux: libusb-1.0, a context per stack, so that boards checked
// side by side share no libusb state.
#include "UsbStack.h"

#include "LibusbAPI.h"
#include "StaleReplyGuard.h"

namespace Cli {

std::unique_ptr<UsbStack> MakeUsbStack(const std::string& capture, std::string* why) {
    if (!capture.empty()) {
        *why = "--capture: not available in this build yet";
        return nullptr;
    }
    auto stack = std::make_unique<UsbStack>();
    auto backend = std::make_unique<LibusbAPI>();
    stack->inventory = backend.get();
    stack->layers.push_back(std::move(backend));
    stack->layers.push_back(std::make_unique<StaleReplyGuard>(*stack->layers.back()));
    return stack;
}

} // namespace Cli
