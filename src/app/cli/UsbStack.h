// The device library usbboard talks through: the platform's backend, then
// each decorator around it. Every thread that drives a board builds its own.
#pragma once

#include "CaptureLibrary.h"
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
    // The one capture file of every stack, shared by the threads (nullptr: none).
    std::shared_ptr<Capture::SharedFile> capture;

    UsbAPI::Library& Top() { return *layers.back(); }
};

// nullptr when the backend cannot be had; *why then says why in one line.
// Each record of every stack goes into `capture` (nullptr: no capture). A
// stack for another thread is made from the first one, `first`, which
// outlives it: it may share what the backend can share between threads.
std::unique_ptr<UsbStack> MakeUsbStack(std::shared_ptr<Capture::SharedFile> capture,
                                       UsbStack* first, std::string* why);

// The platform's part: the backend alone, pushed onto stack.layers.
bool AddBackend(UsbStack& stack, UsbStack* first, std::string* why);

} // namespace Cli
