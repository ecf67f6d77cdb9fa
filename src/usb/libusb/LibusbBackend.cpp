// This build's backend on Linux: libusb-1.0. A backend for another thread
// shares the first one's libusb context and nothing else.
#include "LibusbAPI.h"
#include "UsbBackend.h"

namespace UsbAPI {

Backend MakeBackend(BackendStart start, Library* first, std::string* /*why*/) {
    auto* owner = dynamic_cast<LibusbAPI*>(first);
    auto backend = owner != nullptr
                       ? std::make_unique<LibusbAPI>(LibusbAPI::SharedContext{}, *owner)
                       : std::make_unique<LibusbAPI>(start == BackendStart::OnFirstUse
                                                         ? LibusbAPI::Start::OnFirstUse
                                                         : LibusbAPI::Start::Now);
    Inventory* inventory = backend.get();
    return {std::move(backend), inventory};
}

} // namespace UsbAPI
