// Summary statistics of a list of latencies, as the model bench prints them.
// Plain values and a free function; safe on any thread.
#pragma once

#include <vector>

namespace modelbench {

// Min, median, mean, 90th and 99th percentile and max of one list of
// samples, in the samples' unit. Percentiles interpolate linearly between
// the two nearest ranks of the sorted list (rank p * (n - 1), counted from
// 0), so the median of an even count is the mean of the middle two and
// min <= median <= p90 <= p99 <= max always holds.
struct LatencySummary {
  double min = 0;
  double median = 0;
  double mean = 0;
  double p90 = 0;
  double p99 = 0;
  double max = 0;
};

// The summary of `samples`; all zeros for an empty list.
LatencySummary summarize(std::vector<double> samples);

// The p-th quantile (p in [0, 1]) of `sorted`, which must be sorted
// ascending and not empty, by linear interpolation between ranks.
double quantileOfSorted(const std::vector<double>& sorted, double p);

}  // namespace modelbench
