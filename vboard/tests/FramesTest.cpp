// Full-speed frames: where bulk packets fall, and when a reply may follow.
#include "Frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vboard::FrameSchedule;
using us = std::chrono::microseconds;

// Entry i of `sent` belongs to entry i of `earliest`, in the order of the calls, so the times need
// not rise.
struct FrameCase {
    const char* name;
    std::vector<long> earliest; // µs since the bus started, one per packet
    std::vector<long> sent;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

class Frames : public testing::TestWithParam<FrameCase> {};

TEST_P(Frames, BookPacketsIntoFramesOf19) {
    // One schedule serves the whole row, because each packet's place depends on those booked
    // before it.
    FrameSchedule frames;
    std::vector<long> sent;
    for (long t : GetParam().earliest) {
        sent.push_back(std::chrono::duration_cast<us>(frames.send(us(t))).count());
    }
    EXPECT_EQ(sent, GetParam().sent);
}

std::vector<long> repeat(long value, int n) {
    return std::vector<long>(static_cast<std::size_t>(n), value);
}

// `a` is taken by value, so the caller's vector is left alone and calls can be nested.
std::vector<long> concat(std::vector<long> a, const std::vector<long>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A frame lasts 1000 µs and holds 19 packets. A packet with room in its own frame keeps its time;
// one that is pushed on goes to the start of the next frame with room. With frames 0 and 1 full,
// 500 and 600 both become 2000. Once a packet is booked at 100000, in frame 100, the oldest frame
// kept is 36, so a packet for time 0 lands at 36000.
INSTANTIATE_TEST_SUITE_P(
    Table, Frames,
    testing::Values(
        FrameCase{"one_packet_goes_at_once", {250}, {250}},
        FrameCase{"a_full_frame_fits", repeat(250, 19), repeat(250, 19)},
        FrameCase{"the_20th_waits_for_the_next_frame", repeat(250, 20),
                  concat(repeat(250, 19), {1000})},
        FrameCase{"39_packets_take_three_frames", repeat(0, 39),
                  concat(concat(repeat(0, 19), repeat(1000, 19)), {2000})},
        FrameCase{"a_later_frame_starts_empty", concat(repeat(100, 19), {3500}),
                  concat(repeat(100, 19), {3500})},
        FrameCase{"an_earlier_frame_keeps_its_room", {2100, 1900}, {2100, 1900}},
        FrameCase{"a_reply_in_the_next_frame_leaves_this_one_free",
                  concat(repeat(1000, 8), concat(repeat(300, 19), {400})),
                  concat(repeat(1000, 8), concat(repeat(300, 19), {1000}))},
        FrameCase{"later_packets_fill_the_frames_they_can",
                  concat(repeat(0, 19), concat(repeat(1000, 19), {500, 600})),
                  concat(repeat(0, 19), concat(repeat(1000, 19), {2000, 2000}))},
        FrameCase{"far_too_late_goes_into_the_oldest_frame_kept", {100000, 0}, {100000, 36000}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReplyCase {
    long received; // µs
    long ready;
};

class Replies : public testing::TestWithParam<ReplyCase> {};

// nextFrame() is static: the answer depends on the time of receipt alone, not on what is booked.
TEST_P(Replies, ComeNoEarlierThanTheNextFrame) {
    EXPECT_EQ(
        std::chrono::duration_cast<us>(FrameSchedule::nextFrame(us(GetParam().received))).count(),
        GetParam().ready);
}

// The result is strictly later than the receipt. 999 gives 1000, but 1000 already belongs to the
// second frame and gives 2000; 5432 lies in the frame from 5000 and gives 6000.
INSTANTIATE_TEST_SUITE_P(Table, Replies,
                         testing::Values(ReplyCase{0, 1000}, ReplyCase{1, 1000},
                                         ReplyCase{999, 1000}, ReplyCase{1000, 2000},
                                         ReplyCase{5432, 6000}));

} // namespace
