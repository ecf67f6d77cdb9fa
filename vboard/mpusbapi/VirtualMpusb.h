// The six operations of MPUSBAPI.dll on virtual boards: the firmware and the
// faults of the virtual board, without USB. Our MPUSBAPI.dll (Exports.cpp)
// is one of these.
//
// Behaviour, as the Linux backend's on the virtual bus (see UsbAPI.h):
//  - Boards 0 .. N-1, one at the start; instance i of an open is the i-th of
//    those plugged in. Only "vid_04d8&pid_000c" (any case) counts and opens.
//  - Open: "\MCHP_EP1" in direction 0 (OUT) or 1 (IN), or a null pipe name
//    for a probe that can only be closed. -1 with the last error 87 for a bad
//    argument, 2 for no such board or pipe, 5 when the board refuses it
//    (no-access).
//  - Write hands each 64-byte packet to the firmware while one of the
//    board's two reply buffers is free (PingPong, as on the Linux virtual
//    bus), waiting up to its time-out for a read to free one. Read takes a
//    reply, waiting up to its time-out for one. Both wait asleep. After a
//    failure the last error is 6 for a handle that is not open or of the
//    wrong direction, 121 for a time-out (a write's count is what the board
//    took), 31 for a stall, 1167 once the board was unplugged
//    (the handle stays dead after it is plugged back), 234 when the reply
//    was longer than the read asked for (the asked-for bytes are kept).
//    A late reply is left in the board's buffer once a read has waited out
//    its time-out without it.
//  - Control lines are those of the vboard launcher (plug, unplug, add,
//    version, fault, clear, verbose, status, help), from the environment at
//    start and from the control file before every operation.
// All members lock one mutex, none of them across a wait.
#pragma once

#include "Enumeration.h"
#include "Faults.h"
#include "Firmware.h"
#include "PingPong.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vboard::mpusb {

struct Settings {
    std::string setup;       // control lines run at start, ';' or newline between them
    std::string controlFile; // taken (read and deleted) before every operation; "" for none
    std::string logFile;     // what the launcher prints on stderr, appended; "" for none
    std::string captureFile; // every transfer recorded there (Exports.cpp); "" for none
    std::string replayFile;  // the boards answer as the board recorded there did; "" for none
};

// From VBOARD_SETUP, VBOARD_CONTROL, VBOARD_LOG, VBOARD_CAPTURE and VBOARD_REPLAY.
// Without VBOARD_CONTROL
// the control file is usbboardtest-vboard.txt in the temporary folder.
Settings settingsFromEnvironment();

class VirtualMpusb {
public:
    explicit VirtualMpusb(Settings settings);

    std::uint32_t driverVersion();
    std::uint32_t deviceCount(const char* deviceId);
    std::int32_t open(std::uint32_t instance, const char* deviceId, const char* pipeName,
                      std::uint32_t direction, std::uint32_t reserved);
    std::uint32_t read(std::int32_t handle, void* data, std::uint32_t wanted, std::uint32_t* count,
                       std::uint32_t timeoutMs);
    std::uint32_t write(std::int32_t handle, const void* data, std::uint32_t length,
                        std::uint32_t* count, std::uint32_t timeoutMs);
    std::uint32_t close(std::int32_t handle);

    // Runs one control line; returns what the launcher would print ("" for
    // nothing), an error too.
    std::string control(const std::string& line);

    // Where the boards sit on the bus a capture numbers them by: bus 1, and
    // from 2 on a new device address at each plugging in, as a hub gives
    // them. False for a handle that is not open.
    static constexpr std::uint16_t Bus = 1;
    bool address(std::int32_t handle, std::uint16_t* bus, std::uint8_t* device);
    // Called, under the lock, for each board plugged in from now on and at
    // once for those plugged in already: its address, and what it answers
    // to the hub driver's requests (its recorded descriptors when replaying).
    using PlugObserver = std::function<void(std::uint8_t address, const Capture::DeviceAnswer&)>;
    void setPlugObserver(PlugObserver observer);

private:
    struct BoardState {
        Firmware firmware;
        FaultSet faults;
        bool plugged = true;
        unsigned generation = 0; // counts plug-ins; a handle holds the one it was opened in
        PingPong in;             // replies on endpoint 1 IN
        bool inStalled = false;
        std::uint8_t address = 0; // while plugged in
    };
    enum class Kind { Probe, Out, In };
    struct Pipe {
        std::size_t board = 0;
        unsigned generation = 0;
        Kind kind = Kind::Probe;
    };

    // Caller holds mutex_.
    void takeControlFile();
    std::string controlLocked(const std::string& line);
    void log(const std::string& line);
    void plug(std::size_t board, bool plugged);
    // The pipe of `handle` if it is open, of `kind`, on a board still there;
    // else sets the last error and returns nullptr.
    BoardState* usable(std::int32_t handle, Kind kind);
    // Gives a board plugged in its address and tells the observer.
    void attach(std::size_t board);
    Capture::DeviceAnswer descriptorsOf(std::size_t board);

    // Waits for a reply, or a free buffer, asleep, and looks at the control
    // file every Slice ms meanwhile, so that an unplug ends them. False once
    // `timeoutMs` has passed since `start`.
    bool wait(std::unique_lock<std::mutex>& lock, std::uint32_t start, std::uint32_t timeoutMs);

    std::mutex mutex_;
    std::condition_variable changed_; // a reply came or went, a board was plugged
    Settings settings_;
    std::vector<BoardState> boards_;
    std::map<std::int32_t, Pipe> pipes_;
    std::int32_t nextHandle_ = 1;
    std::uint8_t lastAddress_ = 1; // the root hub's
    PlugObserver onPlug_;
    bool verbose_ = false;
};

} // namespace vboard::mpusb
