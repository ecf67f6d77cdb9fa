// The board's steps as usbboard runs them, each with its time and, when it
// fails, the window's own lines for the failure.
#pragma once

#include "BoardCommands.h"
#include "UsbAPI.h"
#include "UsbInventory.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Cli {

enum class Status { Passed, Failed, Skipped };

struct Step {
    std::string name;
    Status status = Status::Skipped;
    double ms = 0;
    // On success what the window would log (the version, the data rows);
    // on failure the window's lines for it, then any further detail.
    std::vector<std::string> lines;
    std::optional<std::uint32_t> code; // the library's last error, when it gave one
};

// What a run does after its open: rows of the command table, in order.
using Plan = std::vector<const BoardOps::Command*>;
// The check: every row.
Plan CheckPlan();

// One board as the survey found it.
struct Found {
    std::uint32_t index = 0;
    bool opens = false;
    std::uint32_t code = 0; // the probe's last error when it did not open
    std::optional<UsbAPI::Whereabouts> where;
};

// Every board with UsbAPI::DeviceId. With `probe`, or without an inventory,
// as the window's survey finds them: instances that open, and those whose
// open failed for another reason than there being no such instance, with
// their serials. Otherwise every instance the inventory places, unopened:
// the checks' own opens tell. `attached` gets the library's count.
std::vector<Found> Survey(UsbAPI::Library& usb, UsbAPI::Inventory* inventory, bool probe,
                          std::uint32_t& attached);

// One run of `plan` on the board `found`: the open, then a step per row,
// named as the row is. A step after a failed one is skipped; the pipes are closed at the end
// whatever happened. A serial the survey did not read is read once the pipes are open.
std::vector<Step> Run(UsbAPI::Library& usb, UsbAPI::Inventory* inventory, Found& found,
                      const Plan& plan, std::uint32_t timeoutMs, std::string& firmware);

} // namespace Cli
