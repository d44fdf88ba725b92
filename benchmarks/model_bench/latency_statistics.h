// Summary statistics of a list of latencies, as the model bench prints them.
// Plain values and a free function; safe on any thread.
#pragma once

#include <vector>

namespace modelbench {

// Min, median, mean, 90th and 99th percentile and max of one list of
// samples, in the samples' unit. Percentiles are the project's one
// definition, stats::percentile (nearest rank: each is one of the samples),
// so min <= median <= p90 <= p99 <= max always holds.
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

}  // namespace modelbench
