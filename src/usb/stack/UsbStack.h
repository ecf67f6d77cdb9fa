// The device library as every program uses it: this build's backend, the
// capture right on it when there is one (so that what the guard reads away
// is recorded too), and the stale-reply guard on top. The window makes one;
// usbboard one for each thread that drives a board.
#pragma once

#include "CaptureLibrary.h"
#include "UsbAPI.h"
#include "UsbBackend.h"
#include "UsbInventory.h"

#include <memory>
#include <string>
#include <vector>

struct UsbStack {
    // layers.front() is the backend, layers.back() what the program calls.
    std::vector<std::unique_ptr<UsbAPI::Library>> layers;
    // The backend's bus, port and serial, when it can tell (nullptr if not).
    UsbAPI::Inventory* inventory = nullptr;
    // The capture file its records go into (nullptr: none), for the stacks
    // of other threads.
    std::shared_ptr<Capture::SharedFile> capture;

    UsbStack() = default;
    UsbStack(const UsbStack&) = delete;
    UsbStack& operator=(const UsbStack&) = delete;
    // Top first: each layer goes before the one it wraps.
    ~UsbStack() {
        while (!layers.empty()) {
            layers.pop_back();
        }
    }

    UsbAPI::Library& Top() { return *layers.back(); }

    struct Wanted {
        // The records go into this file (nullptr: none) ...
        std::shared_ptr<Capture::SharedFile> capture;
        // ... or, when this is set, into the file $USBBOARDTEST_CAPTURE
        // names, created once the backend stands; a file that cannot be
        // created is told here, and the stack has no capture.
        Capture::Report captureFromEnvironment;
        // The first stack, for a stack of another thread; it outlives this one.
        UsbStack* first = nullptr;
        UsbAPI::BackendStart start = UsbAPI::BackendStart::Now;
    };
};

// nullptr when the backend cannot be had; *why then says why in one line.
std::unique_ptr<UsbStack> MakeUsbStack(const UsbStack::Wanted& wanted, std::string* why);
