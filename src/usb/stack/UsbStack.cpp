/*
 * Builds a stack bottom up, constructing each wrapper on the layer pushed before it; without a
 * backend no capture is set up.
 */
#include "UsbStack.h"

#include "StaleReplyGuard.h"

std::unique_ptr<UsbStack> MakeUsbStack(const UsbStack::Wanted& wanted, std::string* why) {
    // Passes the first stack's bare backend, not its guarded top.
    UsbAPI::Backend backend = UsbAPI::MakeBackend(
        wanted.start, wanted.first != nullptr ? wanted.first->layers.front().get() : nullptr, why);
    if (!backend.library) {
        return nullptr;
    }
    auto stack = std::make_unique<UsbStack>();
    stack->inventory = backend.inventory;
    stack->layers.push_back(std::move(backend.library));

    stack->capture = wanted.capture;
    if (!stack->capture && wanted.captureFromEnvironment) {
        stack->capture = Capture::SharedFromEnvironment(wanted.captureFromEnvironment);
    }
    if (stack->capture) {
        // This refers to the heap object, not the vector's slot, so push_back may reallocate.
        stack->layers.push_back(
            std::make_unique<Capture::CaptureLibrary>(*stack->layers.back(), stack->capture));
    }
    stack->layers.push_back(std::make_unique<StaleReplyGuard>(*stack->layers.back()));
    return stack;
}
