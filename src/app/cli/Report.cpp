/*
 * Gathers the results of each board's runs and writes them as text, JSON or JUnit XML.
 * BoardResult::Add folds one run at a time into per-step totals; the writers only read those
 * totals, so the runs must all be added before a writer is called. ExitStatus draws the process's
 * exit code from the same data, and both JSON forms print it, so Report::lost has to be settled
 * before they run. Name, Where, Joined and Escaped keep the wording and the quoting alike across
 * the formats.
 */
#include "Report.h"

#include "BoardOps.h"
#include "Printable.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace Cli {

namespace {

std::string Milliseconds(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", ms);
    return text;
}

std::string Seconds(double ms) {
    char text[32];
    // JUnit gives times in seconds, while steps are timed in milliseconds: 1234.5 becomes
    // 1.234500.
    std::snprintf(text, sizeof text, "%.6f", ms / 1000.0);
    return text;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        // Empty lines are dropped so that no separator stands alone: "a", "" and "b" give "a; b".
        if (line.empty()) {
            continue;
        }
        out += (out.empty() ? "" : "; ") + line;
    }
    return out;
}

// The board's own strings escaped: a name goes to terminals and into files.
std::string Name(const BoardResult& b) {
    // With a serial the result reads like "board 0 (SN1, bus 1 port 2)", without one "board 0 (bus
    // 1 port 2)", and plain "board 0" when the place on the bus is not known.
    std::string name = "board " + std::to_string(b.found.index);
    std::string detail;
    if (b.found.where) {
        if (!b.found.where->serial.empty()) {
            detail = Printable(b.found.where->serial) + ", ";
        }
        detail +=
            "bus " + std::to_string(b.found.where->bus) + " port " + Printable(b.found.where->port);
    }
    return detail.empty() ? name : name + " (" + detail + ")";
}

// The step that failed in the first run that failed.
const Step* FirstFailed(const BoardResult& b) {
    // Runs count from 1, so 0 can mean that none failed. The index was taken from the failing run
    // but is used on the merged steps, which relies on each run listing the same steps in the same
    // order.
    return b.firstFailedRun != 0 ? &b.steps[b.firstFailedStep] : nullptr;
}

// The operation's own lines, as the window logs them: the last step that ran,
// or the one that failed.
const Step* Operation(const BoardResult& b) {
    if (const Step* failed = FirstFailed(b)) {
        return failed;
    }
    return b.steps.empty() ? nullptr : &b.steps.back();
}

nlohmann::ordered_json OrNull(const std::string& text) {
    // A default-made JSON value is null, so readers can tell an unknown text from a real one.
    return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
}

// The keys that identify a board, shared by WriteJson and WriteListJson. Each key is present even
// when its value is null, so the shape of the object does not depend on what the backend could
// tell.
nlohmann::ordered_json Where(const Found& f) {
    nlohmann::ordered_json board;
    board["index"] = f.index;
    board["serial"] = f.where ? OrNull(f.where->serial) : nlohmann::ordered_json();
    board["bus"] = f.where ? nlohmann::ordered_json(f.where->bus) : nlohmann::ordered_json();
    board["port"] = f.where ? OrNull(f.where->port) : nlohmann::ordered_json();
    return board;
}

// Works for both attribute values and element text, as the double quote is replaced too. Each
// character is looked at once, so the ampersand of an entity just written is not escaped again.
// Apply it exactly once, as the last step before output.
std::string Escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // XML 1.0 has no other control characters than these three.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' && c != '\r') {
                out += '?';
            } else {
                out += c;
            }
        }
    }
    return out;
}

} // namespace

