// The control FIFO's line reader and the excerpts its errors quote.
#include "ErrorLimit.h"
#include "Lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vboard::launcher::excerpt;
using vboard::launcher::LineReader;

// A case plays its writes in order into a fresh reader and compares only after the last one.
// Nothing closes the reader on its own, so a partial line left at the end must not appear in the
// expected lines.
struct ReadCase {
    const char* name;
    std::vector<std::string> writes; // "" : every writer closed (EOF); Closed: inotify saw one
    std::vector<std::string> lines;
    int errors;
};

const std::string Closed = "<closed>";

// The lines that make sense here.
bool valid(std::string_view line) {
    // The match is exact and covers the whole line. That makes "unplug 0status" invalid as it
    // stands yet splittable into two known lines, while "unplug 0stat" has no such split.
    for (const char* known : {"plug 0", "unplug 0", "status", "clear 0", "help"}) {
        if (line == known) {
            return true;
        }
    }
    return false;
}

// GoogleTest finds this overload by argument-dependent lookup, so a failing case prints its name
// instead of its raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class Lines : public testing::TestWithParam<ReadCase> {};

TEST_P(Lines, AreCutAndBounded) {
    std::vector<std::string> lines;
    std::vector<std::string> errors;
    // Both callbacks store their own strings. The view passed for a line need not stay valid once
    // the callback returns, and the comparison happens later.
    LineReader reader([&](std::string_view l) { lines.emplace_back(l); },
                      [&](const std::string& e) { errors.push_back(e); }, valid);
    for (const std::string& w : GetParam().writes) {
        // Because an empty string stands for EOF here, a case cannot feed the reader an empty
        // chunk.
        if (w.empty()) {
            reader.close();
        } else if (w == Closed) {
            reader.writerClosed();
        } else {
            reader.feed(w);
        }
    }
    EXPECT_EQ(lines, GetParam().lines);
    EXPECT_EQ(static_cast<int>(errors.size()), GetParam().errors);
    for (const std::string& e : errors) {
        // An error must stay this short however much input was dropped, including the case that
        // sends three over-long chunks before its newline.
        EXPECT_LT(e.size(), 120u) << e;
    }
}

// One byte over the limit and, below, exactly at it. The limit leaves out the newline: Longest
// plus "\n" is still delivered whole.
const std::string Long(LineReader::MaxLine + 1, 'x');
const std::string Longest(LineReader::MaxLine, 'y');

