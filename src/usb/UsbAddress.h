// Where a pipe's board sits on its bus, offered by a backend that knows it
// (libusb does; MPUSBAPI.dll does not). Captures ask for it to number the
// records as usbmon does.
#pragma once

#include "UsbAPI.h"

#include <cstdint>

namespace UsbAPI {

class Addressed {
public:
    // False for a handle that is not open.
    virtual bool Address(TPipeHandle handle, std::uint16_t* bus, std::uint8_t* device) const = 0;

protected:
    Addressed() = default;
    ~Addressed() = default;
    Addressed(const Addressed&) = default;
    Addressed& operator=(const Addressed&) = default;
};

} // namespace UsbAPI
