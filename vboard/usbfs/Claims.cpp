// Who holds interface 0, by usbfs's rules: one open descriptor at a time; a
// second one's claim fails at once with EBUSY; a bulk URB, a halt clear or a
// control request to the interface or one of its endpoints claims it for a
// descriptor that did not (the kernel logs "did not claim interface"), or
// fails with EBUSY as a claim would. On the root hub the hub driver holds it.
//
// A descriptor closed, or its process dead, lets go at once: its channel is
// hung up then, before anyone else can ask, and a contested claim looks.
#include "Core.h"

#include "BoardProtocol.h"

#include <cerrno>

namespace vboard::detail {

void Core::setHolder(Attachment& a, Channel* c) {
    const bool changed = (a.claimedBy == nullptr) != (c == nullptr);
    a.claimedBy = c;
    if (changed) {
        linkInterfaceDriver(a, c != nullptr);
    }
}

int Core::takeInterface(Attachment& a, Session& s, unsigned ifno) {
    if (ifno >= 32) {
        return EINVAL; // beyond usbfs's claim mask
    }
    if (ifno != Board::Interface || !a.configured) {
        return ENOENT;
    }
    if (a.rootHub()) {
        return EBUSY;
    }
    if (a.claimedBy == s.channel) {
        return 0;
    }
    // Its close reached the bus's socket, perhaps not yet the transport.
    if (a.claimedBy != nullptr && a.claimedBy->hungUp()) {
        Channel& holder = *a.claimedBy;
        closed(holder);
    }
    if (a.claimedBy == nullptr) {
        setHolder(a, s.channel);
        return 0;
    }
    return EBUSY;
}

int Core::releaseInterface(Attachment& a, Session& s, unsigned ifno) {
    if (ifno >= 32) {
        return EINVAL;
    }
    if (a.claimedBy != s.channel || ifno != Board::Interface || a.rootHub()) {
        return EINVAL;
    }
    setHolder(a, nullptr);
    return 0;
}

int Core::checkRecipient(Attachment& a, Session& s, std::uint8_t requestType,
                         std::uint16_t index) {
    if (((requestType >> 5) & 0x03) == 2) {
        return 0; // vendor requests go through unchecked
    }
    const unsigned target = index & 0xFF;
    switch (requestType & 0x1F) {
    case 1: // interface
        return takeInterface(a, s, target);
    case 2: { // endpoint
        if ((target & 0x7F) == 0) {
            return 0;
        }
        auto onInterface = [&](unsigned ep) {
            return a.configured &&
                   (a.rootHub() ? ep == usb::hub::StatusEndpoint
                                : ep == Board::EndpointOut || ep == Board::EndpointIn);
        };
        // usbfs also takes the endpoint number with the wrong direction bit, as Windows does.
        if (!onInterface(target) && !onInterface(target ^ 0x80)) {
            return ENOENT;
        }
        return takeInterface(a, s, 0);
    }
    default:
        return 0;
    }
}

} // namespace vboard::detail
