// Where a board sits and what it calls itself, for a backend that can tell.
//
// Kept beside UsbAPI::Library rather than in it: the window never asks, the
// vendor's DLL cannot answer, and a decorator around a Library need not pass
// it on. Callers hold the backend's Inventory next to the Library they use.
#pragma once

#include <cstdint>
#include <string>

namespace UsbAPI {

struct Whereabouts {
    std::uint32_t bus = 0;
    std::string port;   // the port path, "1" or "1.4"; empty when unknown
    std::string serial; // empty when the board has none or did not say
};

class Inventory {
public:
    virtual ~Inventory() = default;
    // Instance `instance` of `deviceId`, numbered as Library::Open numbers
    // them. false when there is no such instance. The serial string only
    // with `serial`: reading it opens the device.
    virtual bool Locate(std::uint32_t instance, const char* deviceId, bool serial,
                        Whereabouts& where) = 0;

protected:
    Inventory() = default;
    Inventory(const Inventory&) = default;
    Inventory& operator=(const Inventory&) = default;
};

} // namespace UsbAPI
