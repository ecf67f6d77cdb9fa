// Virtual boards for tests, benchmarks and the `vboard` launcher.
//
// A VirtualBus puts emulated boards (04D8:000C, full speed, bulk endpoints
// 0x01 / 0x81) on a USB bus that unmodified libusb code takes for real:
// umockdev's preload library redirects /sys and /dev/bus/usb into a testbed
// directory, and this library answers the usbfs ioctls of every board's node
// with the board's firmware behind them.
//
//   int main(int argc, char** argv) {
//       vboard::ensurePreloaded(argc, argv); // first, before anything else
//       vboard::VirtualBus bus(2);           // two boards, firmware 1.0
//       libusb_context* ctx = nullptr;
//       libusb_init(&ctx);                   // sees both boards
//       ...
//   }
//
// Rules of use:
//  - ensurePreloaded() must come first in main(): it re-executes the program
//    under the preload libraries when they are missing, and then creates the
//    process's testbed. Child processes inherit both, so a program started
//    from here (lsusb, a second test binary) sees the same boards. A process
//    that inherits a testbed (UMOCKDEV_DIR), as one run by the launcher does,
//    sees that one's boards until it makes a VirtualBus of its own.
//  - Every VirtualBus of a process shares that one testbed, which lives until
//    the process exits; libusb contexts may therefore outlive a bus and see
//    the boards of the next. A context created before ensurePreloaded() sees
//    the real bus and never the virtual one.
//  - Boards are numbered per bus, 0 .. boardCount() - 1; an index outside
//    that range throws std::out_of_range. Serials are distinct across all
//    buses of the process.
//  - All members are thread-safe. The usbfs side runs on a thread of its
//    own, so libusb calls may block in this process without deadlock.
//  - Unplugging takes the board off the bus as the kernel does: pending
//    transfers fail with LIBUSB_ERROR_NO_DEVICE, the device leaves libusb's
//    list (hotplug "left" event), later calls on open handles fail with
//    LIBUSB_ERROR_NO_DEVICE. Plugging it back gives it a new device address;
//    its firmware restarts with LED 3 off and keeps its version.
//  - The boards hang off the bus's root hub (1d6b:0001, device 1), which has
//    MaxBoards ports: a process has at most that many boards, on all its
//    buses together, and addBoard() throws std::length_error past it.
//  - Each board holds at most ReplyBuffers unread replies; while they are
//    full it NAKs OUT packets, so a write times out, as a PIC's does.
#pragma once

#include "Faults.h"
#include "Firmware.h"
#include "PingPong.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vboard {

// Re-executes the process under libvboard_preload.so and umockdev's
// libumockdev-preload.so.0 unless it already runs under both, then creates the
// process's testbed (setting UMOCKDEV_DIR) unless one is inherited, and sets
// a 1 ns timer slack, which cuts the emulated ioctl round trip by about a
// third. Returns only when preloaded; exits with status 127 after a message
// when that cannot be done.
// Environment: VBOARD_PRELOAD_LIB overrides the path of libvboard_preload.so.
void ensurePreloaded(int argc, char** argv);

// True when this process runs under both preload libraries.
bool preloaded();

// The LD_PRELOAD value a process needs to see the virtual boards.
std::string preloadValue();

// How long a transfer takes. Fast: what the emulation costs (well under a
// millisecond). FullSpeed: what a full-speed bus allows: 1 ms frames, at most
// 19 bulk packets of 64 bytes in one, and a reply no earlier than the frame
// after its command's.
enum class Timing { Fast, FullSpeed };

enum class EventKind {
    Plugged,   // the board appeared on the bus
    Unplugged, // the board left the bus
    Received,  // the firmware received an OUT packet (`packet`)
    Sent,      // the firmware queued a reply on IN (`packet`, after faults)
    Led,       // LED 3 changed to `led`
};

struct Event {
    EventKind kind = EventKind::Plugged;
    int board = 0; // index on its bus
    std::vector<std::uint8_t> packet;
    bool led = false;
    bool recorded = false; // Sent while replaying: the recording's answer, not the firmware's
};

// Called once per event, on the thread that caused it (for packets and LED
// changes the testbed's worker thread). It must return quickly and must not
// call libusb on this process's virtual boards; it may call the VirtualBus.
// The destructor's unplugs are reported too: remove an observer that refers
// to shorter-lived objects (setObserver({})) before they go.
using Observer = std::function<void(const Event&)>;

class VirtualBus {
public:
    static constexpr int MaxBoards = 31;
    static constexpr int ReplyBuffers = PingPong::Buffers;

    // `boards` boards, all plugged in, all with firmware `version`.
    explicit VirtualBus(int boards = 1, FirmwareVersion version = {});
    // Unplugs the bus's boards.
    ~VirtualBus();
    VirtualBus(const VirtualBus&) = delete;
    VirtualBus& operator=(const VirtualBus&) = delete;

    // A further board, plugged in. Returns its index.
    int addBoard(FirmwareVersion version = {});
    int boardCount() const;

    // Both return false when the board already was in that state.
    bool plug(int board);
    bool unplug(int board);
    bool plugged(int board) const;

    // Takes effect from the next command.
    void setVersion(int board, FirmwareVersion version);
    // The board answers as the recorded one did (Replay.h), from the next
    // command; requests the recording never saw go to the firmware.
    void replay(int board, const Recording& recording);
    FirmwareVersion version(int board) const;

    // See FaultMode for Once and Always. fault() reads Off again once a Once
    // fault has fired.
    void setFault(int board, Fault fault, FaultMode mode);
    FaultMode fault(int board, Fault fault) const;
    void clearFaults(int board);

    bool led3(int board) const;
    // The OUT packets the board's firmware received since the bus was made
    // (or clearReceived), in order, the last 100000 of them; plugging does
    // not clear it. A packet stalled on OUT never reached the firmware and is
    // not in the log.
    std::vector<std::vector<std::uint8_t>> received(int board) const;
    void clearReceived(int board);

    std::string serial(int board) const;
    static int busNumber();
    // The device address (devnum), 0 while unplugged.
    int address(int board) const;
    // "/dev/bus/usb/BBB/DDD", as libusb opens it; empty while unplugged.
    std::string devnode(int board) const;

    // Replaces the observer (an empty function removes it). Returns once
    // events already being delivered have reached the previous one, so that
    // what it refers to may go; called from an observer it does not wait.
    void setObserver(Observer observer);

    // Of every bus in the process, from the next transfer on; Fast at first.
    static void setTiming(Timing timing);
    static Timing timing();

    // From now on, every transfer of every client on the process's bus goes
    // into a pcap capture at `path`, as usbmon would record it there:
    // control requests with their setup packets, bulk traffic, and the
    // device descriptor read again after a reset. False, with *error set,
    // when the file cannot be created.
    static bool startCapture(const std::string& path, std::string* error);
    // The same into `fd`, open for writing, which it takes; `name` for messages.
    static bool startCapture(int fd, const std::string& name, std::string* error);

    // The process's testbed directory (UMOCKDEV_DIR).
    static std::string testbedDir();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vboard
