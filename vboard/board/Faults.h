// The faults a virtual board can be told to show, and how they bend one
// exchange (a command on endpoint 1 OUT and its reply on endpoint 1 IN).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace vboard {

enum class Fault {
    NoReply,
    ShortReply,
    LongReply,
    WrongCode,
    StallOut,
    StallIn,
    Gone,
    NoAccess,
    Late
};

// Every fault, in the enum's order, with the name the control lines, the
// launcher's options and the READMEs give it, and what it does: the one list
// the launcher's help, the control language and our MPUSBAPI.dll read.
struct FaultInfo {
    Fault fault;
    std::string_view name;
    std::string_view help;
};
inline constexpr FaultInfo FaultTable[] = {
    {Fault::NoReply, "no-reply", "the command gets no answer: the read times out"},
    {Fault::ShortReply, "short-reply", "the reply loses its last byte"},
    {Fault::LongReply, "long-reply", "the reply gains a byte (0x00)"},
    {Fault::WrongCode, "wrong-code", "the reply's command byte is the request's + 1"},
    {Fault::StallOut, "stall-out", "endpoint 1 OUT stalls instead of taking the command"},
    {Fault::StallIn, "stall-in", "endpoint 1 IN stalls instead of answering"},
    {Fault::Gone, "gone", "the board leaves between the command and its reply"},
    {Fault::NoAccess, "no-access", "opening the board is refused (access denied)"},
    {Fault::Late, "late", "the reply comes once the read gave up, for the next read"},
};

inline constexpr std::array<Fault, std::size(FaultTable)> AllFaults = [] {
    std::array<Fault, std::size(FaultTable)> all{};
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = FaultTable[i].fault;
    }
    return all;
}();
static_assert(
    [] {
        for (std::size_t i = 0; i < std::size(FaultTable); ++i) {
            if (static_cast<std::size_t>(FaultTable[i].fault) != i) {
                return false;
            }
        }
        return true;
    }(),
    "FaultTable lists the faults in the enum's order");

// Once: the next exchange (for NoAccess the next open) shows the fault, then it
// is off. Faults that bend a reply wait for a command that has one. A stalled
// endpoint stays halted until the host clears it, as a real one does; Always
// stalls it again on every transfer.
enum class FaultMode { Off, Once, Always };

std::string_view faultName(Fault fault); // FaultTable's name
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
