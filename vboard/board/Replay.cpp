/*
 * Turns a USB capture into a table from request bytes to the replies that followed, and plays
 * those back. Read() walks the capture once, pairing requests and replies per device, and feeds
 * add() and addDescriptor(). Later answer() steps through a request's replies in recorded order,
 * moving a cursor kept in the table itself, so whoever shares a Recording also shares its
 * position.
 */
#include "Replay.h"

#include "BoardProtocol.h"
#include "PcapReader.h"

namespace vboard {

namespace {

// What a recording may hold, whatever the file: more devices than buses can
// carry are not followed, and distinct exchanges stop at a size no board's
// session comes near.
constexpr std::size_t MaxDevices = 1024;
constexpr std::size_t MaxStored = 64u << 20;

constexpr std::uint8_t GetDescriptor = 6;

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

std::optional<Recording> Read(Capture::PcapReader& reader, const std::string& name,
                              std::string* error) {
    Recording recording;
    // Per device on its bus: the request that waits for its reply.
    std::map<std::uint32_t, std::vector<std::uint8_t>> waiting;
    std::map<std::uint32_t, bool> hasWaiting;
    // GET_DESCRIPTOR requests under way, by URB: wValue and wIndex.
    std::map<std::uint64_t, std::pair<std::uint16_t, std::uint16_t>> asked;
    for (Capture::Packet p; reader.Next(p);) {
        if (p.transfer == 2) {
            if (p.type == 'S' && IsGetDescriptor(p) && asked.size() < MaxDevices) {
                // Setup fields are little-endian: bytes 00 01 give wValue 0x0100. They are kept by
                // URB id because the completion is matched through that id.
                asked[p.id] = {static_cast<std::uint16_t>(p.setup[2] | p.setup[3] << 8),
                               static_cast<std::uint16_t>(p.setup[4] | p.setup[5] << 8)};
            } else if (p.type == 'C') {
                if (auto it = asked.find(p.id); it != asked.end()) {
                    if (p.status == 0 && !p.data.empty()) {
                        recording.addDescriptor(it->second.first, it->second.second, p.data);
                    }
                    // Erased whether or not it succeeded, as the id may be used again for another
                    // transfer.
                    asked.erase(it);
                }
            }
            continue;
        }
        if (!OnEndpoint1(p)) {
            continue;
        }
        // Addresses are unique only within a bus, so both go into the key: bus 1, device 5 gives
        // 0x105.
        const std::uint32_t device = static_cast<std::uint32_t>(p.bus) << 8 | p.device;
        // At the limit new devices are skipped, while those already followed go on.
        if (hasWaiting.size() >= MaxDevices && hasWaiting.count(device) == 0) {
            continue;
        }
        // Checked before a packet is handled, so the total can pass the limit by what one packet
        // adds before the load is given up.
        if (recording.stored() > MaxStored) {
            if (error != nullptr) {
                *error = name + ": record " + std::to_string(p.record) + ": more than " +
                         std::to_string(MaxStored >> 20) + " MiB of distinct exchanges";
            }
            return std::nullopt;
        }
        const bool in = (p.endpoint & 0x80) != 0;
        // Outgoing data is taken from the submission, incoming data from the completion further
        // down.
        if (!in && p.type == 'S' && !p.data.empty()) {
            // A request still waiting got no answer before this one.
            if (hasWaiting[device]) {
                recording.add(waiting[device], {});
            }
            waiting[device] = p.data;
            hasWaiting[device] = true;
        } else if (!in && p.type == 'C' && p.status != 0) {
            hasWaiting[device] = false; // the board never took it
        } else if (in && p.type == 'C' && hasWaiting[device]) {
            // The first data to arrive answers the request; more is ignored until the next
            // request. An empty completion with a status other than the timeout leaves the request
            // waiting, so a later read can still answer it.
            if (!p.data.empty()) {
                recording.add(waiting[device], p.data);
                hasWaiting[device] = false;
            } else if (p.status == -110) {
                recording.add(waiting[device], {});
                hasWaiting[device] = false;
            }
        }
    }
    // Next() ends the loop for an error as well as for the end of the capture, so only this check
    // tells them apart.
    if (!reader.Error().empty()) {
        if (error != nullptr) {
            *error = reader.Error();
        }
        return std::nullopt;
    }
    // Requests still open when the capture ends are recorded as unanswered.
    for (const auto& [device, has] : hasWaiting) {
        if (has) {
            recording.add(waiting[device], {});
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

std::optional<Recording> Recording::FromBytes(std::span<const std::uint8_t> bytes,
                                              const std::string& name, std::string* error) {
    auto reader = Capture::PcapReader::FromMemory(bytes, name);
    return Read(*reader, name, error);
}

void Recording::add(const std::vector<std::uint8_t>& request,
                    const std::vector<std::uint8_t>& reply) {
    auto [it, fresh] = answers_.try_emplace(request);
    Answers& a = it->second;
    if (fresh) {
        stored_ += request.size();
    }
    // Only a reply equal to the one just before extends a run, which keeps the order: A, A, B, A
    // becomes A twice, B once, A once. A new entry always gets its first run here, and answer()
    // relies on runs not being empty.
    if (a.runs.empty() || a.runs.back().reply != reply) {
        a.runs.push_back({reply, 0});
        stored_ += reply.size() + sizeof(Run);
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

std::optional<std::vector<std::uint8_t>> Recording::descriptor(std::uint16_t value,
                                                               std::uint16_t index) const {
    const auto it = descriptors_.find({value, index});
    if (it == descriptors_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::vector<std::uint8_t>> Recording::answer(std::span<const std::uint8_t> request) {
    auto it = answers_.find(std::vector<std::uint8_t>(request.begin(), request.end()));
    if (it == answers_.end()) {
        return std::nullopt;
    }
    Answers& a = it->second;
    // Moves on only when the run is used up and another follows. After A, A, B was recorded, four
    // calls give A, A, B, B: the third steps to B's run, and the fourth finds no further run and
    // repeats it.
    if (a.used == a.runs[a.run].times && a.run + 1 < a.runs.size()) {
        ++a.run;
        a.used = 0;
    }
    if (a.used < a.runs[a.run].times) {
        ++a.used;
    }
    return a.runs[a.run].reply;
}

} // namespace vboard
