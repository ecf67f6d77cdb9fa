/*
 * Emulates USB boards in memory behind six driver-style calls, so a program can open, write and
 * read them without hardware. Apart from the version query, each of these calls takes the one
 * mutex; all but close also run pending control-file lines first, so boards may come, go or change
 * faults between calls. A write passes packets to a board's firmware and queues the replies, and a
 * read takes them from that queue. Whichever side has to wait sleeps on the shared condition
 * variable. Handles remember the board's index and plug generation, which are checked again after
 * each wait.
 */
#include "VirtualMpusb.h"

#include "BoardProtocol.h"
#include "Control.h"
#include "UsbAPI.h"
#include "UsbDescriptors.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <variant>

namespace vboard::mpusb {

namespace E = UsbAPI::Error;
using launcher::Command;

namespace {

// A null first argument matches nothing, but the second must not be null. The loop stops at the
// shorter text, so the final comparison is true only when both ended together: "abc" against
// "abcd" compares '\0' with 'd' and fails.
bool SameText(const char* a, const char* b) {
    if (a == nullptr) {
        return false;
    }
    while (*a != '\0' && *b != '\0') {
        // tolower is undefined for negative values, which a plain char above 127 can be, hence the
        // casts.
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b))) {
            return false;
        }
        ++a;
        ++b;
    }
    return *a == *b;
}

// The variable's value; `fallback` when it is not set, "" when set empty.
std::string Env(const char* name, const std::string& fallback) {
    char value[32768];
    // A return of 0 means either unset or set but empty, and only the last error tells them apart.
    // It is reset first so that a stale ERROR_ENVVAR_NOT_FOUND cannot turn an empty value into the
    // fallback.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    if (n == 0) {
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? fallback : std::string();
    }
    // For a value that does not fit, the call returns the size needed and the buffer is not
    // usable, so the fallback is taken.
    return n < sizeof value ? std::string(value, n) : fallback;
}

// Returns the 0 that read and write give for failure, so that they can set the error and leave in
// one statement.
std::uint32_t Fail(std::uint32_t code) {
    SetLastError(code);
    return 0;
}

std::int32_t OpenFailed(std::uint32_t code) {
    SetLastError(code);
    return UsbAPI::InvalidPipe;
}

} // namespace

Settings settingsFromEnvironment() {
    char temp[MAX_PATH + 1] = {};
    // Returns the length without the terminator, or the size needed when the buffer is too small.
    // Both failures leave the default empty, which turns the control file off unless
    // VBOARD_CONTROL names one.
    const DWORD n = GetTempPathA(sizeof temp, temp);
    const std::string defaultControl =
        n > 0 && n < sizeof temp ? std::string(temp, n) + "usbboardtest-vboard.txt" : "";
    Settings s;
    s.setup = Env("VBOARD_SETUP", "");
    s.controlFile = Env("VBOARD_CONTROL", defaultControl);
    s.logFile = Env("VBOARD_LOG", "");
    s.captureFile = Env("VBOARD_CAPTURE", "");
    s.replayFile = Env("VBOARD_REPLAY", "");
    return s;
}

// Board 0 exists and has its address before any setup line runs, so those lines can already refer
// to it. The recording is loaded before them too, and a recording that fails to load is reported
// without stopping construction.
VirtualMpusb::VirtualMpusb(Settings settings) : settings_(std::move(settings)) {
    boards_.emplace_back();
    attach(0);
    if (!settings_.replayFile.empty()) {
        std::string why;
        if (auto recording = Recording::Load(settings_.replayFile, &why)) {
            boards_[0].firmware.setRecording(std::make_shared<Recording>(*recording));
        } else {
            // Where a user of the DLL looks: its log, and stderr.
            log("VBOARD_REPLAY: " + why);
            std::fprintf(stderr, "MPUSBAPI.dll: VBOARD_REPLAY: %s\n", why.c_str());
        }
    }
    std::string lines = settings_.setup;
    // Makes ';' and newline equal separators, so that getline can split the setup into control
    // lines.
    std::replace(lines.begin(), lines.end(), ';', '\n');
    std::istringstream in(lines);
    // controlLocked expects the mutex to be held. It is not recursive, so control() could not be
    // called from here.
    std::lock_guard lock(mutex_);
    for (std::string line; std::getline(in, line);) {
        if (std::string reply = controlLocked(line); !reply.empty()) {
            log(reply);
        }
    }
}

