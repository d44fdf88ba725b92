/*
 * Sorts a list of latencies once and reads its extremes and interpolated percentiles from the
 * sorted copy.
 */
#include "benchmarks/model_bench/latency_statistics.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace modelbench {

double quantileOfSorted(const std::vector<double>& sorted, double p) {
  // For 10, 20, 30, 40 and p = 0.9 the rank is 2.7, giving 30 + (40 - 30) * 0.7 = 37.
  const double rank = p * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(rank));
  // At p = 1 `below` is already the last index, so the upper neighbour is held there.
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  const double fraction = rank - static_cast<double>(below);
  return sorted[below] + (sorted[above] - sorted[below]) * fraction;
}

LatencySummary summarize(std::vector<double> samples) {
  LatencySummary summary;
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  summary.min = samples.front();
  summary.max = samples.back();
  summary.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
  summary.median = quantileOfSorted(samples, 0.5);
  summary.p90 = quantileOfSorted(samples, 0.9);
  summary.p99 = quantileOfSorted(samples, 0.99);
  return summary;
}

}  // namespace modelbench
