// The results table that bench/run prints: each figure beside its baseline
// from the same run, their ratio, the target and the noise. Plain C++, so
// that the Windows benchmarks, built with MinGW and run under wine, write
// their rows the same way.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Median of the samples; 0 for none.
double Median(std::vector<double> samples);
// Spread of the samples around their median: the interquartile range over the
// median, so one slow repetition (another engineer's build) does not count.
double Spread(std::vector<double> samples);

// The 95% interval of the ratio of the medians, by resampling both sets.
std::pair<double, double> RatioInterval(const std::vector<double>& value,
                                        const std::vector<double>& baseline);

// A distribution-free 95% interval of the median: the order statistics
// around it that a binomial count of samples below the median puts there
// (normal approximation). {0, 0} for fewer than 6 samples.
std::pair<double, double> MedianInterval(std::vector<double> samples);

// One line of the table: a figure, its baseline from the same run, and the
// target for their ratio.
struct Row {
    std::string figure;
    std::string value;
    std::string baseline;
    double ratio = 0;
    double target = 0; // below 0: no target, the row only informs
    std::string noise;
};

// A row for two sets of per-repetition samples in `unit`: the medians, their
// ratio, and the spread of each set as the noise.
Row Compare(const std::string& figure, const std::string& unit, const std::vector<double>& value,
            const std::vector<double>& baseline, double target);

// A row for paired samples: value[i] and baseline[i] were measured side by
// side. The ratio is the median of the pairs' ratios, with its MedianInterval;
// the figures are each side's median.
Row ComparePaired(const std::string& figure, const std::string& unit,
                  const std::vector<double>& value, const std::vector<double>& baseline,
                  double target);

// A number as the table shows it, with three significant digits or so.
std::string Format(double v, const std::string& unit = "");

// Appends the rows to the table file (markdown), or prints them when `path`
// is empty.
void WriteRows(const std::string& path, const std::vector<Row>& rows);

// Removes --table=PATH from the arguments and returns PATH ("" without it).
std::string TakeTableOption(int& argc, char** argv);

// The N of --rounds=N, `fallback` without it; -1, with the usage line
// printed, for any other argument. With `label`, --label=TEXT is taken too.
int RoundsOption(int argc, char** argv, int fallback, const char* usage,
                 std::string* label = nullptr);

} // namespace bench
