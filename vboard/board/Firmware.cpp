#include "Firmware.h"

#include "BoardProtocol.h"

namespace vboard {

std::vector<std::uint8_t> Firmware::receive(std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> reply = model(packet);
    fromRecording_ = false;
    recorded_ = Recording::Answer::Kind::Reply;
    if (recording_) {
        if (auto recorded = recording_->answer(packet)) {
            fromRecording_ = true;
            recorded_ = recorded->kind;
            return recorded->reply;
        }
    }
    return reply;
}

FaultSet::Outcome Firmware::exchange(std::span<const std::uint8_t> packet, FaultSet& faults) {
    std::vector<std::uint8_t> reply = receive(packet);
    FaultSet::Outcome out;
    switch (recorded_) {
    case Recording::Answer::Kind::Left:
        out.vanish = true;
        return out;
    case Recording::Answer::Kind::StallIn:
        out.stallIn = true;
        return out;
    case Recording::Answer::Kind::StallOut: // asked for before the board took it
    case Recording::Answer::Kind::Reply:
        break;
    }
    return faults.shapeReply(std::move(reply));
}

std::vector<std::uint8_t> Firmware::model(std::span<const std::uint8_t> packet) {
    if (packet.empty()) {
        return {};
    }
    switch (packet[Board::OffCommand]) {
    case Board::CmdReadVersion: {
        std::vector<std::uint8_t> reply(Board::VersionReplyLength);
        reply[Board::OffCommand] = Board::CmdReadVersion;
        reply[Board::OffCount] = Board::VersionBytes;
        reply[Board::OffVersionMinor] = version_.minor;
        reply[Board::OffVersionMajor] = version_.major;
        return reply;
    }
    case Board::CmdWriteReadData:
        return {packet.begin(), packet.end()};
    case Board::CmdSwitchLed:
        // A request too short to carry the state is dropped, as the real
        // firmware's length check would.
        if (packet.size() >= Board::LedRequestLength) {
            led3_ = packet[Board::OffLedState] != Board::LedOff;
        }
        return {};
    default:
        return {};
    }
}

} // namespace vboard
