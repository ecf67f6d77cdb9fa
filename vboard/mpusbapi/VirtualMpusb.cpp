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

bool SameText(const char* a, const char* b) {
    if (a == nullptr) {
        return false;
    }
    while (*a != '\0' && *b != '\0') {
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
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    if (n == 0) {
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? fallback : std::string();
    }
    return n < sizeof value ? std::string(value, n) : fallback;
}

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

VirtualMpusb::VirtualMpusb(Settings settings) : FSettings(std::move(settings)) {
    FBoards.emplace_back();
    Attach(0);
    if (!FSettings.replayFile.empty()) {
        std::string why;
        if (auto recording = Recording::Load(FSettings.replayFile, &why)) {
            FBoards[0].firmware.setRecording(std::make_shared<Recording>(*recording));
        } else {
            // Where a user of the DLL looks: its log, and stderr.
            Log("VBOARD_REPLAY: " + why);
            std::fprintf(stderr, "MPUSBAPI.dll: VBOARD_REPLAY: %s\n", why.c_str());
        }
    }
    std::string lines = FSettings.setup;
    std::replace(lines.begin(), lines.end(), ';', '\n');
    std::istringstream in(lines);
    std::lock_guard lock(FMutex);
    for (std::string line; std::getline(in, line);) {
        if (std::string reply = ControlLocked(line); !reply.empty()) {
            Log(reply);
        }
    }
}

void VirtualMpusb::Log(const std::string& line) {
    if (FSettings.logFile.empty()) {
        return;
    }
    std::ofstream(FSettings.logFile, std::ios::app) << "vboard: " << line << "\n";
}

void VirtualMpusb::TakeControlFile() {
    if (FSettings.controlFile.empty()) {
        return;
    }
    // Moved aside first: what a writer adds from now on waits for the next call.
    // No file, no move: that is the common case, one call.
    const std::string taken = FSettings.controlFile + ".taken";
    if (!MoveFileExA(FSettings.controlFile.c_str(), taken.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return;
    }
    std::vector<std::string> lines;
    {
        std::ifstream in(taken);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
    }
    DeleteFileA(taken.c_str());
    for (const std::string& line : lines) {
        if (std::string reply = ControlLocked(line); !reply.empty()) {
            Log(reply);
        }
    }
}

std::string VirtualMpusb::Control(const std::string& line) {
    std::lock_guard lock(FMutex);
    return ControlLocked(line);
}

void VirtualMpusb::Plug(std::size_t board, bool plugged) {
    BoardState& b = FBoards[board];
    if (b.plugged == plugged) {
        return;
    }
    b.plugged = plugged;
    ++b.generation;
    b.in.clear();
    b.inStalled = false;
    FChanged.notify_all();
    if (plugged) {
        b.firmware.powerUp();
        Attach(board);
    }
    Log("board " + std::to_string(board) + (plugged ? " plugged in" : " unplugged"));
}

std::string VirtualMpusb::ControlLocked(const std::string& line) {
    if (launcher::isBlankOrComment(line)) {
        return {};
    }
    auto parsed = launcher::parseCommand(line);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        return "control: " + *error;
    }
    const Command& c = std::get<Command>(parsed);
    auto selected = launcher::boardsOf(c, static_cast<int>(FBoards.size()));
    if (auto* error = std::get_if<std::string>(&selected)) {
        return "control: " + *error;
    }
    const std::vector<int>& boards = std::get<std::vector<int>>(selected);
    switch (c.verb) {
    case Command::Verb::Plug:
    case Command::Verb::Unplug:
        for (int b : boards) {
            Plug(static_cast<std::size_t>(b), c.verb == Command::Verb::Plug);
        }
        break;
    case Command::Verb::Add:
        FBoards.emplace_back().firmware.setVersion(c.version);
        Attach(FBoards.size() - 1);
        return "board " + std::to_string(FBoards.size() - 1) + " plugged in";
    case Command::Verb::Version:
        for (int b : boards) {
            FBoards[static_cast<std::size_t>(b)].firmware.setVersion(c.version);
        }
        break;
    case Command::Verb::Fault:
        for (int b : boards) {
            FBoards[static_cast<std::size_t>(b)].faults.set(c.fault, c.mode);
        }
        break;
    case Command::Verb::Clear:
        for (int b : boards) {
            FBoards[static_cast<std::size_t>(b)].faults.clear();
        }
        break;
    case Command::Verb::Verbose:
        FVerbose = c.on;
        break;
    case Command::Verb::Status: {
        std::string out;
        for (int i : boards) {
            const BoardState& b = FBoards[static_cast<std::size_t>(i)];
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

std::uint32_t VirtualMpusb::DriverVersion() {
    // Byte 0 the most significant part, as the library's version word has it.
    return USBTEST_VERSION_MAJOR | (USBTEST_VERSION_MINOR << 8) | (USBTEST_VERSION_PATCH << 16);
}

std::uint32_t VirtualMpusb::DeviceCount(const char* deviceId) {
    std::lock_guard lock(FMutex);
    TakeControlFile();
    if (!SameText(deviceId, UsbAPI::DeviceId)) {
        return 0;
    }
    return static_cast<std::uint32_t>(std::count_if(FBoards.begin(), FBoards.end(),
                                                    [](const BoardState& b) { return b.plugged; }));
}

std::int32_t VirtualMpusb::Open(std::uint32_t instance, const char* deviceId, const char* pipeName,
                                std::uint32_t direction, std::uint32_t reserved) {
    std::lock_guard lock(FMutex);
    TakeControlFile();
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
    for (; board < FBoards.size(); ++board) {
        if (FBoards[board].plugged && seen++ == instance) {
            break;
        }
    }
    if (board == FBoards.size()) {
        return OpenFailed(E::FileNotFound);
    }
    if (FBoards[board].faults.take(Fault::NoAccess)) {
        return OpenFailed(E::AccessDenied);
    }
    Pipe pipe{board, FBoards[board].generation,
              pipeName == nullptr          ? Kind::Probe
              : direction == UsbAPI::DirIn ? Kind::In
                                           : Kind::Out};
    while (FPipes.count(FNextHandle) != 0) {
        FNextHandle = FNextHandle == INT32_MAX ? 1 : FNextHandle + 1;
    }
    const std::int32_t handle = FNextHandle;
    FPipes.emplace(handle, pipe);
    FNextHandle = FNextHandle == INT32_MAX ? 1 : FNextHandle + 1;
    return handle;
}

VirtualMpusb::BoardState* VirtualMpusb::Usable(std::int32_t handle, Kind kind) {
    auto it = FPipes.find(handle);
    if (it == FPipes.end() || it->second.kind != kind) {
        Fail(E::InvalidHandle);
        return nullptr;
    }
    BoardState& b = FBoards[it->second.board];
    if (!b.plugged || b.generation != it->second.generation) {
        Fail(E::DeviceNotConnected);
        return nullptr;
    }
    return &b;
}

bool VirtualMpusb::Wait(std::unique_lock<std::mutex>& lock, std::uint32_t start,
                        std::uint32_t timeoutMs) {
    constexpr std::uint32_t Slice = 50;
    const std::uint32_t waited = GetTickCount() - start;
    if (waited >= timeoutMs) {
        return false;
    }
    FChanged.wait_for(lock, std::chrono::milliseconds(std::min(Slice, timeoutMs - waited)));
    TakeControlFile();
    return true;
}

std::uint32_t VirtualMpusb::Write(std::int32_t handle, const void* data, std::uint32_t length,
                                  std::uint32_t* count, std::uint32_t timeoutMs) {
    if (count != nullptr) {
        *count = 0;
    }
    const std::uint32_t start = GetTickCount();
    std::unique_lock lock(FMutex);
    TakeControlFile();
    BoardState* b = Usable(handle, Kind::Out);
    if (b == nullptr) {
        return 0;
    }
    if (count == nullptr || (data == nullptr && length > 0)) {
        return Fail(E::InvalidParameter);
    }
    if (b->firmware.stallsOut(std::span(static_cast<const std::uint8_t*>(data),
                                        std::min<std::size_t>(length, Board::MaxPacketSize))) ||
        b->faults.take(Fault::StallOut)) {
        return Fail(E::GenFailure);
    }
    const std::size_t board = FPipes[handle].board;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Each full packet, and the short one that ends the transfer, is a command.
    for (std::uint32_t at = 0; at < length;
         at += static_cast<std::uint32_t>(Board::MaxPacketSize)) {
        // The board NAKs what it could not answer: no command while both
        // reply buffers are full.
        while (b->in.full()) {
            if (!Wait(lock, start, timeoutMs)) {
                *count = at;
                return Fail(E::SemTimeout);
            }
            if (b = Usable(handle, Kind::Out); b == nullptr) {
                *count = at;
                return 0;
            }
        }
        const std::size_t n = std::min<std::size_t>(Board::MaxPacketSize, length - at);
        const std::vector<std::uint8_t> packet(bytes + at, bytes + at + n);
        if (FVerbose) {
            Log("board " + std::to_string(board) + " OUT: " + launcher::packetText(packet));
        }
        const bool led = b->firmware.led3();
        FaultSet::Outcome out = b->firmware.exchange(packet, b->faults);
        if (b->firmware.led3() != led) {
            Log("board " + std::to_string(board) + ": LED 3 " +
                (b->firmware.led3() ? "on" : "off"));
        }
        if (out.vanish) {
            // The command went out; the board leaves before it answers.
            *count = length;
            Plug(board, false);
            return 1;
        }
        if (out.stallIn) {
            b->inStalled = true;
        } else if (!out.reply.empty() && !b->inStalled) {
            if (FVerbose) {
                Log("board " + std::to_string(board) + " IN:  " + launcher::packetText(out.reply) +
                    (!b->firmware.replaying()              ? ""
                     : b->firmware.answeredFromRecording() ? "  (recorded)"
                                                           : "  (firmware)"));
            }
            b->in.put(out.reply, {}, out.late);
            FChanged.notify_all();
        }
    }
    *count = length;
    return 1;
}

std::uint32_t VirtualMpusb::Read(std::int32_t handle, void* data, std::uint32_t wanted,
                                 std::uint32_t* count, std::uint32_t timeoutMs) {
    if (count != nullptr) {
        *count = 0;
    }
    const std::uint32_t start = GetTickCount();
    std::unique_lock lock(FMutex);
    TakeControlFile();
    for (;;) {
        BoardState* b = Usable(handle, Kind::In);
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
            FChanged.notify_all();
            const std::size_t kept = std::min<std::size_t>(reply.size(), wanted);
            if (kept > 0) {
                std::memcpy(data, reply.data(), kept);
            }
            *count = static_cast<std::uint32_t>(kept);
            return reply.size() > wanted ? Fail(E::MoreData) : 1;
        }
        if (!Wait(lock, start, timeoutMs)) {
            // The read gave up: a late reply lands in the board's buffer now.
            if (BoardState* still = Usable(handle, Kind::In);
                still != nullptr && still->in.releaseLate()) {
                FChanged.notify_all();
            }
            return Fail(E::SemTimeout);
        }
    }
}

void VirtualMpusb::Attach(std::size_t board) {
    // Addresses go round 2..127, as a hub's do.
    FLastAddress = static_cast<std::uint8_t>(FLastAddress >= 127 ? 2 : FLastAddress + 1);
    FBoards[board].address = FLastAddress;
    if (FOnPlug) {
        FOnPlug(FLastAddress, DescriptorsOf(board));
    }
}

Capture::DeviceAnswer VirtualMpusb::DescriptorsOf(std::size_t board) {
    return [this, board](const Capture::SetupPacket& setup) {
        const usb::Setup su = usb::parseSetup(setup);
        if (su.request != 6) { // the hub driver sets the rest itself
            return std::optional(std::vector<std::uint8_t>());
        }
        if (auto recorded = FBoards[board].firmware.recordedDescriptor(su.value, su.index)) {
            return recorded;
        }
        char serial[16];
        std::snprintf(serial, sizeof serial, "VB%04u", static_cast<unsigned>(board + 1));
        std::vector<std::uint8_t> own;
        switch (su.value >> 8) {
        case 1:
            own = usb::deviceDescriptor();
            break;
        case 2:
            own = usb::configDescriptor();
            break;
        case 3:
            own = usb::stringDescriptor(static_cast<std::uint8_t>(su.value),
                                        {usb::ManufacturerName, usb::ProductName, serial});
            break;
        default:
            break;
        }
        return own.empty() ? std::nullopt : std::optional(own);
    };
}

bool VirtualMpusb::Address(std::int32_t handle, std::uint16_t* bus, std::uint8_t* device) {
    std::lock_guard lock(FMutex);
    const auto it = FPipes.find(handle);
    if (it == FPipes.end()) {
        return false;
    }
    *bus = Bus;
    *device = FBoards[it->second.board].address;
    return true;
}

void VirtualMpusb::SetPlugObserver(PlugObserver observer) {
    std::lock_guard lock(FMutex);
    FOnPlug = std::move(observer);
    for (std::size_t b = 0; b < FBoards.size(); ++b) {
        if (FOnPlug && FBoards[b].plugged) {
            FOnPlug(FBoards[b].address, DescriptorsOf(b));
        }
    }
}

std::uint32_t VirtualMpusb::Close(std::int32_t handle) {
    std::lock_guard lock(FMutex);
    return FPipes.erase(handle) > 0 ? 1 : 0;
}

} // namespace vboard::mpusb
