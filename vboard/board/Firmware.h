// The board's firmware as the virtual board runs it: one packet in, at most one
// reply out, and the state of LED 3. It knows nothing of USB; the usbfs
// emulation feeds it the packets of endpoint 1 OUT and queues its replies on
// endpoint 1 IN.
#pragma once

#include "Faults.h"
#include "Replay.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vboard {

struct FirmwareVersion {
    std::uint8_t major = 1;
    std::uint8_t minor = 0;
    friend bool operator==(const FirmwareVersion&, const FirmwareVersion&) = default;
};

class Firmware {
public:
    explicit Firmware(FirmwareVersion version = {}) : version_(version) {}

    // Handles one OUT packet. Returns the reply packet, or nothing for a
    // command without a reply (LED switch) and for anything the firmware does
    // not understand.
    std::vector<std::uint8_t> receive(std::span<const std::uint8_t> packet);
    // receive(), then what `faults` make of its reply; a recorded stall or
    // departure comes instead, the faults left armed.
    FaultSet::Outcome exchange(std::span<const std::uint8_t> packet, FaultSet& faults);
    // Replay: true, taking it, when the recorded board stalled its OUT
    // endpoint on this request instead of taking it.
    bool stallsOut(std::span<const std::uint8_t> packet) {
        return recording_ && recording_->stallsOut(packet);
    }

    bool led3() const { return led3_; }
    FirmwareVersion version() const { return version_; }
    void setVersion(FirmwareVersion version) { version_ = version; }

    // Power-up: the LED is dark again; the version lives in flash and stays.
    void powerUp() { led3_ = false; }

    // Replay: a request the recording saw gets its recorded answer (none
    // included); the firmware still runs it, for the LED's sake.
    void setRecording(std::shared_ptr<Recording> recording) { recording_ = std::move(recording); }
    bool replaying() const { return recording_ != nullptr; }
    // Whether the last receive() answered from the recording.
    bool answeredFromRecording() const { return fromRecording_; }
    // The recorded board's descriptor for a GET_DESCRIPTOR, when replaying
    // a recording that saw it.
    std::optional<std::vector<std::uint8_t>> recordedDescriptor(std::uint16_t value,
                                                                std::uint16_t index) const {
        return recording_ ? recording_->descriptor(value, index) : std::nullopt;
    }

private:
    std::vector<std::uint8_t> model(std::span<const std::uint8_t> packet);

    FirmwareVersion version_;
    bool led3_ = false;
    std::shared_ptr<Recording> recording_;
    bool fromRecording_ = false;
    Recording::Answer::Kind recorded_ = Recording::Answer::Kind::Reply;
};

} // namespace vboard
