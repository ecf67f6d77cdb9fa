// Google Benchmark's repetitions as samples for the table (BenchTable.h).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

// Google Benchmark's console output, keeping every repetition's real time per
// iteration in microseconds by benchmark name.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;
    std::vector<double> Samples(const std::string& name) const;
    bool Failed() const { return FFailed; }

private:
    std::map<std::string, std::vector<double>> FSamples;
    bool FFailed = false;
};

} // namespace bench
