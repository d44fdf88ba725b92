/*
 * Measures how much a mean over queries varies when the queries are redrawn. bootstrapDifference
 * reduces two lists to their differences for bootstrapMean, which collects one mean per resample
 * and lets percentiles cut the tails. Each call builds its own generator, so calls share no state.
 */
#include "eval/bootstrap.h"

#include <algorithm>
#include <stdexcept>

namespace eval {

namespace {

// splitmix64: a small generator whose sequence is fixed by its definition,
// so that intervals are the same with every standard library.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A whole number in [0, n), n above 0, without the bias of a plain modulo.
  std::size_t below(std::size_t n) {
    // A multiple of n; values from there up are redrawn so that each remainder is equally likely.
    // For n = 10, UINT64_MAX ends in 5 and the top six values are rejected.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    std::uint64_t value;
    do {
      value = next();
    } while (value >= limit);
    return static_cast<std::size_t>(value % n);
  }

 private:
  std::uint64_t state_;
};

Interval percentiles(std::vector<double>& means) {
  std::sort(means.begin(), means.end());
  const std::size_t count = means.size();
  // Of 2000 sorted means, indices 50 and 1950 are taken. The list must not be empty, which
  // bootstrapMean's early return ensures.
  const auto lowIndex = static_cast<std::size_t>(0.025 * static_cast<double>(count));
  std::size_t highIndex = static_cast<std::size_t>(0.975 * static_cast<double>(count));
  if (highIndex >= count) highIndex = count - 1;
  return {means[lowIndex], means[highIndex]};
}

}  // namespace

double meanOf(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

Interval bootstrapDifference(const std::vector<double>& a, const std::vector<double>& b, int resamples,
                             std::uint64_t seed) {
  if (a.size() != b.size()) throw std::invalid_argument("bootstrapDifference: lists of different lengths");
  if (a.empty() || resamples <= 0) return {};
  std::vector<double> differences(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) differences[i] = a[i] - b[i];
  return bootstrapMean(differences, resamples, seed);
}

Interval bootstrapMean(const std::vector<double>& values, int resamples, std::uint64_t seed) {
  if (values.empty() || resamples <= 0) return {};
  // Seeded once, outside the loop: reseeding per resample would repeat the same draw and shrink
  // the interval to a point.
  SplitMix64 random(seed);
  std::vector<double> means;
  means.reserve(static_cast<std::size_t>(resamples));
  for (int r = 0; r < resamples; ++r) {
    double sum = 0;
    for (std::size_t i = 0; i < values.size(); ++i) sum += values[random.below(values.size())];
    means.push_back(sum / static_cast<double>(values.size()));
  }
  return percentiles(means);
}

}  // namespace eval
