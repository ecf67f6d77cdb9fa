#include "UsbStack.h"

#include "StaleReplyGuard.h"

namespace Cli {

std::unique_ptr<UsbStack> MakeUsbStack(std::shared_ptr<Capture::SharedFile> capture,
                                       UsbStack* first, std::string* why) {
    auto stack = std::make_unique<UsbStack>();
    if (!AddBackend(*stack, first, why)) {
        return nullptr;
    }
    // Right on the backend, as in the window, so that what the guard reads
    // away is recorded too.
    if (capture) {
        stack->layers.push_back(
            std::make_unique<Capture::CaptureLibrary>(*stack->layers.back(), capture));
        stack->capture = std::move(capture);
    }
    stack->layers.push_back(std::make_unique<StaleReplyGuard>(*stack->layers.back()));
    return stack;
}

} // namespace Cli
