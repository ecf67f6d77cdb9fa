// The uevents of the virtual bus, sent to every hot-plug listener of the
// testbed as udev sends them: a libudev monitor message built from the
// device's uevent file in the testbed's sysfs.
//
// Each listener's socket is named by the preload (ListenerPrefix + its
// descriptor and process). A listener whose queue is full misses the event,
// as the kernel drops a netlink listener's; the sender never waits for one
// and never fails because of one, and a socket whose listener is gone is
// removed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vboard::detail {

// Below the testbed's root; the preload's bind() names them so.
inline constexpr std::string_view ListenerPrefix = "uevent-";

class Uevents {
public:
    explicit Uevents(std::string root) : root_(std::move(root)) {}

    // `syspath` as /sys/devices/...; its uevent file must still be there.
    void send(const std::string& syspath, const char* action);

    // The message for one event; empty when the device has no uevent file.
    std::vector<std::uint8_t> message(const std::string& syspath, const char* action,
                                      std::uint64_t seqnum) const;

    // libudev's filter hash of a subsystem or device type.
    static std::uint32_t hash(std::string_view text);

private:
    std::string root_;
    std::uint64_t seqnum_ = 0;
};

} // namespace vboard::detail
