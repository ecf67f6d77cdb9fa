// What usbboard found, and the three forms it tells it in: text, one JSON
// document (its schema in usbboard(1)), and a JUnit XML report.
#pragma once

#include "Check.h"
#include "Options.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace Cli {

// A board's steps over every run: a step failed if it failed in any run,
// its time is the sum, its lines those of its first failure (or of its last
// success).
struct BoardResult {
    Found found;
    std::string firmware;
    std::vector<Step> steps;
    std::vector<std::uint32_t> stepFailures; // failed runs, per step
    std::uint32_t runs = 0;
    std::uint32_t failedRuns = 0;
    std::uint32_t firstFailedRun = 0;        // 1-based; 0 when none failed
    std::size_t firstFailedStep = 0;         // its step, in steps
    std::vector<std::vector<Step>> everyRun; // --verbose only
    double ms = 0;

    void Add(std::vector<Step> run, bool keep);
    bool Passed() const { return runs > 0 && failedRuns == 0; }
};

struct Report {
    Options options;
    std::string driverVersion; // "1.0.26.0"
    std::uint32_t attached = 0;
    std::vector<BoardResult> boards;
    double ms = 0;
    bool lost = false; // an output was not written whole: the capture, the JUnit file

    std::uint32_t PassedBoards() const;
    int ExitStatus() const;
};

void WriteText(std::ostream& out, const Report& report);
void WriteJson(std::ostream& out, const Report& report);
void WriteJUnit(std::ostream& out, const Report& report);

// list: the survey as text or JSON.
void WriteList(std::ostream& out, const Report& report);
void WriteListJson(std::ostream& out, const Report& report);

const char* StatusName(Status status);

} // namespace Cli
