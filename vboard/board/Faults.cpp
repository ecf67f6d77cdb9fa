#include "Faults.h"

#include <algorithm>

namespace vboard {

namespace {
constexpr std::array<std::string_view, 3> ModeNames{"off", "once", "always"};
} // namespace

std::string_view faultName(Fault fault) {
    return FaultTable[static_cast<std::size_t>(fault)].name;
}

std::optional<Fault> parseFault(std::string_view name) {
    for (const FaultInfo& f : FaultTable) {
        if (f.name == name) {
            return f.fault;
        }
    }
    return std::nullopt;
}

std::string_view faultModeName(FaultMode mode) {
    return ModeNames[static_cast<std::size_t>(mode)];
}

std::optional<FaultMode> parseFaultMode(std::string_view name) {
    auto it = std::find(ModeNames.begin(), ModeNames.end(), name);
    if (it == ModeNames.end()) {
        return std::nullopt;
    }
    return static_cast<FaultMode>(it - ModeNames.begin());
}

bool FaultSet::any() const {
    return std::any_of(modes_.begin(), modes_.end(),
                       [](FaultMode m) { return m != FaultMode::Off; });
}

bool FaultSet::take(Fault fault) {
    FaultMode& mode = modes_[index(fault)];
    if (mode == FaultMode::Off) {
        return false;
    }
    if (mode == FaultMode::Once) {
        mode = FaultMode::Off;
    }
    return true;
}

FaultSet::Outcome FaultSet::shapeReply(std::vector<std::uint8_t> reply) {
    Outcome out;
    // Tried before the empty check, so it also strikes a command that has no reply; the faults
    // below stay armed until one has.
    if (take(Fault::Gone)) {
        out.vanish = true;
        return out;
    }
    if (reply.empty()) {
        return out;
    }
    if (take(Fault::StallIn)) {
        out.stallIn = true;
        return out;
    }
    if (take(Fault::NoReply)) {
        return out;
    }
    if (take(Fault::ShortReply)) {
        reply.pop_back();
    }
    // Together with ShortReply the length evens out: 01 02 03 loses 03, then gains 00.
    if (take(Fault::LongReply)) {
        reply.push_back(0x00);
    }
    if (take(Fault::WrongCode) && !reply.empty()) {
        reply[0] = static_cast<std::uint8_t>(reply[0] + 1);
    }
    // Emptiness is tested first, so a Once Late stays armed when there is nothing to hold back.
    out.late = !reply.empty() && take(Fault::Late);
    out.reply = std::move(reply);
    return out;
}

} // namespace vboard
