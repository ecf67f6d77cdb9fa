/*
 * Turns repeated timing samples into rows of a markdown table that set a figure against its
 * baseline. Compare and ComparePaired reduce the samples to medians, a ratio and a noise text;
 * WriteRows then judges the ratio against the target. The statistics sort their own copies, so the
 * callers' samples keep the order that pairing by index relies on. A ratio of 0 stands for no
 * usable baseline. TakeTableOption has to run before RoundsOption, which refuses --table as an
 * unknown argument.
 */
#include "BenchTable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace bench {

namespace {

// Linear interpolation between the closest ranks.
double Quantile(std::vector<double>& sorted, double q) {
    // Without this, size() - 1 would wrap around to a huge index.
    if (sorted.empty()) {
        return 0;
    }
    // Four samples put the median at 1.5, halfway between indexes 1 and 2.
    const double at = q * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(at));
    // At q = 1 the next rank would lie past the end.
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    return sorted[below] + (sorted[above] - sorted[below]) * (at - static_cast<double>(below));
}

std::string Percent(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", v * 100);
    return text;
}

} // namespace

std::pair<double, double> RatioInterval(const std::vector<double>& value,
                                        const std::vector<double>& baseline) {
    if (value.empty() || baseline.empty()) {
        return {0, 0};
    }
    // Fixed seed: the same samples give the same interval.
    std::mt19937 random(12345);
    std::uniform_int_distribution<std::size_t> pickValue(0, value.size() - 1);
    std::uniform_int_distribution<std::size_t> pickBaseline(0, baseline.size() - 1);
    std::vector<double> ratios;
    // Refilled in each pass; Median sorts a copy.
    std::vector<double> v(value.size());
    std::vector<double> b(baseline.size());
    for (int i = 0; i < 1000; ++i) {
        for (double& x : v) {
            x = value[pickValue(random)];
        }
        for (double& x : b) {
            x = baseline[pickBaseline(random)];
        }
        const double m = Median(b);
        // A resample whose baseline median is 0 counts as ratio 0.
        ratios.push_back(m > 0 ? Median(v) / m : 0);
    }
    std::sort(ratios.begin(), ratios.end());
    // Cuts 2.5% off each end, at positions 24.975 and 974.025 of the 1000 sorted ratios.
    return {Quantile(ratios, 0.025), Quantile(ratios, 0.975)};
}

std::pair<double, double> MedianInterval(std::vector<double> samples) {
    const std::size_t n = samples.size();
    // With five samples even the smallest and largest enclose the median only 93.75% of the time;
    // six reach 96.9%.
    if (n < 6) {
        return {0, 0};
    }
    std::sort(samples.begin(), samples.end());
    // 1-based ranks j and n + 1 - j, j = n/2 - 1.96 sqrt(n)/2 rounded down.
    const double j =
        std::floor(static_cast<double>(n) / 2 - 0.98 * std::sqrt(static_cast<double>(n)));
    // For n = 40, j is 13, so the bounds are indexes 12 and 27, ranks 13 and 28. For n = 6, j is 0
    // and the whole range is taken.
    const std::size_t low = j < 1 ? 0 : static_cast<std::size_t>(j) - 1;
    return {samples[low], samples[n - 1 - low]};
}

double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return Quantile(samples, 0.5);
}

double Spread(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const double median = Quantile(samples, 0.5);
    // For 9, 10, 10, 11, 40 this is (11 - 10) / 10 = 0.1; the 40 has no effect.
    return median > 0 ? (Quantile(samples, 0.75) - Quantile(samples, 0.25)) / median : 0;
}

std::string Format(double v, const std::string& unit) {
    char text[64];
    const char* space = unit.empty() ? "" : " ";
    // Gives 123, 12.3 and 1.23. Negative values, which differences can produce, fall to the last
    // branch and get two decimals.
    if (v >= 100) {
        std::snprintf(text, sizeof text, "%.0f%s%s", v, space, unit.c_str());
    } else if (v >= 10) {
        std::snprintf(text, sizeof text, "%.1f%s%s", v, space, unit.c_str());
    } else {
        std::snprintf(text, sizeof text, "%.2f%s%s", v, space, unit.c_str());
    }
    return text;
}

