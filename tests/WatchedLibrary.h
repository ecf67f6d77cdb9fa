// A device library passed through to another, watched on the way: the pipes
// its caller holds open, by direction, and how long the last exchange took,
// from the start of its write to the end of its read. What a recording fake
// shows, for a caller on a real library (the window on libusb, on a virtual
// board), without the caller's help.
#pragma once

#include "UsbAPI.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

class WatchedLibrary : public UsbAPI::PassThrough {
public:
    explicit WatchedLibrary(UsbAPI::Library& inner) : PassThrough(inner) {}

    // Pipes opened in `direction` and not closed since.
    std::size_t Held(std::uint32_t direction) const {
        std::size_t n = 0;
        for (const auto& [handle, dir] : FOpen) {
            n += dir == direction ? 1 : 0;
        }
        return n;
    }
    std::size_t Held() const { return FOpen.size(); }
    // From the last write's start to the end of the read that followed it.
    std::chrono::steady_clock::duration LastExchange() const { return FReadEnd - FWriteStart; }
    // Called before each write, ahead of its time stamp (a benchmark's wait
    // for a given moment).
    void BeforeWrite(std::function<void()> call) { FBeforeWrite = std::move(call); }

    UsbAPI::TPipeHandle Open(std::uint32_t instance, const char* deviceId, const char* pipeName,
                             std::uint32_t direction, std::uint32_t reserved) override {
        const UsbAPI::TPipeHandle h =
            FInner.Open(instance, deviceId, pipeName, direction, reserved);
        if (h != UsbAPI::InvalidPipe) {
            FOpen.emplace(h, direction);
        }
        return h;
    }
    std::uint32_t Read(UsbAPI::TPipeHandle handle, std::uint8_t* data, std::uint32_t wanted,
                       std::uint32_t* count, std::uint32_t timeoutMs) override {
        const std::uint32_t result = FInner.Read(handle, data, wanted, count, timeoutMs);
        FReadEnd = std::chrono::steady_clock::now();
        return result;
    }
    std::uint32_t Write(UsbAPI::TPipeHandle handle, const std::uint8_t* data, std::uint32_t length,
                        std::uint32_t* count, std::uint32_t timeoutMs) override {
        if (FBeforeWrite) {
            FBeforeWrite();
        }
        FWriteStart = std::chrono::steady_clock::now();
        return FInner.Write(handle, data, length, count, timeoutMs);
    }
    void Close(UsbAPI::TPipeHandle handle) override {
        FInner.Close(handle);
        const auto it = FOpen.find(handle);
        if (it != FOpen.end()) {
            FOpen.erase(it);
        }
    }

private:
    std::multimap<UsbAPI::TPipeHandle, std::uint32_t> FOpen;
    std::chrono::steady_clock::time_point FWriteStart{};
    std::chrono::steady_clock::time_point FReadEnd{};
    std::function<void()> FBeforeWrite;
};
