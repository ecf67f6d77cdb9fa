// The device library usbboard talks through: the platform's backend, then
// each decorator around it. Every thread that drives a board builds its own.
#pragma once

#include "UsbAPI.h"
#include "UsbInventory.h"

#include <memory>
#include <string>
#include <vector>

namespace Cli {

struct UsbStack {
    // layers.front() is the backend, layers.back() what the checks call.
    std::vector<std::unique_ptr<UsbAPI::Library>> layers;
    // The backend's bus, port and serial, when it can tell (nullptr if not).
    UsbAPI::Inventory* inventory = nullptr;

    UsbAPI::Library& Top() { return *layers.back(); }
};

// nullptr when the backend cannot be had; *why then says why in one line.
// `capture` names the capture file given by --capture (empty: none). A stack
// for another thread is made from the first one, `first`, which outlives it:
// it may share what the backend can share between threads.
std::unique_ptr<UsbStack> MakeUsbStack(const std::string& capture, UsbStack* first,
                                       std::string* why);

} // namespace Cli
