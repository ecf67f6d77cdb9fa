// The faults a virtual board can be told to show, and how they bend one
// exchange (a command on endpoint 1 OUT and its reply on endpoint 1 IN).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vboard {

enum class Fault {
    NoReply,    // the command gets no answer: the read times out
    ShortReply, // the reply loses its last byte
    LongReply,  // the reply gains a byte (0x00)
    WrongCode,  // the reply's command byte is one more than the request's
    StallOut,   // endpoint 1 OUT stalls instead of taking the command
    StallIn,    // endpoint 1 IN stalls instead of answering
    Gone,       // the board disappears between the command and its reply
    NoAccess,   // opening the board is refused (EACCES, LIBUSB_ERROR_ACCESS)
    Late,       // the reply comes once the read has given up, and waits for the next
};
inline constexpr std::array<Fault, 9> AllFaults{
    Fault::NoReply, Fault::ShortReply, Fault::LongReply, Fault::WrongCode, Fault::StallOut,
    Fault::StallIn, Fault::Gone,       Fault::NoAccess,  Fault::Late};

// Once: the next exchange (for NoAccess the next open) shows the fault, then it
// is off. Faults that bend a reply wait for a command that has one. A stalled
// endpoint stays halted until the host clears it, as a real one does; Always
// stalls it again on every transfer.
enum class FaultMode { Off, Once, Always };

std::string_view faultName(Fault fault); // "no-reply", "short-reply", ...
std::optional<Fault> parseFault(std::string_view name);
std::string_view faultModeName(FaultMode mode); // "off", "once", "always"
std::optional<FaultMode> parseFaultMode(std::string_view name);

class FaultSet {
public:
    void set(Fault fault, FaultMode mode) { modes_[index(fault)] = mode; }
    FaultMode mode(Fault fault) const { return modes_[index(fault)]; }
    void clear() { modes_.fill(FaultMode::Off); }
    bool any() const;

    // True when the fault is armed; a Once fault disarms itself on the way.
    bool take(Fault fault);

    // What the faults make of one command's reply (empty: the command has none).
    struct Outcome {
        bool vanish = false;  // the board goes away instead of answering
        bool stallIn = false; // endpoint 1 IN halts instead of answering
        bool late = false;    // `reply` is held until the host's read gave up
        std::vector<std::uint8_t> reply;
    };
    Outcome shapeReply(std::vector<std::uint8_t> reply);

private:
    static std::size_t index(Fault fault) { return static_cast<std::size_t>(fault); }
    std::array<FaultMode, AllFaults.size()> modes_{};
};

} // namespace vboard
