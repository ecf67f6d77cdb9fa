// Who holds interface 0, by usbfs's rules: one open descriptor at a time; a
// second one's claim fails at once with EBUSY; a bulk URB, a halt clear or a
// control request to the interface or one of its endpoints claims it for a
// descriptor that did not (the kernel logs "did not claim interface"), or
// fails with EBUSY as a claim would. On the root hub the hub driver holds it.
//
// The one delay: umockdev learns of a closed descriptor only when the worker
// thread reads its socket's end, which may come after a request that another
// process sent once the close was done. A contested request is therefore
// asked again after the worker has handled what is already waiting (a
// low-priority idle, microseconds), and only then refused.
#include "Core.h"

#include "BoardProtocol.h"

#include <cerrno>

namespace vboard::detail {

namespace {

constexpr int Rechecks = 3;

gboolean onRecheck(gpointer data) {
    auto* r = static_cast<ClientRef*>(data);
    Core& core = Core::get();
    Core::Guard guard(core);
    // A client that went away meanwhile is past answering.
    if (r->attachment->sessions.count(r->client) != 0) {
        core.ioctl(*r->attachment, r->client);
    }
    return G_SOURCE_REMOVE;
}

} // namespace

void Core::setHolder(Attachment& a, UMockdevIoctlClient* client) {
    const bool changed = (a.claimedBy == nullptr) != (client == nullptr);
    a.claimedBy = client;
    if (changed) {
        linkInterfaceDriver(a, client != nullptr);
    }
}

int Core::takeInterface(Attachment& a, Session& s, UMockdevIoctlClient* client, unsigned ifno) {
    if (ifno >= 32) {
        return EINVAL; // beyond usbfs's claim mask
    }
    if (ifno != Board::Interface || !a.configured) {
        return ENOENT;
    }
    if (a.rootHub()) {
        return EBUSY;
    }
    if (a.claimedBy == client) {
        s.rechecks = 0;
        return 0;
    }
    sweep(a);
    if (a.claimedBy == nullptr) {
        setHolder(a, client);
        s.rechecks = 0;
        return 0;
    }
    if (a.worker != nullptr && s.rechecks < Rechecks) {
        ++s.rechecks;
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_LOW);
        g_source_set_callback(source, onRecheck, ClientRef::make(a, client), ClientRef::drop);
        g_source_attach(source, a.worker);
        g_source_unref(source);
        return Deferred;
    }
    s.rechecks = 0;
    return EBUSY;
}

int Core::releaseInterface(Attachment& a, UMockdevIoctlClient* client, unsigned ifno) {
    if (ifno >= 32) {
        return EINVAL;
    }
    if (a.claimedBy != client || ifno != Board::Interface || a.rootHub()) {
        return EINVAL;
    }
    setHolder(a, nullptr);
    return 0;
}

int Core::checkRecipient(Attachment& a, Session& s, UMockdevIoctlClient* client,
                         std::uint8_t requestType, std::uint16_t index) {
    if (((requestType >> 5) & 0x03) == 2) {
        return 0; // vendor requests go through unchecked
    }
    const unsigned target = index & 0xFF;
    switch (requestType & 0x1F) {
    case 1: // interface
        return takeInterface(a, s, client, target);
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
        return takeInterface(a, s, client, 0);
    }
    default:
        return 0;
    }
}

} // namespace vboard::detail
