// usbboard on Linux: libusb-1.0. The stacks of the threads that check boards
// side by side share the first one's context and nothing else.
#include "UsbStack.h"

#include "LibusbAPI.h"

namespace Cli {

bool AddBackend(UsbStack& stack, UsbStack* first, std::string* /*why*/) {
    auto* owner =
        first != nullptr ? dynamic_cast<LibusbAPI*>(first->layers.front().get()) : nullptr;
    auto backend = owner != nullptr
                       ? std::make_unique<LibusbAPI>(LibusbAPI::SharedContext{}, *owner)
                       : std::make_unique<LibusbAPI>();
    stack.inventory = backend.get();
    stack.layers.push_back(std::move(backend));
    return true;
}

} // namespace Cli
