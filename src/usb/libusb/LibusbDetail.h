// The parts of the libusb backend that need no device: parsing of the id and
// pipe strings, device ordering, endpoint lookup, the handle table and the
// translation of libusb's codes. Kept apart from LibusbAPI so tests reach them.
#pragma once

#include "UsbAPI.h"

#include <libusb.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <optional>

namespace LibusbDetail {

struct DeviceIds {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    bool operator==(const DeviceIds&) const = default;
};

// "vid_XXXX&pid_YYYY": exactly four hex digits each, hex and keywords in any
// case (Windows spells them both ways), nothing before or after.
std::optional<DeviceIds> ParseDeviceId(const char* deviceId);

// "\MCHP_EP<n>" with n in 1..15 written without leading zeros; the keyword in
// any case. Returns the endpoint number n.
std::optional<std::uint8_t> ParsePipeName(const char* pipeName);

// Where a device sits, for an instance order that survives re-enumeration:
// bus, then the port path (a hub comes before what hangs off it), then the
// address as the last resort when the backend gives no port path.
struct Location {
    std::uint8_t bus = 0;
    std::array<std::uint8_t, 7> ports{}; // USB allows at most 7 tiers
    std::uint8_t depth = 0;              // ports used
    std::uint8_t address = 0;

    std::strong_ordering operator<=>(const Location& other) const;
    bool operator==(const Location& other) const { return std::is_eq(*this <=> other); }
};

struct EndpointInfo {
    std::uint16_t maxPacketSize = 0;
};

// The bulk (or interrupt, which usbfs also runs as bulk) endpoint `address`
// of interface `interfaceNumber` in `config`, in any of its alternate settings.
std::optional<EndpointInfo> FindEndpoint(const libusb_config_descriptor& config,
                                         std::uint8_t interfaceNumber, std::uint8_t address);

// Bytes to ask the device for so that whatever it sends fits: `wanted` rounded
// up to whole packets, at least one packet, so that a packet longer than
// `wanted` lands in our buffer as an overflow we can see instead of in the
// caller's memory.
std::size_t ReadLength(std::uint32_t wanted, std::uint16_t maxPacketSize);

// libusb's time-out for the caller's milliseconds. Windows reads 0 as "do not
// wait" and 0xFFFFFFFF (INFINITE) as "forever"; libusb reads 0 as forever.
unsigned int LibusbTimeout(std::uint32_t timeoutMs);

// libusb's version as one word whose bytes, least significant first, are
// major, minor, micro, nano. A nano above 255 (Debian's is a build number in
// the thousands) is left as 0 rather than cut down to a meaningless byte.
std::uint32_t PackVersion(std::uint16_t major, std::uint16_t minor, std::uint16_t micro,
                          std::uint16_t nano);

// The Windows-numbered last-error code for a libusb return code.
std::uint32_t WindowsError(int libusbCode);

enum class PipeKind : std::uint8_t { Probe, Out, In };

// Pipe handles and the device handles they share. Every pipe of one device
// (key) uses the same Device; the device is handed back for closing when its
// last pipe goes. Handle values count up from `first`, skipping -1, 0, negative
// values and live handles, so a just-closed value is not handed out again
// until the counter wraps around 2^31.
template <typename Key, typename Device> class HandleTable {
public:
    struct Pipe {
        Key key{};
        PipeKind kind = PipeKind::Probe;
        std::uint8_t endpoint = 0; // address, 0x80 set for IN
        std::uint16_t maxPacketSize = 0;
    };
    struct Shared {
        Device device{};
        unsigned pipes = 0;
        bool claimed = false; // interface 0 is ours
    };

    explicit HandleTable(UsbAPI::TPipeHandle first = 1) : FNext(first > 0 ? first : 1) {}

    Shared* FindShared(const Key& key) {
        auto it = FShared.find(key);
        return it == FShared.end() ? nullptr : &it->second;
    }

    const Pipe* Find(UsbAPI::TPipeHandle handle) const {
        auto it = FPipes.find(handle);
        return it == FPipes.end() ? nullptr : &it->second;
    }

    // Registers a pipe on pipe.key's device, storing `device` when the key is
    // new; a pipe other than a probe marks the device claimed. InvalidPipe when
    // out of memory or handles, with the table unchanged.
    UsbAPI::TPipeHandle Add(const Pipe& pipe, const Device& device) noexcept {
        if (FPipes.size() >= static_cast<std::size_t>(INT32_MAX)) {
            return UsbAPI::InvalidPipe;
        }
        const UsbAPI::TPipeHandle handle = NextFree();
        try {
            auto pipeIt = FPipes.emplace(handle, pipe).first;
            try {
                auto [sharedIt, isNew] = FShared.try_emplace(pipe.key);
                if (isNew) {
                    sharedIt->second.device = device;
                }
                ++sharedIt->second.pipes;
                if (pipe.kind != PipeKind::Probe) {
                    sharedIt->second.claimed = true;
                }
            } catch (const std::bad_alloc&) {
                FPipes.erase(pipeIt);
                return UsbAPI::InvalidPipe;
            }
        } catch (const std::bad_alloc&) {
            return UsbAPI::InvalidPipe;
        }
        FNext = Advance(handle);
        return handle;
    }

    // Forgets the pipe. Returns its device when that was the device's last
    // pipe, for the caller to release; nothing for the others and for handles
    // not in the table.
    std::optional<Shared> Remove(UsbAPI::TPipeHandle handle) noexcept {
        auto pipeIt = FPipes.find(handle);
        if (pipeIt == FPipes.end()) {
            return std::nullopt;
        }
        auto sharedIt = FShared.find(pipeIt->second.key);
        FPipes.erase(pipeIt);
        if (sharedIt == FShared.end() || --sharedIt->second.pipes > 0) {
            return std::nullopt;
        }
        Shared last = sharedIt->second;
        FShared.erase(sharedIt);
        return last;
    }

    // Hands every device still open to `release` and empties the table.
    template <typename F> void Clear(F release) noexcept {
        for (auto& [key, shared] : FShared) {
            release(shared);
        }
        FShared.clear();
        FPipes.clear();
    }

    std::size_t PipeCount() const { return FPipes.size(); }
    std::size_t DeviceCount() const { return FShared.size(); }

private:
    static UsbAPI::TPipeHandle Advance(UsbAPI::TPipeHandle h) { return h == INT32_MAX ? 1 : h + 1; }

    UsbAPI::TPipeHandle NextFree() const {
        UsbAPI::TPipeHandle h = FNext;
        while (FPipes.count(h) != 0) {
            h = Advance(h);
        }
        return h;
    }

    UsbAPI::TPipeHandle FNext;
    std::map<UsbAPI::TPipeHandle, Pipe> FPipes;
    std::map<Key, Shared> FShared;
};

} // namespace LibusbDetail
