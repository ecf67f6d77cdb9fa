/*
 * Turns an event into the bytes of a usbmon record, and supplies two of the values such an event
 * holds: a status made from a library error code, and the wall-clock time. Integers go through one
 * little-endian writer at fixed offsets, so the record is the same whatever the host's byte order.
 * Nothing here keeps state between calls.
 */
#include "Usbmon.h"

#include "UsbAPI.h"

#include <algorithm>
#include <chrono>

namespace Usbmon {

std::int32_t StatusOf(std::uint32_t windowsError) {
    namespace E = UsbAPI::Error;
    switch (windowsError) {
    case E::Success:
        return 0;
    case E::SemTimeout:
        return TimedOut;
    case E::GenFailure:
        return Pipe;
    case E::DeviceNotConnected:
    case E::InvalidHandle:
    case E::FileNotFound:
        return NoDevice;
    case E::MoreData:
        return Overflow;
    case E::AccessDenied:
        return AccessDenied;
    case E::OperationAborted:
        return Cancelled;
    // A code without a case of its own still gives a negative status, so it cannot read as
    // success.
    default:
        return Protocol;
    }
}

namespace {

// Lowest byte first: 0x0102 in 2 bytes is stored as 02 01. `out` must already reach at + bytes, as
// nothing grows here.
void Put(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

} // namespace

std::vector<std::uint8_t> Encode(const Event& e) {
    // Data past MaxData is cut off while `length` keeps its full value: 70000 bytes give 65472
    // captured.
    const std::size_t captured = std::min(e.data.size(), MaxData);
    // Zero-filled, so header fields not set below read as 0.
    std::vector<std::uint8_t> out(HeaderSize + captured);
    const bool in = (e.endpoint & 0x80) != 0;
    Put(out, 0, e.id, 8);
    out[8] = static_cast<std::uint8_t>(e.type);
    out[9] = e.transfer;
    out[10] = e.endpoint;
    out[11] = e.device;
    Put(out, 12, e.bus, 2);
    out[14] = e.hasSetup ? 0 : '-';
    // With no data the kernel says why: an IN submission has none yet, an OUT
    // completion gave it with its submission.
    if (captured == 0) {
        out[15] = e.type == Submission && in ? '<' : (e.type == Completion && !in ? '>' : 0);
    }
    Put(out, 16, static_cast<std::uint64_t>(e.time.seconds), 8);
    Put(out, 24, static_cast<std::uint32_t>(e.time.microseconds), 4);
    Put(out, 28, static_cast<std::uint32_t>(e.status), 4);
    Put(out, 32, e.length, 4);
    Put(out, 36, captured, 4);
    if (e.hasSetup) {
        std::copy(std::begin(e.setup), std::end(e.setup), out.begin() + 40);
    }
    // interval, start_frame: 0 for bulk and control; ndesc 0.
    Put(out, 56, in ? DirInFlag : 0, 4);
    std::copy_n(e.data.begin(), captured, out.begin() + HeaderSize);
    return out;
}

Time Now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    // 1500000 microseconds become 1 second and 500000 microseconds.
    return {us / 1000000, static_cast<std::int32_t>(us % 1000000)};
}

} // namespace Usbmon
