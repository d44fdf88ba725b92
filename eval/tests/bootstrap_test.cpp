// The bootstrap intervals of bootstrap.h on hand-made per-query values.
#include <gtest/gtest.h>

#include <vector>

#include "eval/bootstrap.h"

// Uses sixteen zeros and ones with mean 13/16 = 0.8125, and sixteen graded precisions. The two
// runs with the default seed are compared without tolerance, since the same seed must repeat the
// same draws.
TEST(Bootstrap, IntervalsAreReproducibleWithTheSeedAndHoldThePointEstimate) {
  const std::vector<double> recall = {1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1};
  const std::vector<double> precision = {0.9, 0.5, 0.1, 1, 0.75, 0.8, 0.2, 1, 0.95, 0.6, 1, 0.3, 0.7, 1, 0.85, 0.9};
  for (const std::vector<double>* values : {&recall, &precision}) {
    const eval::Interval first = eval::bootstrapMean(*values);
    const eval::Interval again = eval::bootstrapMean(*values);
    EXPECT_EQ(first.low, again.low);
    EXPECT_EQ(first.high, again.high);
    const double point = eval::meanOf(*values);
    EXPECT_LE(first.low, point);
    EXPECT_GE(first.high, point);
    EXPECT_LT(first.low, first.high) << "values that differ give an interval of some width";
    // Another seed draws other queries: (almost surely) another interval, around the same point.
    const eval::Interval other = eval::bootstrapMean(*values, eval::kBootstrapResamples, eval::kBootstrapSeed + 1);
    EXPECT_LE(other.low, point);
    EXPECT_GE(other.high, point);
  }
}

// Exact zero needs both methods to be resampled on the same queries; separate draws would leave an
// interval of some width.
TEST(Bootstrap, AMethodAgainstItselfDiffersByExactlyZero) {
  const std::vector<double> values = {0.9, 0.5, 0.1, 1, 0.75};
  const eval::Interval same = eval::bootstrapDifference(values, values);
  EXPECT_EQ(same.low, 0.0);
  EXPECT_EQ(same.high, 0.0);
  EXPECT_FALSE(same.excludesZero());
  // One method ahead on every query: the interval lies above 0.
  std::vector<double> lower = values;
  // Every query now differs by 0.25, so each resample has that mean and both ends meet there, up
  // to rounding.
  for (double& v : lower) v -= 0.25;
  const eval::Interval ahead = eval::bootstrapDifference(values, lower);
  EXPECT_DOUBLE_EQ(ahead.low, 0.25);
  EXPECT_DOUBLE_EQ(ahead.high, 0.25);
  EXPECT_TRUE(ahead.excludesZero());
  // No values must give 0, not the NaN of a division by zero.
  EXPECT_EQ(eval::bootstrapMean({}).low, 0.0);
}
