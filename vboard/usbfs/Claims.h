// Who holds interface 0 of one device, by usbfs's rules: one open descriptor
// at a time; a second one's claim fails at once with EBUSY; a bulk URB, a
// halt clear or a control request to the interface or one of its endpoints
// claims it for a descriptor that did not (the kernel logs "did not claim
// interface"), or fails with EBUSY as a claim would. On the root hub the hub
// driver holds it.
//
// A descriptor closed, or its process dead, lets go at once: its channel is
// hung up from that moment, before anyone else can ask, and a contested
// claim looks at it (`hungUp`) and lets it go (`onHolderGone`) first.
#pragma once

#include <cstdint>
#include <functional>

namespace vboard::detail {

struct Channel;

class Claims {
public:
    // What the rules read of the device.
    struct Device {
        bool configured = true;
        bool rootHub = false;
    };

    Channel* holder() const { return holder_; }
    bool held() const { return holder_ != nullptr; }

    // 0 when `c` holds interface `ifno`, taking it when it is free; else the
    // errno to answer.
    int take(Channel* c, unsigned ifno, Device d);
    int release(Channel* c, unsigned ifno, Device d);
    // What usbfs checks of a control request's recipient, claiming as it does.
    int checkRecipient(Channel* c, std::uint8_t requestType, std::uint16_t index, Device d);
    // The holder loses it: a reset, its close.
    void drop() { set(nullptr); }

    // The interface went from free to held or back (its driver link).
    std::function<void(bool held)> onChange;
    // Whether a holder's client let go of it already, and letting it go.
    std::function<bool(const Channel&)> hungUp;
    std::function<void(Channel&)> onHolderGone;

private:
    void set(Channel* c);
    Channel* holder_ = nullptr;
};

} // namespace vboard::detail