Row Compare(const std::string& figure, const std::string& unit, const std::vector<double>& value,
            const std::vector<double>& baseline, double target) {
    Row r;
    r.figure = figure;
    const double v = Median(value);
    const double b = Median(baseline);
    r.value = Format(v, unit);
    r.baseline = Format(b, unit);
    r.ratio = b > 0 ? v / b : 0;
    r.target = target;
    const auto [low, high] = RatioInterval(value, baseline);
    char interval[64];
    std::snprintf(interval, sizeof interval, "; ratio %.3f–%.3f", low, high);
    r.noise = Percent(Spread(value)) + " / " + Percent(Spread(baseline)) + interval +
              " (n=" + std::to_string(std::min(value.size(), baseline.size())) + ")";
    return r;
}

Row ComparePaired(const std::string& figure, const std::string& unit,
                  const std::vector<double>& value, const std::vector<double>& baseline,
                  double target) {
    Row r;
    r.figure = figure;
    r.value = Format(Median(value), unit);
    r.baseline = Format(Median(baseline), unit);
    r.target = target;
    // Samples without a partner still count in the medians shown, but not in the ratio.
    const std::size_t n = std::min(value.size(), baseline.size());
    std::vector<double> ratios;
    for (std::size_t i = 0; i < n; ++i) {
        if (baseline[i] > 0) {
            ratios.push_back(value[i] / baseline[i]);
        }
    }
    // Pairs 10/5 and 30/10 give 2.5, whereas the medians' ratio would be 20 / 7.5 = 2.67.
    r.ratio = Median(ratios);
    const auto [low, high] = MedianInterval(ratios);
    char interval[64];
    std::snprintf(interval, sizeof interval, "; paired ratio %.3f–%.3f", low, high);
    r.noise = Percent(Spread(value)) + " / " + Percent(Spread(baseline)) + interval +
              " (n=" + std::to_string(ratios.size()) + ", IQR " + Percent(Spread(ratios)) + ")";
    return r;
}

void WriteRows(const std::string& path, const std::vector<Row>& rows) {
    std::FILE* out = path.empty() ? stdout : std::fopen(path.c_str(), "ab");
    if (out == nullptr) {
        std::perror(path.c_str());
        return;
    }
    for (const Row& r : rows) {
        if (r.target < 0) {
            std::fprintf(out, "| %s | %s | %s | %.3f | — | — | %s |\n", r.figure.c_str(),
                         r.value.c_str(), r.baseline.c_str(), r.ratio, r.noise.c_str());
            continue;
        }
        // The verdict uses the unrounded ratio: 1.1004 prints as 1.100 yet misses a target of
        // 1.10. A ratio of 0 is a miss.
        std::fprintf(out, "| %s | %s | %s | %.3f | ≤ %.2f | %s | %s |\n", r.figure.c_str(),
                     r.value.c_str(), r.baseline.c_str(), r.ratio, r.target,
                     r.ratio > 0 && r.ratio <= r.target ? "met" : "**missed**", r.noise.c_str());
    }
    if (out != stdout) {
        std::fclose(out);
    } else {
        std::fflush(out);
    }
}

int RoundsOption(int argc, char** argv, int fallback, const char* usage, std::string* label) {
    static constexpr char Option[] = "--rounds=";
    static constexpr char LabelOption[] = "--label=";
    int rounds = fallback;
    for (int i = 1; i < argc; ++i) {
        // sizeof counts the terminating null, hence the - 1 for the prefix length.
        if (std::strncmp(argv[i], Option, sizeof Option - 1) == 0) {
            rounds = std::atoi(argv[i] + sizeof Option - 1);
        } else if (label != nullptr &&
                   std::strncmp(argv[i], LabelOption, sizeof LabelOption - 1) == 0) {
            *label = argv[i] + sizeof LabelOption - 1;
        } else {
            std::fprintf(stderr, "usage: %s\n", usage);
            return -1;
        }
    }
    return rounds;
}

std::string TakeTableOption(int& argc, char** argv) {
    static constexpr char Option[] = "--table=";
    std::string path;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], Option, sizeof Option - 1) == 0) {
            path = argv[i] + sizeof Option - 1;
        } else {
            // Compacts in place: kept never passes i, so no unread argument is overwritten.
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    // Keeps argv null-terminated at its new length, as main's argv is.
    argv[argc] = nullptr;
    return path;
}

} // namespace bench
