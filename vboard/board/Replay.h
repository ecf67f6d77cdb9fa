// A recorded board: what a capture (usbmon's, or one of ours) shows a board
// answering on endpoint 1. For each request seen on endpoint 1 OUT, what
// followed, in recorded order: a reply on endpoint 1 IN; none, where the
// recorded board did not answer (the read timed out or was cancelled, or the
// next request came first, as after an LED command); a stall of either
// endpoint; or the board leaving the bus. Runs of the same answer are kept as
// one, so a recording of millions of exchanges takes what its distinct
// requests and replies take, and those stop at 64 MiB. The descriptors that
// the recorded board gave to GET_DESCRIPTOR requests are kept too: those of
// the devices that name the board (04d8:000c) or carry its endpoint 1.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vboard {

class Recording {
public:
    // Nothing, with *error naming the file and the record, when the file is
    // not a usbmon capture.
    static std::optional<Recording> Load(const std::string& path, std::string* error);
    // From a descriptor open for reading, read to its end; `name` for messages.
    static std::optional<Recording> FromFd(int fd, const std::string& name, std::string* error);
    static std::optional<Recording> FromBytes(std::span<const std::uint8_t> bytes,
                                              const std::string& name, std::string* error);

    struct Answer {
        enum class Kind : std::uint8_t {
            Reply,    // `reply`; empty: none
            StallOut, // endpoint 1 OUT stalled instead of taking the request
            StallIn,  // endpoint 1 IN stalled instead of answering
            Left,     // the board left the bus instead of answering
        };
        Kind kind = Kind::Reply;
        std::vector<std::uint8_t> reply;
        friend bool operator==(const Answer&, const Answer&) = default;
    };

    // The recorded answer to `request`, the next of those recorded for the
    // same bytes (the last again once they are used up). Nothing when the
    // recording never saw the request.
    std::optional<Answer> answer(std::span<const std::uint8_t> request);
    // True, taking it, when the next answer to `request` is a stall of OUT:
    // asked as the request arrives, before the board takes it.
    bool stallsOut(std::span<const std::uint8_t> request);

    // The descriptor (type and index in `value`, language in `index`) that
    // the recorded board gave to a GET_DESCRIPTOR, the longest seen; nothing
    // when the enumeration was not recorded.
    std::optional<std::vector<std::uint8_t>> descriptor(std::uint16_t value,
                                                        std::uint16_t index) const;
    void addDescriptor(std::uint16_t value, std::uint16_t index,
                       const std::vector<std::uint8_t>& bytes);

    std::size_t requests() const { return answers_.size(); }
    std::uint64_t exchanges() const { return exchanges_; }
    // Bytes of requests and replies held.
    std::size_t stored() const { return stored_; }

    // One request's answers, in order. Public for the loader.
    struct Run {
        Answer answer;
        std::uint64_t times = 0;
    };
    struct Answers {
        std::vector<Run> runs;
        std::size_t run = 0;
        std::uint64_t used = 0; // of runs[run]
    };
    void add(const std::vector<std::uint8_t>& request, const Answer& answer);
    // A reply; an empty one for none.
    void add(const std::vector<std::uint8_t>& request, const std::vector<std::uint8_t>& reply) {
        add(request, Answer{Answer::Kind::Reply, reply});
    }
    // The descriptors of `other` too, each the longest seen.
    void addDescriptors(const Recording& other);

private:
    // The request's answers, moved on from a run used up; nullptr for one never seen.
    Answers* next(std::span<const std::uint8_t> request);

    std::map<std::vector<std::uint8_t>, Answers> answers_;
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<std::uint8_t>> descriptors_;
    std::uint64_t exchanges_ = 0;
    std::size_t stored_ = 0;
};

} // namespace vboard