// Merges a run into the totals by step position. The first non-empty run fixes the number of
// steps, and stepFailures is kept at the same length, index for index. Say run 1 passes steps A
// and B, and run 2 fails A and skips B: then runs is 2, failedRuns 1, firstFailedRun 2 and
// firstFailedStep 0; A is Failed with one failure, and B stays Passed.
void BoardResult::Add(std::vector<Step> run, bool keep) {
    ++runs;
    const auto failed = std::find_if(run.begin(), run.end(),
                                     [](const Step& s) { return s.status == Status::Failed; });
    if (failed != run.end()) {
        ++failedRuns;
        // Set once, by the earliest failing run; later failures only raise the counters.
        if (firstFailedRun == 0) {
            firstFailedRun = runs;
            firstFailedStep = static_cast<std::size_t>(failed - run.begin());
        }
    }
    if (steps.empty()) {
        // A copy, because the run is still needed below for its times and perhaps for everyRun.
        steps = run;
        stepFailures.assign(run.size(), 0);
        for (std::size_t i = 0; i < run.size(); ++i) {
            stepFailures[i] = run[i].status == Status::Failed ? 1 : 0;
        }
    } else {
        for (std::size_t i = 0; i < steps.size() && i < run.size(); ++i) {
            Step& total = steps[i];
            const Step& now = run[i];
            total.ms += now.ms;
            // Counted before the check below, which leaves the loop body early for a step that has
            // already failed.
            if (now.status == Status::Failed) {
                ++stepFailures[i];
            }
            if (total.status == Status::Failed) {
                continue; // keeps its first failure's lines
            }
            // A skipped step has no result of its own, so it must not wipe out what an earlier run
            // found.
            if (now.status != Status::Skipped) {
                total.status = now.status;
                total.lines = now.lines;
                total.code = now.code;
            }
        }
    }
    for (const Step& s : run) {
        ms += s.ms;
    }
    if (keep) {
        // Moving empties the run, so this has to stay the last use of it.
        everyRun.push_back(std::move(run));
    }
}

std::uint32_t Report::PassedBoards() const {
    return static_cast<std::uint32_t>(std::count_if(
        boards.begin(), boards.end(), [](const BoardResult& b) { return b.Passed(); }));
}

int Report::ExitStatus() const {
    // The order of these tests matters. A lost output outranks a good result, and Version is
    // answered before the board count is looked at, because main returns for that command without
    // a survey and attached is still 0.
    if (lost) {
        return Exit::Failed;
    }
    if (options.command == Command::Version) {
        return Exit::Passed;
    }
    if (attached == 0) {
        return Exit::NoBoard;
    }
    if (options.command == Command::List) {
        const bool all = std::all_of(boards.begin(), boards.end(),
                                     [](const BoardResult& b) { return b.found.opens; });
        return all ? Exit::Passed : Exit::Failed;
    }
    return PassedBoards() == boards.size() ? Exit::Passed : Exit::Failed;
}

const char* StatusName(Status status) {
    switch (status) {
    case Status::Passed:
        return "passed";
    case Status::Failed:
        return "failed";
    case Status::Skipped:
        return "skipped";
    }
    // Reached only by a value outside the enumeration. The names above go into the JSON as well as
    // the text, so changing one changes what scripts read.
    return "";
}

// Has two shapes. For a check, each board gets one summary line; for another command, the lines of
// the operation itself are printed, with the board's name in front only under --all. The verbose
// lines come first in both cases and are there only if Add was told to keep the runs.
void WriteText(std::ostream& out, const Report& r) {
    if (r.attached == 0) {
        out << BoardOps::Text::NoDevice << '\n';
        return;
    }
    const bool check = r.options.command == Command::Check;
    for (const BoardResult& b : r.boards) {
        if (r.options.verbose) {
            for (std::size_t run = 0; run < b.everyRun.size(); ++run) {
                for (const Step& s : b.everyRun[run]) {
                    out << Name(b) << ": run " << run + 1 << " " << s.name << ": "
                        << StatusName(s.status) << ", " << Milliseconds(s.ms);
                    if (s.status == Status::Failed) {
                        out << ": " << Joined(s.lines);
                    }
                    out << '\n';
                }
            }
        }
        if (!check) {
            // The window's own lines for the operation.
            const std::string prefix = r.options.all ? Name(b) + ": " : "";
            // Null when the board has no steps; nothing is printed for it then.
            if (const Step* s = Operation(b)) {
                for (const std::string& line : s->lines) {
                    out << prefix << line << '\n';
                }
            }
            continue;
        }
        out << Name(b) << ": ";
        if (b.Passed()) {
            out << "passed";
        } else {
            out << "FAILED";
        }
        if (r.options.repeat > 1) {
            // The count goes with the word before it: passing runs after "passed", failing runs
            // after "FAILED". With 5 runs of which runs 3 and 4 failed, the line reads "FAILED 2
            // of 5 runs, first in run 3 at" and the step's name.
            out << " " << (b.Passed() ? b.runs : b.failedRuns) << " of " << b.runs << " runs";
        }
        if (const Step* failed = FirstFailed(b)) {
            if (r.options.repeat > 1) {
                out << ", first in run " << b.firstFailedRun;
            }
            out << " at " << failed->name << ": " << Joined(failed->lines);
        } else {
            out << ", firmware " << b.firmware;
        }
        out << ", " << Milliseconds(b.ms) << '\n';
    }
    if (check || r.options.all) {
        out << r.PassedBoards() << " of " << r.boards.size() << " boards passed\n";
    }
}

