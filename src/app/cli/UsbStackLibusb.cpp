// usbboard on Linux: libusb-1.0. The stacks of the threads that check boards
// side by side share the first one's context and nothing else.
#include "UsbStack.h"

#include "LibusbAPI.h"
#include "StaleReplyGuard.h"

namespace Cli {

std::unique_ptr<UsbStack> MakeUsbStack(const std::string& capture, UsbStack* first,
                                       std::string* why) {
    if (!capture.empty()) {
        *why = "--capture: not available in this build yet";
        return nullptr;
    }
    auto stack = std::make_unique<UsbStack>();
    auto* owner =
        first != nullptr ? dynamic_cast<LibusbAPI*>(first->layers.front().get()) : nullptr;
    auto backend = owner != nullptr
                       ? std::make_unique<LibusbAPI>(LibusbAPI::SharedContext{}, *owner)
                       : std::make_unique<LibusbAPI>();
    stack->inventory = backend.get();
    stack->layers.push_back(std::move(backend));
    stack->layers.push_back(std::make_unique<StaleReplyGuard>(*stack->layers.back()));
    return stack;
}

} // namespace Cli
