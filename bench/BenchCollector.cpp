/*
 * Feeds each batch of benchmark runs into per-name sample lists, then passes the whole batch on to
 * the console reporter, so the usual output still appears.
 */
#include "BenchCollector.h"

namespace bench {

void Collector::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        if (run.error_occurred) {
            FFailed = true;
        } else if (run.run_type == Run::RT_Iteration) {
            // The multiplier is units per second: for nanoseconds 1e6 / 1e9 = 0.001.
            const double toMicroseconds = 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            FSamples[run.run_name.function_name].push_back(run.GetAdjustedRealTime() *
                                                           toMicroseconds);
        }
    }
    ConsoleReporter::ReportRuns(runs);
}

std::vector<double> Collector::Samples(const std::string& name) const {
    auto it = FSamples.find(name);
    return it == FSamples.end() ? std::vector<double>{} : it->second;
}

} // namespace bench