// Also serves the version command, where no boards have been added. The ordered type keeps the
// keys in the order they are assigned here.
void WriteJson(std::ostream& out, const Report& r) {
    nlohmann::ordered_json doc;
    doc["command"] = CommandName(r.options);
    doc["driver_version"] = r.driverVersion;
    doc["timeout_ms"] = r.options.timeoutMs;
    doc["repeat"] = r.options.repeat;
    doc["attached"] = r.attached;
    // Made as arrays on purpose: an untouched value would be written as null instead of an empty
    // list.
    nlohmann::ordered_json boards = nlohmann::ordered_json::array();
    nlohmann::ordered_json failedBoards = nlohmann::ordered_json::array();
    for (const BoardResult& b : r.boards) {
        nlohmann::ordered_json board = Where(b.found);
        board["firmware"] = OrNull(b.firmware);
        board["passed"] = b.Passed();
        board["runs"] = b.runs;
        board["failed_runs"] = b.failedRuns;
        board["time_ms"] = b.ms;
        nlohmann::ordered_json steps = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < b.steps.size(); ++i) {
            const Step& s = b.steps[i];
            nlohmann::ordered_json step;
            step["name"] = s.name;
            step["status"] = StatusName(s.status);
            step["passed"] = s.status == Status::Passed;
            // Safe to index alongside steps only because Add sizes both together.
            step["failures"] = b.stepFailures[i];
            step["time_ms"] = s.ms;
            step["error"] = s.status == Status::Failed ? nlohmann::ordered_json(Joined(s.lines))
                                                       : nlohmann::ordered_json();
            // Null both for a step that did not fail and for a failure that carries no code; the
            // status key tells the two apart.
            step["code"] = s.status == Status::Failed && s.code ? nlohmann::ordered_json(*s.code)
                                                                : nlohmann::ordered_json();
            step["lines"] = s.lines;
            steps.push_back(std::move(step));
        }
        board["steps"] = std::move(steps);
        if (!b.Passed()) {
            failedBoards.push_back(b.found.index);
        }
        boards.push_back(std::move(board));
    }
    doc["boards"] = std::move(boards);
    // A list of pairs that each start with a string becomes a JSON object. The exit status is
    // computed at this moment, so whatever can set lost, such as writing the JUnit file, has to
    // come first.
    doc["summary"] = {
        {"boards", r.boards.size()},
        {"passed", r.PassedBoards()},
        {"failed", r.boards.size() - r.PassedBoards()},
        {"failed_boards", std::move(failedBoards)},
        {"time_ms", r.ms},
        {"exit_status", r.ExitStatus()},
    };
    out << doc.dump(2) << '\n';
}

