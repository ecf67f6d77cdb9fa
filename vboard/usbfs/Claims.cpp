#include "Claims.h"

#include "BoardProtocol.h"
#include "UsbDescriptors.h"

#include <cerrno>

namespace vboard::detail {

void Claims::set(Channel* c) {
    const bool changed = (holder_ == nullptr) != (c == nullptr);
    holder_ = c;
    if (changed && onChange) {
        onChange(c != nullptr);
    }
}

int Claims::take(Channel* c, unsigned ifno, Device d) {
    if (ifno >= 32) {
        return EINVAL; // beyond usbfs's claim mask
    }
    if (ifno != Board::Interface || !d.configured) {
        return ENOENT;
    }
    if (d.rootHub) {
        return EBUSY;
    }
    if (holder_ == c) {
        return 0;
    }
    // Its close reached the bus's socket, perhaps not yet the transport.
    if (holder_ != nullptr && hungUp && hungUp(*holder_) && onHolderGone) {
        onHolderGone(*holder_);
    }
    if (holder_ == nullptr) {
        set(c);
        return 0;
    }
    return EBUSY;
}

int Claims::release(Channel* c, unsigned ifno, Device d) {
    if (ifno >= 32 || holder_ != c || ifno != Board::Interface || d.rootHub) {
        return EINVAL;
    }
    set(nullptr);
    return 0;
}

int Claims::checkRecipient(Channel* c, std::uint8_t requestType, std::uint16_t index, Device d) {
    if (((requestType >> 5) & 0x03) == 2) {
        return 0; // vendor requests go through unchecked
    }
    const unsigned target = index & 0xFF;
    switch (requestType & 0x1F) {
    case 1: // interface
        return take(c, target, d);
    case 2: { // endpoint
        if ((target & 0x7F) == 0) {
            return 0;
        }
        auto onInterface = [&](unsigned ep) {
            return d.configured &&
                   (d.rootHub ? ep == usb::hub::StatusEndpoint
                              : ep == Board::EndpointOut || ep == Board::EndpointIn);
        };
        // usbfs also takes the endpoint number with the wrong direction bit, as Windows does.
        if (!onInterface(target) && !onInterface(target ^ 0x80)) {
            return ENOENT;
        }
        return take(c, 0, d);
    }
    default:
        return 0;
    }
}

} // namespace vboard::detail