void VirtualMpusb::log(const std::string& line) {
    if (settings_.logFile.empty()) {
        return;
    }
    // The file is opened and closed for each line, so a line is handed to the system before the
    // call returns.
    std::ofstream(settings_.logFile, std::ios::app) << "vboard: " << line << "\n";
}

void VirtualMpusb::takeControlFile() {
    if (settings_.controlFile.empty()) {
        return;
    }
    // Moved aside first: what a writer adds from now on waits for the next call.
    // No file, no move: that is the common case, one call.
    const std::string taken = settings_.controlFile + ".taken";
    if (!MoveFileExA(settings_.controlFile.c_str(), taken.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return;
    }
    std::vector<std::string> lines;
    {
        std::ifstream in(taken);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
    }
    // The lines are already in memory, so the file can go before they run; each batch is executed
    // once.
    DeleteFileA(taken.c_str());
    for (const std::string& line : lines) {
        if (std::string reply = controlLocked(line); !reply.empty()) {
            log(reply);
        }
    }
}

std::string VirtualMpusb::control(const std::string& line) {
    std::lock_guard lock(mutex_);
    return controlLocked(line);
}

// Does nothing if the board is already in the wanted state, so a repeated plug neither resets the
// firmware nor kills open handles.
void VirtualMpusb::plug(std::size_t board, bool plugged) {
    BoardState& b = boards_[board];
    if (b.plugged == plugged) {
        return;
    }
    b.plugged = plugged;
    // Moves on at unplugging and at plugging in. A handle opened in generation 0 sees 1 after an
    // unplug and 2 after the replug, so it never becomes valid again.
    ++b.generation;
    b.in.clear();
    b.inStalled = false;
    // Wakes sleeping reads and writes, which find their handle dead as soon as they get the lock
    // back.
    changed_.notify_all();
    if (plugged) {
        b.firmware.powerUp();
        attach(board);
    }
    log("board " + std::to_string(board) + (plugged ? " plugged in" : " unplugged"));
}

// Returns the text to show instead of logging it, so that control() can hand it to its caller
// while setup and the control file log it. Errors in the line or in its choice of boards come back
// the same way and change nothing.
std::string VirtualMpusb::controlLocked(const std::string& line) {
    if (launcher::isBlankOrComment(line)) {
        return {};
    }
    auto parsed = launcher::parseCommand(line);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        return "control: " + *error;
    }
    const Command& c = std::get<Command>(parsed);
    auto selected = launcher::boardsOf(c, static_cast<int>(boards_.size()));
    if (auto* error = std::get_if<std::string>(&selected)) {
        return "control: " + *error;
    }
    const std::vector<int>& boards = std::get<std::vector<int>>(selected);
    switch (c.verb) {
    case Command::Verb::Plug:
    case Command::Verb::Unplug:
        for (int b : boards) {
            plug(static_cast<std::size_t>(b), c.verb == Command::Verb::Plug);
        }
        break;
    case Command::Verb::Add:
        // A new board starts out plugged in, so plug() would return early; attach is called
        // directly to give it an address. Growing the vector can move all boards, so a BoardState
        // pointer taken before a control line must not be used after it.
        boards_.emplace_back().firmware.setVersion(c.version);
        attach(boards_.size() - 1);
        return "board " + std::to_string(boards_.size() - 1) + " plugged in";
    case Command::Verb::Version:
        for (int b : boards) {
            boards_[static_cast<std::size_t>(b)].firmware.setVersion(c.version);
        }
        break;
    case Command::Verb::Fault:
        for (int b : boards) {
            boards_[static_cast<std::size_t>(b)].faults.set(c.fault, c.mode);
        }
        break;
    case Command::Verb::Clear:
        for (int b : boards) {
            boards_[static_cast<std::size_t>(b)].faults.clear();
        }
        break;
    case Command::Verb::Verbose:
        verbose_ = c.on;
        break;
    case Command::Verb::Status: {
        std::string out;
        for (int i : boards) {
            const BoardState& b = boards_[static_cast<std::size_t>(i)];
            // log() puts "vboard: " before the first line only, so the separator carries the
            // prefix for each further board.
            out += (out.empty() ? "" : "\nvboard: ") + ("board " + std::to_string(i) + ": ") +
                   (b.plugged ? "plugged" : "unplugged") + ", firmware " +
                   launcher::versionText(b.firmware.version()) + ", LED 3 " +
                   (b.firmware.led3() ? "on" : "off") +
                   ", faults:" + launcher::faultsText([&b](Fault f) { return b.faults.mode(f); });
        }
        return out;
    }
    case Command::Verb::Help:
        return launcher::helpAnswer("vboard: ");
    }
    return launcher::acknowledgement(c);
}