// One test case stands for one step over all runs, not for one run of it: two boards with four
// steps each give 8 tests however often they are repeated. The totals are counted in a pass of
// their own because they belong in the opening tag, ahead of the cases.
void WriteJUnit(std::ostream& out, const Report& r) {
    std::size_t tests = 0;
    std::size_t failures = 0;
    std::size_t skipped = 0;
    for (const BoardResult& b : r.boards) {
        for (const Step& s : b.steps) {
            ++tests;
            failures += s.status == Status::Failed ? 1 : 0;
            skipped += s.status == Status::Skipped ? 1 : 0;
        }
    }
    const std::string command = CommandName(r.options);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<testsuites name=\"usbboard " << command << "\" tests=\"" << tests << "\" failures=\""
        << failures << "\" errors=\"0\" skipped=\"" << skipped << "\" time=\"" << Seconds(r.ms)
        << "\">\n";
    for (const BoardResult& b : r.boards) {
        std::size_t boardFailures = 0;
        std::size_t boardSkipped = 0;
        for (const Step& s : b.steps) {
            boardFailures += s.status == Status::Failed ? 1 : 0;
            boardSkipped += s.status == Status::Skipped ? 1 : 0;
        }
        // Name has already turned control characters in the serial and port into visible escapes;
        // Escaped then deals with the characters that XML reserves.
        const std::string name = Escaped(Name(b));
        out << "  <testsuite name=\"" << name << "\" tests=\"" << b.steps.size() << "\" failures=\""
            << boardFailures << "\" errors=\"0\" skipped=\"" << boardSkipped << "\" time=\""
            << Seconds(b.ms) << "\">\n";
        out << "    <properties>\n"
            << "      <property name=\"index\" value=\"" << b.found.index << "\"/>\n";
        if (b.found.where && !b.found.where->serial.empty()) {
            out << "      <property name=\"serial\" value=\"" << Escaped(b.found.where->serial)
                << "\"/>\n";
        }
        if (!b.firmware.empty()) {
            out << "      <property name=\"firmware\" value=\"" << Escaped(b.firmware) << "\"/>\n";
        }
        out << "      <property name=\"runs\" value=\"" << b.runs << "\"/>\n"
            << "    </properties>\n";
        for (std::size_t i = 0; i < b.steps.size(); ++i) {
            const Step& s = b.steps[i];
            // The class name is built from the index alone, so it does not depend on whether a
            // serial or port is known.
            out << "    <testcase classname=\"usbboard.board" << b.found.index << "\" name=\""
                << Escaped(s.name) << "\" time=\"" << Seconds(s.ms) << "\"";
            if (s.status == Status::Passed) {
                out << "/>\n";
                continue;
            }
            out << ">\n";
            if (s.status == Status::Failed) {
                const std::string message = Escaped(Joined(s.lines));
                // The type carries the error code when the step has one, and "reply" otherwise.
                // The joined lines appear twice, as the attribute and as the element's text.
                out << "      <failure message=\"" << message << "\" type=\""
                    << (s.code ? "Error Code " + std::to_string(*s.code) : std::string("reply"))
                    << "\">" << message;
                // The step's own count, which can be lower than the board's: if one run fails at A
                // and another at B, each shows 1.
                if (b.runs > 1) {
                    out << " (failed in " << b.stepFailures[i] << " of " << b.runs << " runs)";
                }
                out << "</failure>\n";
            } else {
                // Passed steps have left the loop body above, so what remains is Skipped. After
                // Add's merge, that means no run got as far as this step.
                out << "      <skipped message=\"not run: an earlier step failed\"/>\n";
            }
            out << "    </testcase>\n";
        }
        out << "  </testsuite>\n";
    }
    out << "</testsuites>\n";
}

// One line per surveyed board, such as "0  bus 1 port 2  SN1  opens". A dash fills each column
// that is not known, so the state stays last on the line.
void WriteList(std::ostream& out, const Report& r) {
    if (r.attached == 0) {
        out << BoardOps::Text::NoDevice << '\n';
        return;
    }
    out << BoardOps::AttachedLine(r.attached) << '\n';
    for (const BoardResult& b : r.boards) {
        const Found& f = b.found;
        out << f.index;
        if (f.where) {
            out << "  bus " << f.where->bus << " port " << Printable(f.where->port) << "  "
                << (f.where->serial.empty() ? "-" : Printable(f.where->serial));
        } else {
            out << "  -  -";
        }
        if (f.opens) {
            out << "  opens\n";
        } else {
            out << "  does not open: " << BoardOps::ErrorCodeLine(f.code) << '\n';
        }
    }
    // The comparison also guards the subtraction, which is unsigned and would wrap round. With 3
    // attached and 2 surveyed it reports 1.
    if (r.boards.size() < r.attached) {
        out << r.attached - r.boards.size() << " attached board(s) did not answer the survey\n";
    }
}

void WriteListJson(std::ostream& out, const Report& r) {
    nlohmann::ordered_json doc;
    doc["command"] = "list";
    doc["driver_version"] = r.driverVersion;
    doc["attached"] = r.attached;
    nlohmann::ordered_json boards = nlohmann::ordered_json::array();
    for (const BoardResult& b : r.boards) {
        nlohmann::ordered_json board = Where(b.found);
        board["opens"] = b.found.opens;
        // The code means something only when the open failed, so it is null for a board that
        // opens.
        board["code"] =
            b.found.opens ? nlohmann::ordered_json() : nlohmann::ordered_json(b.found.code);
        boards.push_back(std::move(board));
    }
    doc["boards"] = std::move(boards);
    doc["exit_status"] = r.ExitStatus();
    out << doc.dump(2) << '\n';
}

} // namespace Cli