// The glue cases depend on validity as well as on chunk boundaries. "unp" then "lug 0\n" joins to
// a known line and stays whole, but "unplug 0" then "status\n" joins to an unknown one and is cut
// where the chunks met. Inside a single chunk there is no such boundary, so "unplug 0status\n" is
// cut only if a writer's close was noted since the last EOF.
INSTANTIATE_TEST_SUITE_P(
    Table, Lines,
    testing::Values(
        ReadCase{"two_lines_in_one_write", {"plug 0\nstatus\n"}, {"plug 0", "status"}, 0},
        ReadCase{"a_line_over_writes", {"unp", "lug 0\n"}, {"unplug 0"}, 0},
        ReadCase{"partial_line_kept_until_its_newline", {"unplug 0"}, {}, 0},
        ReadCase{"partial_line_taken_at_close", {"unplug 0", ""}, {"unplug 0"}, 0},
        ReadCase{
            "close_parts_the_next_write", {"unplug 0", "", "status\n"}, {"unplug 0", "status"}, 0},
        ReadCase{"empty_close_is_no_line", {"status\n", ""}, {"status"}, 0},
        ReadCase{"the_longest_line_is_kept", {Longest + "\n"}, {Longest}, 0},
        ReadCase{"a_longer_line_is_dropped_once", {Long + "\nstatus\n"}, {"status"}, 1},
        ReadCase{"dropped_however_many_writes_it_takes",
                 {Long, Long, Long, "\nstatus\n"},
                 {"status"},
                 1},
        ReadCase{"dropped_at_close_too", {Long, "", "status\n"}, {"status"}, 1},
        // Writers glued by the FIFO: "unplug 0" without a newline, then "status".
        ReadCase{"glued_writers_cut_where_the_reads_were",
                 {"unplug 0", "status\n"},
                 {"unplug 0", "status"},
                 0},
        ReadCase{"glued_in_one_read_cut_once_a_close_was_seen",
                 {Closed, "plug 0unplug 0status\n"},
                 {"plug 0", "unplug 0", "status"},
                 0},
        ReadCase{"a_close_seen_before_an_earlier_line_still_counts",
                 {Closed, "help\nunplug 0status\n"},
                 {"help", "unplug 0", "status"},
                 0},
        ReadCase{"glued_in_one_read_without_a_close_stays_whole",
                 {"unplug 0status\n"},
                 {"unplug 0status"},
                 0},
        ReadCase{"a_line_that_makes_sense_whole_is_not_cut", {Closed, "plug 0\n"}, {"plug 0"}, 0},
        ReadCase{"nonsense_stays_whole", {Closed, "unplug 0stat\n"}, {"unplug 0stat"}, 0},
        ReadCase{"eof_forgets_the_closes",
                 {Closed, "status\n", "", "unplug 0status\n"},
                 {"status", "unplug 0status"},
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct ExcerptCase {
    std::string text;
    std::string shown;
};

class Excerpts : public testing::TestWithParam<ExcerptCase> {};

TEST_P(Excerpts, AreShortAndEscaped) {
    // The limit of 8 counts input bytes before escaping. The ten bytes of back\slash keep their
    // first eight, which print as nine characters once the backslash is doubled, and then get the
    // dots.
    EXPECT_EQ(excerpt(GetParam().text, 8), GetParam().shown);
}

// Dots appear only when something was left out: eight digits are shown unchanged, nine are not.
// The NUL case passes its length explicitly, since a plain literal would end at the NUL and test
// just "a".
INSTANTIATE_TEST_SUITE_P(Table, Excerpts,
                         testing::Values(ExcerptCase{"status", "status"},
                                         ExcerptCase{"12345678", "12345678"},
                                         ExcerptCase{"123456789", "12345678..."},
                                         ExcerptCase{"\x1b[2Jx", "\\x1b[2Jx"},
                                         ExcerptCase{"a\tb\r", "a\\tb\\r"},
                                         ExcerptCase{std::string("a\0b", 3), "a\\x00b"},
                                         ExcerptCase{"\xff\xfe", "\\xff\\xfe"},
                                         ExcerptCase{"back\\slash", "back\\\\sla..."}));

// A flood of bad lines: Burst a second are shown, the rest counted, and the
// count comes with the next line shown, or on its own once the second is
// over.
TEST(ErrorLimit, ShowsAFewASecondAndCountsTheRest) {
    using std::chrono::milliseconds;
    using vboard::launcher::ErrorLimit;
    // Time is passed into each call, so the test steps through seconds without sleeping.
    ErrorLimit limit;
    const ErrorLimit::Clock::time_point t0{};
    std::vector<std::string> shown;
    // Integer division puts two errors in each millisecond, so all 1000 fall between 0 and 499 ms,
    // inside one interval.
    for (int i = 0; i < 1000; ++i) {
        for (std::string& line :
             limit.admit("bad " + std::to_string(i), t0 + milliseconds(i / 2))) {
            shown.push_back(std::move(line));
        }
    }
    // This has to be an ASSERT, because back() on an empty vector is undefined.
    ASSERT_EQ(shown.size(), std::size_t{ErrorLimit::Burst});
    EXPECT_EQ(shown.back(), "bad 9");
    EXPECT_EQ(limit.flush(t0 + milliseconds(999)), std::nullopt) << "within the second";
    EXPECT_EQ(limit.due(), t0 + ErrorLimit::Interval);

    // No flush came in between, so the count travels with this line and precedes it: 1000 errors
    // less the 10 shown leaves 990.
    EXPECT_EQ(limit.admit("late", t0 + milliseconds(1200)),
              (std::vector<std::string>{"990 errors not shown (at most 10 a second)", "late"}));
    // With no count outstanding, there is no moment at which a flush is owed.
    EXPECT_EQ(limit.due(), std::nullopt);

    // Starts at 1 because "late" already took the first place in this interval. Nine more fill it,
    // and the next error is the one held back.
    for (int i = 1; i < ErrorLimit::Burst; ++i) {
        limit.admit("more", t0 + milliseconds(1300));
    }
    EXPECT_TRUE(limit.admit("one too many", t0 + milliseconds(1300)).empty());
    EXPECT_EQ(limit.flush(t0 + milliseconds(2300)), "1 error not shown (at most 10 a second)");
    // The flush before this one reported the count and cleared it, so it is not told twice.
    EXPECT_EQ(limit.flush(t0 + milliseconds(2400)), std::nullopt);
    EXPECT_EQ(limit.admit("quiet again", t0 + milliseconds(5000)),
              std::vector<std::string>{"quiet again"});
}

} // namespace
