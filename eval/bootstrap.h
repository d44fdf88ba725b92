// Confidence intervals of a retrieval figure by the bootstrap over queries:
// the queries are drawn again with replacement, as many as there are,
// kBootstrapResamples times from a fixed seed, and the figure (the mean over
// the drawn queries of each query's value: 1 or 0 for R@1, its average
// precision for mAP) is taken each time; the 95 % interval is the 2.5th and
// 97.5th percentiles of those means (the percentile method). A paired
// difference draws the same queries for both methods. Plain functions: the
// same values and seed always give the same interval, on any machine.
#pragma once

#include <cstdint>
#include <vector>

namespace eval {

inline constexpr int kBootstrapResamples = 2000;
inline constexpr std::uint64_t kBootstrapSeed = 20270104;

struct Interval {
  double low = 0;
  double high = 0;
  bool excludesZero() const { return low > 0 || high < 0; }
};

// The mean of `values` (0 for none).
double meanOf(const std::vector<double>& values);

// The 95 % interval of the mean of `values` (one per query). An empty list
// gives [0, 0].
Interval bootstrapMean(const std::vector<double>& values, int resamples = kBootstrapResamples,
                       std::uint64_t seed = kBootstrapSeed);

// The 95 % interval of the mean of a[i] - b[i], the queries drawn once for
// both; `a` and `b` have one value per query, in the same query order.
Interval bootstrapDifference(const std::vector<double>& a, const std::vector<double>& b,
                             int resamples = kBootstrapResamples, std::uint64_t seed = kBootstrapSeed);

}  // namespace eval
