// Timings and their order statistics, shared by every program and bench
// that measures or summarises a run: one milliseconds(), one percentile().
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace stats {

// `duration` in milliseconds, with its fraction.
template <class Rep, class Period>
double milliseconds(std::chrono::duration<Rep, Period> duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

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