// Version 1.2.3 gives 0x00030201. No member is touched, so no lock is needed.
std::uint32_t VirtualMpusb::driverVersion() {
    // Byte 0 the most significant part, as the library's version word has it.
    return USBTEST_VERSION_MAJOR | (USBTEST_VERSION_MINOR << 8) | (USBTEST_VERSION_PATCH << 16);
}

std::uint32_t VirtualMpusb::deviceCount(const char* deviceId) {
    std::lock_guard lock(mutex_);
    // Comes before the ID check, so waiting control lines run even when the count asked for is of
    // another device.
    takeControlFile();
    if (!SameText(deviceId, UsbAPI::DeviceId)) {
        return 0;
    }
    return static_cast<std::uint32_t>(std::count_if(boards_.begin(), boards_.end(),
                                                    [](const BoardState& b) { return b.plugged; }));
}

// The checks run from the arguments to the pipe name, device ID, instance and access fault, and
// the first that fails decides the last error. A bad argument is thus reported even when no board
// is plugged in.
std::int32_t VirtualMpusb::open(std::uint32_t instance, const char* deviceId, const char* pipeName,
                                std::uint32_t direction, std::uint32_t reserved) {
    std::lock_guard lock(mutex_);
    takeControlFile();
    if (reserved != 0 || direction > UsbAPI::DirIn || deviceId == nullptr) {
        return OpenFailed(E::InvalidParameter);
    }
    if (pipeName != nullptr &&
        !SameText(pipeName,
                  direction == UsbAPI::DirIn ? UsbAPI::InPipeName : UsbAPI::OutPipeName)) {
        return OpenFailed(E::FileNotFound);
    }
    if (!SameText(deviceId, UsbAPI::DeviceId)) {
        return OpenFailed(E::FileNotFound);
    }
    std::size_t board = 0;
    std::uint32_t seen = 0;
    for (; board < boards_.size(); ++board) {
        // seen advances only on plugged boards, because && stops before it otherwise. With boards
        // 0 and 2 plugged and 1 unplugged, instance 1 is board 2.
        if (boards_[board].plugged && seen++ == instance) {
            break;
        }
    }
    if (board == boards_.size()) {
        return OpenFailed(E::FileNotFound);
    }
    if (boards_[board].faults.take(Fault::NoAccess)) {
        return OpenFailed(E::AccessDenied);
    }
    Pipe pipe{board, boards_[board].generation,
              pipeName == nullptr          ? Kind::Probe
              : direction == UsbAPI::DirIn ? Kind::In
                                           : Kind::Out};
    // Handles still open are skipped after the counter has wrapped. It goes from INT32_MAX back to
    // 1, so 0 and negative values are never given out.
    while (pipes_.count(nextHandle_) != 0) {
        nextHandle_ = nextHandle_ == INT32_MAX ? 1 : nextHandle_ + 1;
    }
    const std::int32_t handle = nextHandle_;
    pipes_.emplace(handle, pipe);
    nextHandle_ = nextHandle_ == INT32_MAX ? 1 : nextHandle_ + 1;
    return handle;
}

VirtualMpusb::BoardState* VirtualMpusb::usable(std::int32_t handle, Kind kind) {
    auto it = pipes_.find(handle);
    // A probe handle matches neither Out nor In, so it fails here for both transfers.
    if (it == pipes_.end() || it->second.kind != kind) {
        Fail(E::InvalidHandle);
        return nullptr;
    }
    BoardState& b = boards_[it->second.board];
    if (!b.plugged || b.generation != it->second.generation) {
        Fail(E::DeviceNotConnected);
        return nullptr;
    }
    // Valid only until the next control line, which may add a board and move the others. Callers
    // therefore ask again after each wait.
    return &b;
}

// True means only that some time passed or something changed, so the caller must test its
// condition again. The mutex is free during the sleep but held again on return.
bool VirtualMpusb::wait(std::unique_lock<std::mutex>& lock, std::uint32_t start,
                        std::uint32_t timeoutMs) {
    constexpr std::uint32_t Slice = 50;
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32
    // ms. A time-out of 0 returns false at once, without sleeping.
    const std::uint32_t waited = GetTickCount() - start;
    if (waited >= timeoutMs) {
        return false;
    }
    // Sleeps for a slice or for what is left, whichever is shorter: with 120 ms allowed and 100
    // gone, 20 ms.
    changed_.wait_for(lock, std::chrono::milliseconds(std::min(Slice, timeoutMs - waited)));
    takeControlFile();
    return true;
}

