// Order statistics of a list of figures (timings, mostly), shared by every
// program that summarises a run.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace stats {

// The value below which `percent` of `values` lie (nearest rank: the
// smallest value with at least `percent` of all at or below it); 0 for none.
inline double percentile(std::vector<double> values, double percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double rank = std::ceil(percent / 100.0 * static_cast<double>(values.size()));
  const std::size_t index = rank < 1 ? 0 : std::min(values.size() - 1, static_cast<std::size_t>(rank) - 1);
  return values[index];
}

}  // namespace stats
