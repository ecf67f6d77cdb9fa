// A recorded board: what a capture (usbmon's, or one of ours) shows a board
// answering on endpoint 1. For each request seen on endpoint 1 OUT, the
// replies that followed on endpoint 1 IN, in recorded order; "none" where
// the recorded board did not answer (the read timed out, or the next request
// came first, as after an LED command). Runs of the same reply are kept as
// one, so a recording of millions of exchanges takes what its distinct
// requests and replies take, and those stop at 64 MiB. The descriptors that
// the recorded board gave to GET_DESCRIPTOR requests are kept too.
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
    static std::optional<Recording> FromBytes(std::span<const std::uint8_t> bytes,
                                              const std::string& name, std::string* error);

    // The recorded answer to `request`, the next of those recorded for the
    // same bytes (the last again once they are used up): a reply, or an
    // empty one for none. Nothing when the recording never saw the request.
    std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> request);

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
        std::vector<std::uint8_t> reply;
        std::uint64_t times = 0;
    };
    struct Answers {
        std::vector<Run> runs;
        std::size_t run = 0;
        std::uint64_t used = 0; // of runs[run]
    };
    void add(const std::vector<std::uint8_t>& request, const std::vector<std::uint8_t>& reply);

private:
    std::map<std::vector<std::uint8_t>, Answers> answers_;
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<std::uint8_t>> descriptors_;
    std::uint64_t exchanges_ = 0;
    std::size_t stored_ = 0;
};

} // namespace vboard