std::uint32_t VirtualMpusb::write(std::int32_t handle, const void* data, std::uint32_t length,
                                  std::uint32_t* count, std::uint32_t timeoutMs) {
    if (count != nullptr) {
        *count = 0;
    }
    // Taken before the lock, so time spent waiting for another call counts towards the time-out.
    const std::uint32_t start = GetTickCount();
    std::unique_lock lock(mutex_);
    takeControlFile();
    BoardState* b = usable(handle, Kind::Out);
    if (b == nullptr) {
        return 0;
    }
    if (count == nullptr || (data == nullptr && length > 0)) {
        return Fail(E::InvalidParameter);
    }
    // Only the first packet is looked at for a stall, before any is executed, so a stalled write
    // reports a count of 0.
    if (b->firmware.stallsOut(std::span(static_cast<const std::uint8_t*>(data),
                                        std::min<std::size_t>(length, Board::MaxPacketSize))) ||
        b->faults.take(Fault::StallOut)) {
        return Fail(E::GenFailure);
    }
    // The index is copied because the handle may be closed by another thread during a wait, while
    // the index stays correct when the vector grows.
    const std::size_t board = pipes_[handle].board;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Each full packet, and the short one that ends the transfer, is a command.
    for (std::uint32_t at = 0; at < length;
         at += static_cast<std::uint32_t>(Board::MaxPacketSize)) {
        // The board NAKs what it could not answer: no command while both
        // reply buffers are full.
        while (b->in.full()) {
            // On a time-out, at is the number of bytes already executed: with 64-byte packets, a
            // 130-byte write blocked at its second packet reports 64.
            if (!wait(lock, start, timeoutMs)) {
                *count = at;
                return Fail(E::SemTimeout);
            }
            if (b = usable(handle, Kind::Out); b == nullptr) {
                *count = at;
                return 0;
            }
        }
        const std::size_t n = std::min<std::size_t>(Board::MaxPacketSize, length - at);
        const std::vector<std::uint8_t> packet(bytes + at, bytes + at + n);
        if (verbose_) {
            log("board " + std::to_string(board) + " OUT: " + launcher::packetText(packet));
        }
        // Remembered so that a change of the LED is logged even when packets are not.
        const bool led = b->firmware.led3();
        FaultSet::Outcome out = b->firmware.exchange(packet, b->faults);
        if (b->firmware.led3() != led) {
            log("board " + std::to_string(board) + ": LED 3 " +
                (b->firmware.led3() ? "on" : "off"));
        }
        if (out.vanish) {
            // The command went out; the board leaves before it answers.
            *count = length;
            // Unplugging changes the generation, so this write still succeeds but the next
            // transfer on the handle fails as not connected. Packets after this one are not
            // executed, though the count covers them.
            plug(board, false);
            return 1;
        }
        // While the IN side is stalled, replies to further commands are dropped, until a read has
        // reported the stall.
        if (out.stallIn) {
            b->inStalled = true;
        } else if (!out.reply.empty() && !b->inStalled) {
            if (verbose_) {
                log("board " + std::to_string(board) + " IN:  " + launcher::packetText(out.reply) +
                    (!b->firmware.replaying()              ? ""
                     : b->firmware.answeredFromRecording() ? "  (recorded)"
                                                           : "  (firmware)"));
            }
            b->in.put(out.reply, {}, out.late);
            // Wakes a read that is waiting for this reply.
            changed_.notify_all();
        }
    }
    *count = length;
    return 1;
}

