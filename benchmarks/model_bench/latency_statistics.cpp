/*
 * Sorts a private copy of the samples, so the caller's list keeps its order, and takes the
 * extremes from its two ends.
 */
#include "benchmarks/model_bench/latency_statistics.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/statistics.h"

namespace modelbench {

LatencySummary summarize(std::vector<double> samples) {
  LatencySummary summary;
  // Without this return, front() and back() would be undefined and the mean would divide by zero.
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  summary.min = samples.front();
  summary.max = samples.back();
  summary.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
  summary.median = stats::percentile(samples, 50);
  summary.p90 = stats::percentile(samples, 90);
  // With ten samples the nearest rank is ceil(9.9) = 10, so p99 equals max.
  summary.p99 = stats::percentile(samples, 99);
  return summary;
}

}  // namespace modelbench
