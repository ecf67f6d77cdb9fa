// usbboard on Windows: MPUSBAPI.dll bound by ordinal, found as the window
// finds it. Each stack binds it again; the loader counts the references.
#include "UsbStack.h"

#include "MpusbAPI.h"

namespace Cli {

bool AddBackend(UsbStack& stack, UsbStack* /*first*/, std::string* why) {
    std::unique_ptr<MpusbAPI> backend = MpusbAPI::Bind(why);
    if (!backend) {
        return false;
    }
    stack.layers.push_back(std::move(backend));
    return true;
}

} // namespace Cli