std::uint32_t VirtualMpusb::read(std::int32_t handle, void* data, std::uint32_t wanted,
                                 std::uint32_t* count, std::uint32_t timeoutMs) {
    if (count != nullptr) {
        *count = 0;
    }
    const std::uint32_t start = GetTickCount();
    std::unique_lock lock(mutex_);
    takeControlFile();
    for (;;) {
        // Looked up afresh on each round, since the wait below may have let the handle be closed
        // or the board be unplugged or moved.
        BoardState* b = usable(handle, Kind::In);
        if (b == nullptr) {
            return 0;
        }
        if (count == nullptr || (data == nullptr && wanted > 0)) {
            return Fail(E::InvalidParameter);
        }
        if (b->inStalled) {
            // Reported once, then cleared, as the Linux backend clears a halt.
            b->inStalled = false;
            return Fail(E::GenFailure);
        }
        if (!b->in.empty()) {
            // One reply is one short packet: the read ends with it.
            const std::vector<std::uint8_t> reply = b->in.takeReply();
            // A reply buffer came free, so a write waiting for one can go on.
            changed_.notify_all();
            // A 64-byte reply to a read of 10 gives 10 bytes, a count of 10 and MoreData. The
            // other 54 are lost, as the reply has left the queue.
            const std::size_t kept = std::min<std::size_t>(reply.size(), wanted);
            // A read of 0 bytes may pass a null pointer, which memcpy must not be given.
            if (kept > 0) {
                std::memcpy(data, reply.data(), kept);
            }
            *count = static_cast<std::uint32_t>(kept);
            return reply.size() > wanted ? Fail(E::MoreData) : 1;
        }
        if (!wait(lock, start, timeoutMs)) {
            // The read gave up: a late reply lands in the board's buffer now.
            if (BoardState* still = usable(handle, Kind::In);
                still != nullptr && still->in.releaseLate()) {
                changed_.notify_all();
            }
            // Set last, because the lookup above may have left another error code.
            return Fail(E::SemTimeout);
        }
    }
}

void VirtualMpusb::attach(std::size_t board) {
    // Addresses go round 2..127, as a hub's do.
    lastAddress_ = static_cast<std::uint8_t>(lastAddress_ >= 127 ? 2 : lastAddress_ + 1);
    boards_[board].address = lastAddress_;
    if (onPlug_) {
        onPlug_(lastAddress_, descriptorsOf(board));
    }
}

Capture::DeviceAnswer VirtualMpusb::descriptorsOf(std::size_t board) {
    // Holds the board's index, not a reference, because the vector may move its boards. It takes
    // no lock itself: it is meant to be called inside the observer, where the mutex is already
    // held, and must not outlive this object.
    return [this, board](const Capture::SetupPacket& setup) {
        const usb::Setup su = usb::parseSetup(setup);
        if (su.request != 6) { // the hub driver sets the rest itself
            return std::optional(std::vector<std::uint8_t>());
        }
        // A recorded descriptor takes precedence over the built-in ones.
        if (auto recorded = boards_[board].firmware.recordedDescriptor(su.value, su.index)) {
            return recorded;
        }
        char serial[16];
        // Counts from 1, so board 0 is "VB0001" and each board has a serial number of its own.
        std::snprintf(serial, sizeof serial, "VB%04u", static_cast<unsigned>(board + 1));
        std::vector<std::uint8_t> own =
            usb::getDescriptor(su, usb::deviceDescriptor(), usb::configDescriptor(),
                               {usb::ManufacturerName, usb::ProductName, serial});
        // No value means the request has no answer, unlike the empty vector above, which is an
        // answer without data.
        return own.empty() ? std::nullopt : std::optional(own);
    };
}

bool VirtualMpusb::address(std::int32_t handle, std::uint16_t* bus, std::uint8_t* device) {
    std::lock_guard lock(mutex_);
    const auto it = pipes_.find(handle);
    // Only an open handle is required. Kind and generation are not checked, so probes and handles
    // of unplugged boards get an address too.
    if (it == pipes_.end()) {
        return false;
    }
    *bus = Bus;
    *device = boards_[it->second.board].address;
    return true;
}

// Setting the observer and reporting the boards present happen under one lock, so no plugging in
// is missed or told twice. The observer must not call a public method that locks, as the mutex is
// already held.
void VirtualMpusb::setPlugObserver(PlugObserver observer) {
    std::lock_guard lock(mutex_);
    onPlug_ = std::move(observer);
    for (std::size_t b = 0; b < boards_.size(); ++b) {
        if (onPlug_ && boards_[b].plugged) {
            onPlug_(boards_[b].address, descriptorsOf(b));
        }
    }
}

// Works for a dead handle as well, since the board's state is not looked at. A transfer still
// waiting on the handle finds it gone at its next check and fails with InvalidHandle.
std::uint32_t VirtualMpusb::close(std::int32_t handle) {
    std::lock_guard lock(mutex_);
    return pipes_.erase(handle) > 0 ? 1 : 0;
}

} // namespace vboard::mpusb
