// The figures of one query and of a method, on rows of similarities written
// by hand; every expected value is worked out in the comment beside it.
#include <gtest/gtest.h>

#include <vector>

#include "eval/metrics.h"

namespace {

TEST(EvaluateQuery, RanksAveragePrecisionAndHits) {
  // Rows:         0     1     2     3     4     5
  // label:        A     B     A     -     A     B      (- : distractor)
  const std::vector<float> row = {0.9f, 0.8f, 0.7f, 0.95f, 0.1f, 0.85f};
  const std::vector<int> labels = {0, 1, 0, eval::kNoLabel, 0, 1};
  eval::PairSimilarities pairs;
  // Order: 3 (distractor), 0 (A), 5, 1, 2 (A), 4 (A). Right ranks 2, 5, 6:
  // AP = (1/2 + 2/5 + 3/6) / 3.
  const eval::QueryOutcome outcome = eval::evaluateQuery(row.data(), row.size(), labels, 0, store::kNoRow, 3, pairs);
  EXPECT_EQ(outcome.firstRightRank, 2);
  EXPECT_NEAR(outcome.averagePrecision, (0.5 + 0.4 + 0.5) / 3, 1e-12);
  ASSERT_EQ(outcome.hits.size(), 3u);
  EXPECT_EQ(outcome.hits[0].index, 3u);
  EXPECT_EQ(outcome.hits[1].index, 0u);
  EXPECT_EQ(outcome.hits[2].index, 5u);
  EXPECT_FLOAT_EQ(outcome.hits[2].similarity, 0.85f);
  EXPECT_EQ(pairs.right.size(), 3u);
  EXPECT_EQ(pairs.wrong.size(), 3u);  // the distractor counts as a wrong pair
}

TEST(EvaluateQuery, LeavesTheQueryItselfOut) {
  // Row 1 is the query (similarity 1 to itself); its label is A.
  const std::vector<float> row = {0.2f, 1.0f, 0.5f, 0.4f};
  const std::vector<int> labels = {0, 0, 1, 0};
  eval::PairSimilarities pairs;
  const eval::QueryOutcome outcome = eval::evaluateQuery(row.data(), row.size(), labels, 0, 1, 10, pairs);
  // Without row 1: 2 (B), 3 (A), 0 (A): right ranks 2 and 3.
  EXPECT_EQ(outcome.firstRightRank, 2);
  EXPECT_NEAR(outcome.averagePrecision, (1.0 / 2 + 2.0 / 3) / 2, 1e-12);
  ASSERT_EQ(outcome.hits.size(), 3u);
  for (const store::RankedHit& hit : outcome.hits) EXPECT_NE(hit.index, 1u);
  EXPECT_EQ(pairs.right.size(), 2u);
  EXPECT_EQ(pairs.wrong.size(), 1u);
}

TEST(EvaluateQuery, EqualSimilaritiesRankInRowOrder) {
  // All equal: the store's order is the row order. Right rows 1 and 3 sit
  // at ranks 2 and 4.
  const std::vector<float> row = {0.5f, 0.5f, 0.5f, 0.5f};
  const std::vector<int> labels = {1, 0, 1, 0};
  eval::PairSimilarities pairs;
  const eval::QueryOutcome outcome = eval::evaluateQuery(row.data(), row.size(), labels, 0, store::kNoRow, 4, pairs);
  EXPECT_EQ(outcome.firstRightRank, 2);
  EXPECT_NEAR(outcome.averagePrecision, (1.0 / 2 + 2.0 / 4) / 2, 1e-12);
  ASSERT_EQ(outcome.hits.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(outcome.hits[i].index, i);
}

TEST(EvaluateQuery, KeepsOneWrongPairInStride) {
  const std::vector<float> row = {0.9f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  const std::vector<int> labels = {0, 1, 1, 1, 1, 1};
  eval::PairSimilarities pairs;
  pairs.wrongStride = 2;
  eval::evaluateQuery(row.data(), row.size(), labels, 0, store::kNoRow, 1, pairs);
  EXPECT_EQ(pairs.wrongSeen, 5u);
  EXPECT_EQ(pairs.wrong, (std::vector<float>{0.1f, 0.3f, 0.5f}));
}

TEST(EqualErrorPoint, LiesMidwayWhenPairsSeparate) {
  std::vector<float> right = {0.9f, 0.7f};
  std::vector<float> wrong = {0.1f, 0.3f, 0.5f};
  const auto point = eval::equalErrorPoint(right, wrong);
  ASSERT_TRUE(point);
  EXPECT_NEAR(point->threshold, 0.6, 1e-6);  // between 0.5 and 0.7
  EXPECT_DOUBLE_EQ(point->rate, 0.0);
}

TEST(EqualErrorPoint, BalancesFalseRejectsAndAccepts) {
  // Right 0.2, 0.6, 0.8, 0.9; wrong 0.1, 0.3, 0.4, 0.7. At threshold 0.5
  // (between 0.4 and 0.6): one right of four below (0.25), one wrong of four
  // above (0.25).
  std::vector<float> right = {0.8f, 0.2f, 0.9f, 0.6f};
  std::vector<float> wrong = {0.4f, 0.7f, 0.1f, 0.3f};
  const auto point = eval::equalErrorPoint(right, wrong);
  ASSERT_TRUE(point);
  EXPECT_NEAR(point->threshold, 0.5, 1e-6);
  EXPECT_DOUBLE_EQ(point->rate, 0.25);
  std::vector<float> none;
  EXPECT_FALSE(eval::equalErrorPoint(none, wrong));
  EXPECT_FALSE(eval::equalErrorPoint(right, none));
}

TEST(Median, OddEvenAndEmpty) {
  // Lists already in order take a shorter road than shuffled ones.
  struct Case {
    std::vector<float> values;
    double expected;
  } cases[] = {
      {{3, 1, 2}, 2.0}, {{4, 1, 3, 2}, 2.5}, {{1, 2, 3}, 2.0}, {{1, 2, 3, 4}, 2.5},
      {{0.25f, 0.5f}, 0.375}, {{7}, 7.0},    {{-1, -1, 5, 9}, 2.0},
  };
  for (Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.values);
    const std::optional<double> found = eval::median(c.values);
    ASSERT_TRUE(found) << label;
    EXPECT_DOUBLE_EQ(*found, c.expected) << label;
  }
  std::vector<float> empty;
  EXPECT_FALSE(eval::median(empty));
}

TEST(Summarise, AveragesOverQueries) {
  std::vector<eval::QueryOutcome> outcomes(4);
  const int ranks[] = {1, 2, 6, 11};
  const double aps[] = {1.0, 0.5, 0.25, 0.25};
  for (int i = 0; i < 4; ++i) {
    outcomes[i].firstRightRank = ranks[i];
    outcomes[i].averagePrecision = aps[i];
  }
  eval::PairSimilarities pairs;
  const eval::MethodSummary summary = eval::summarise("m", outcomes, 10, pairs);
  EXPECT_EQ(summary.queries, 4u);
  EXPECT_DOUBLE_EQ(summary.recallAt1, 0.25);
  EXPECT_DOUBLE_EQ(summary.recallAt5, 0.5);
  EXPECT_DOUBLE_EQ(summary.recallAtK, 0.75);
  EXPECT_DOUBLE_EQ(summary.meanAveragePrecision, 0.5);
  EXPECT_DOUBLE_EQ(summary.meanFirstRightRank, 5.0);
  EXPECT_FALSE(summary.equalError);
}

}  // namespace
