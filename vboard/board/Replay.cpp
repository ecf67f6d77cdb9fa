#include "Replay.h"

#include "BoardProtocol.h"
#include "PcapReader.h"

#include <set>

namespace vboard {

namespace {

// What a recording may hold, whatever the file: more devices than buses can
// carry are not followed, and distinct exchanges stop at a size no board's
// session comes near.
constexpr std::size_t MaxDevices = 1024;
constexpr std::size_t MaxStored = 64u << 20;

constexpr std::uint8_t GetDescriptor = 6;
constexpr std::uint16_t DeviceDescriptor = 0x0100;

// Completion statuses as usbmon shows them.
constexpr std::int32_t Cancelled = -2;  // -ENOENT: the host gave up waiting
constexpr std::int32_t NoDevice = -19;  // -ENODEV
constexpr std::int32_t Stalled = -32;   // -EPIPE
constexpr std::int32_t Shutdown = -108; // -ESHUTDOWN: the device went while it was pending
constexpr std::int32_t TimedOut = -110; // -ETIMEDOUT

using Answer = Recording::Answer;
using Kind = Answer::Kind;

// Matches a control transfer whose setup packet is a standard device-to-host request addressed to
// the device.
bool IsGetDescriptor(const Capture::Packet& p) {
    return p.transfer == 2 && p.hasSetup && p.setup[0] == 0x80 && p.setup[1] == GetDescriptor;
}

// Bulk and interrupt transfers both count; the mask drops the direction bit, so IN and OUT match
// alike.
bool OnEndpoint1(const Capture::Packet& p) {
    return (p.transfer == 3 || p.transfer == 1) && (p.endpoint & 0x7F) == Board::EndpointNumber;
}

bool NamesTheBoard(const std::vector<std::uint8_t>& device) {
    return device.size() >= 12 && (device[8] | device[9] << 8) == Board::VendorId &&
           (device[10] | device[11] << 8) == Board::ProductId;
}

std::uint32_t DeviceOf(const Capture::Packet& p) {
    return static_cast<std::uint32_t>(p.bus) << 8 | p.device;
}

// Endpoint 1 of one device: the request that waits for its answer.
struct Waiting {
    std::vector<std::uint8_t> request;
    bool waiting = false;
    bool left = false; // its board left: what comes after is not the board's doing
};

std::optional<Recording> Read(Capture::PcapReader& reader, const std::string& name,
                              std::string* error) {
    Recording recording;
    std::map<std::uint32_t, Waiting> devices;
    // GET_DESCRIPTOR requests under way, by URB: device, wValue and wIndex.
    struct Asked {
        std::uint32_t device;
        std::uint16_t value;
        std::uint16_t index;
    };
    std::map<std::uint64_t, Asked> asked;
    // Each device's descriptors, until it is known which are the board's.
    std::map<std::uint32_t, Recording> described;
    std::set<std::uint32_t> boards;
    const auto answer = [&recording](Waiting& w, const Answer& a) {
        if (w.waiting) {
            recording.add(w.request, a);
            w.waiting = false;
        }
    };
    for (Capture::Packet p; reader.Next(p);) {
        const std::uint32_t device = DeviceOf(p);
        if (p.transfer == 2) {
            if (p.type == 'S' && IsGetDescriptor(p) && asked.size() < MaxDevices) {
                asked[p.id] = {device, static_cast<std::uint16_t>(p.setup[2] | p.setup[3] << 8),
                               static_cast<std::uint16_t>(p.setup[4] | p.setup[5] << 8)};
            } else if (p.type == 'C') {
                if (auto it = asked.find(p.id); it != asked.end()) {
                    const Asked& a = it->second;
                    // Address 0 is every new device's until SET_ADDRESS, and
                    // the hub driver reads the descriptor again after it.
                    const bool addressed = (a.device & 0xFF) != 0;
                    if (addressed && p.status == 0 && !p.data.empty() &&
                        (described.count(a.device) != 0 || described.size() < MaxDevices)) {
                        described[a.device].addDescriptor(a.value, a.index, p.data);
                        if (a.value == DeviceDescriptor && NamesTheBoard(p.data)) {
                            boards.insert(a.device);
                        }
                    }
                    asked.erase(it);
                }
            }
            continue;
        }
        if (!OnEndpoint1(p)) {
            continue;
        }
        if (devices.size() >= MaxDevices && devices.count(device) == 0) {
            continue;
        }
        if (recording.stored() > MaxStored) {
            if (error != nullptr) {
                *error = name + ": record " + std::to_string(p.record) + ": more than " +
                         std::to_string(MaxStored >> 20) + " MiB of distinct exchanges";
            }
            return std::nullopt;
        }
        Waiting& w = devices[device];
        const bool in = (p.endpoint & 0x80) != 0;
        const bool gone = p.status == NoDevice || p.status == Shutdown;
        if (w.left && p.type == 'C') {
            // What fails after the board left is its absence, not its
            // answers; one plugged in again on the address works once more.
            if (p.status != 0) {
                w.waiting = w.waiting && in;
                continue;
            }
            w.left = false;
        }
        if (!in && p.type == 'S' && !p.data.empty()) {
            // A request still waiting got no answer before this one.
            answer(w, {});
            boards.insert(device); // a hub's status endpoint is IN only
            w.request = p.data;
            w.waiting = true;
        } else if (p.type == 'C' && gone) {
            answer(w, {Kind::Left, {}});
            w.left = true;
        } else if (!in && p.type == 'C' && p.status == Stalled) {
            answer(w, {Kind::StallOut, {}});
        } else if (!in && p.type == 'C' && p.status != 0) {
            w.waiting = false; // the board never took it
        } else if (in && p.type == 'C' && w.waiting) {
            if (!p.data.empty()) {
                answer(w, {Kind::Reply, p.data});
            } else if (p.status == Stalled) {
                answer(w, {Kind::StallIn, {}});
            } else if (p.status == TimedOut || p.status == Cancelled) {
                answer(w, {});
            }
        }
    }
    if (!reader.Error().empty()) {
        if (error != nullptr) {
            *error = reader.Error();
        }
        return std::nullopt;
    }
    for (auto& [device, w] : devices) {
        answer(w, {});
    }
    for (const std::uint32_t device : boards) {
        if (auto it = described.find(device); it != described.end()) {
            recording.addDescriptors(it->second);
        }
    }
    return recording;
}

} // namespace

std::optional<Recording> Recording::Load(const std::string& path, std::string* error) {
    auto reader = Capture::PcapReader::OpenFile(path, error);
    if (!reader) {
        return std::nullopt;
    }
    return Read(*reader, path, error);
}

std::optional<Recording> Recording::FromFd(int fd, const std::string& name, std::string* error) {
    auto reader = Capture::PcapReader::OpenFd(fd, name, error);
    if (!reader) {
        return std::nullopt;
    }
    return Read(*reader, name, error);
}

std::optional<Recording> Recording::FromBytes(std::span<const std::uint8_t> bytes,
                                              const std::string& name, std::string* error) {
    auto reader = Capture::PcapReader::FromMemory(bytes, name);
    return Read(*reader, name, error);
}

void Recording::add(const std::vector<std::uint8_t>& request, const Answer& answer) {
    auto [it, fresh] = answers_.try_emplace(request);
    Answers& a = it->second;
    if (fresh) {
        stored_ += request.size();
    }
    if (a.runs.empty() || a.runs.back().answer != answer) {
        a.runs.push_back({answer, 0});
        stored_ += answer.reply.size() + sizeof(Run);
    }
    ++a.runs.back().times;
    ++exchanges_;
}

void Recording::addDescriptor(std::uint16_t value, std::uint16_t index,
                              const std::vector<std::uint8_t>& bytes) {
    auto [it, fresh] = descriptors_.try_emplace({value, index});
    if (fresh || bytes.size() > it->second.size()) {
        // The subtraction cannot wrap: an existing entry is replaced only by a longer one.
        stored_ += bytes.size() - (fresh ? 0 : it->second.size());
        it->second = bytes;
    }
}

void Recording::addDescriptors(const Recording& other) {
    for (const auto& [key, bytes] : other.descriptors_) {
        addDescriptor(key.first, key.second, bytes);
    }
}

std::optional<std::vector<std::uint8_t>> Recording::descriptor(std::uint16_t value,
                                                               std::uint16_t index) const {
    const auto it = descriptors_.find({value, index});
    if (it == descriptors_.end()) {
        return std::nullopt;
    }
    return it->second;
}

Recording::Answers* Recording::next(std::span<const std::uint8_t> request) {
    auto it = answers_.find(std::vector<std::uint8_t>(request.begin(), request.end()));
    if (it == answers_.end()) {
        return nullptr;
    }
    Answers& a = it->second;
    if (a.used == a.runs[a.run].times && a.run + 1 < a.runs.size()) {
        ++a.run;
        a.used = 0;
    }
    return &a;
}

std::optional<Recording::Answer> Recording::answer(std::span<const std::uint8_t> request) {
    Answers* a = next(request);
    if (a == nullptr) {
        return std::nullopt;
    }
    const Run& run = a->runs[a->run];
    if (a->used < run.times) {
        ++a->used;
    }
    return run.answer;
}

bool Recording::stallsOut(std::span<const std::uint8_t> request) {
    const Answers* a = next(request);
    if (a == nullptr || a->runs[a->run].answer.kind != Kind::StallOut) {
        return false;
    }
    answer(request);
    return true;
}

} // namespace vboard
