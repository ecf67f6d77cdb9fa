// This build's device library, made the one way every program makes it.
// Each backend's folder defines MakeBackend and the CMake target
// usbapi_backend that carries it; the rest of the tree names neither the
// backend's class nor its target.
#pragma once

#include "UsbAPI.h"
#include "UsbInventory.h"

#include <memory>
#include <string>

namespace UsbAPI {

struct Backend {
    std::unique_ptr<Library> library; // nullptr when it cannot be had
    Inventory* inventory = nullptr;   // where boards sit, when the backend can tell
};

// OnFirstUse: the backend does its start-up work (a bus scan) on its first
// count or open, so that a window need not wait for it before it paints.
enum class BackendStart { Now, OnFirstUse };

// `first`, when given, is a backend made before, for another thread, that
// outlives the new one: the two may share what the backend can share between
// threads. Without a library, *why says why in one line.
Backend MakeBackend(BackendStart start, Library* first, std::string* why);

} // namespace UsbAPI
