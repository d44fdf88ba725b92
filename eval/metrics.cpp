/*
 * Turns rows of similarities into retrieval figures without ranking a whole row. evaluateQuery
 * handles one query: it sorts the right rows, counts the wrong rows ahead of each, and adds the
 * similarities met to a PairSimilarities that successive calls share. Once a method's queries are
 * done, summarise averages their outcomes and reads the medians and the equal-error threshold from
 * those collected pairs. precisionRecallCurve needs only the rightRanks of the outcomes, so it can
 * run before or after summarise.
 */
#include "eval/metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace eval {

namespace {

// The right rows of one query, in ranking order.
std::vector<std::size_t> rightRows(const float* similarities, std::size_t count, const std::vector<int>& galleryLabels,
                                   int queryLabel, std::size_t excluded) {
  std::vector<std::size_t> rows;
  for (std::size_t j = 0; j < count; ++j) {
    if (j != excluded && galleryLabels[j] == queryLabel) rows.push_back(j);
  }
  // The ranking's own comparison is used here, so position m in the result is the m-th right image
  // of the full ranking, ties included.
  std::sort(rows.begin(), rows.end(),
            [similarities](std::size_t a, std::size_t b) { return store::ranksBefore(similarities, a, b); });
  return rows;
}

}  // namespace

QueryOutcome evaluateQuery(const float* similarities, std::size_t count, const std::vector<int>& galleryLabels,
                           int queryLabel, std::size_t excluded, std::size_t hitCount, PairSimilarities& pairs) {
  QueryOutcome outcome;
  const std::vector<std::size_t> right = rightRows(similarities, count, galleryLabels, queryLabel, excluded);

  // aheadOf[p]: the wrong rows that rank after exactly p right rows, so
  // right row m has the wrong rows of aheadOf[0..m] before it.
  std::vector<std::size_t> aheadOf(right.size() + 1, 0);
  std::vector<float> rightSimilarities;
  for (std::size_t r : right) rightSimilarities.push_back(similarities[r]);
  // The 0 for an empty list is never compared: the test below checks right.empty() first.
  const float lastRight = right.empty() ? 0.0f : rightSimilarities.back();
  for (std::size_t j = 0; j < count; ++j) {
    // Distractors pass this test and count as wrong, because queryLabel is never kNoLabel.
    if (j == excluded || galleryLabels[j] == queryLabel) continue;
    const float s = similarities[j];
    ++pairs.wrongSeen;
    // Keeps one wrong pair in wrongStride: with a stride of 3 the 1st, 4th and 7th are kept. The
    // counter lives in `pairs`, so the spacing carries on from one query to the next. The stride
    // must be at least 1, or the subtraction wraps round.
    if (pairs.skipBeforeNext == 0) {
      pairs.wrong.push_back(s);
      pairs.skipBeforeNext = pairs.wrongStride - 1;
    } else {
      --pairs.skipBeforeNext;
    }
    // Below the last right row it ranks after every right row.
    if (right.empty() || s < lastRight) {
      // The test above is strict, so a row equal to the last right one still reaches the tie check
      // below.
      ++aheadOf[right.size()];
      continue;
    }
    // The right rows before it, counted without branches (there are few).
    std::size_t place = 0;
    std::size_t ties = 0;
    for (std::size_t m = 0; m < right.size(); ++m) {
      // Equal similarities go to the lower row, which must match the order rightRows sorted by;
      // otherwise `place` would not be a position in that list.
      place += static_cast<std::size_t>(rightSimilarities[m] > s || (rightSimilarities[m] == s && right[m] < j));
      ties += static_cast<std::size_t>(rightSimilarities[m] == s);
    }
    ++aheadOf[place];
    outcome.tieAtRightAnswer = outcome.tieAtRightAnswer || ties > 0;
  }

  std::size_t wrongBefore = 0;
  double precisionSum = 0;
  for (std::size_t m = 0; m < right.size(); ++m) {
    // Worked example: two right rows and aheadOf {1, 0, 2} give ranks 1+1 = 2 and 2+1 = 3, so the
    // average precision is (1/2 + 2/3) / 2 = 0.583. The last entry, wrong rows behind every right
    // one, is not read.
    wrongBefore += aheadOf[m];
    const double rank = static_cast<double>(m + 1 + wrongBefore);
    if (m == 0) {
      outcome.firstRightRank = static_cast<int>(rank);
      outcome.firstRight = {right[0], similarities[right[0]]};
    }
    outcome.rightRanks.push_back(static_cast<int>(rank));
    precisionSum += static_cast<double>(m + 1) / rank;
    pairs.right.push_back(similarities[right[m]]);
  }
  // Without right rows firstRightRank stays 0, which recallAt would count as found; hence the rule
  // that a query has a right image.
  outcome.averagePrecision = right.empty() ? 0.0 : precisionSum / static_cast<double>(right.size());
  outcome.hits = store::topHits(similarities, count, hitCount, excluded);
  return outcome;
}

std::vector<PrecisionRecallPoint> precisionRecallCurve(const std::vector<QueryOutcome>& outcomes) {
  std::size_t deepest = 0;
  std::size_t rightImages = 0;
  for (const QueryOutcome& outcome : outcomes) {
    rightImages += outcome.rightRanks.size();
    for (int rank : outcome.rightRanks) deepest = std::max(deepest, static_cast<std::size_t>(rank));
  }
  // Also keeps the divisions below from dividing by zero.
  if (outcomes.empty() || rightImages == 0) return {};
  // foundAt[k]: right images at rank k, over all queries.
  std::vector<std::size_t> foundAt(deepest + 1, 0);
  for (const QueryOutcome& outcome : outcomes) {
    for (int rank : outcome.rightRanks) ++foundAt[static_cast<std::size_t>(rank)];
  }
  std::vector<PrecisionRecallPoint> curve;
  curve.reserve(deepest);
  std::size_t found = 0;
  const auto queries = static_cast<double>(outcomes.size());
  for (std::size_t k = 1; k <= deepest; ++k) {
    // Right ranks {1, 3} and {2} of two queries give recall 1/3, 2/3, 1 and precision 1/2, 2/4,
    // 3/6 at ranks 1 to 3.
    found += foundAt[k];
    curve.push_back({static_cast<int>(k), static_cast<double>(found) / static_cast<double>(rightImages),
                     static_cast<double>(found) / (static_cast<double>(k) * queries)});
  }
  return curve;
}

std::optional<EqualErrorPoint> equalErrorPoint(std::vector<float>& right, std::vector<float>& wrong) {
  if (right.empty() || wrong.empty()) return std::nullopt;
  // Lists already sorted by summarise cost only one pass here.
  if (!std::is_sorted(right.begin(), right.end())) std::sort(right.begin(), right.end());
  if (!std::is_sorted(wrong.begin(), wrong.end())) std::sort(wrong.begin(), wrong.end());
  const auto rightCount = static_cast<double>(right.size());
  const auto wrongCount = static_cast<double>(wrong.size());

  // Candidate thresholds: every similarity met, in ascending order (a merge
  // of the two sorted lists), and one above them all. At threshold t, right
  // pairs below t are rejected and wrong pairs at or above t accepted.
  EqualErrorPoint best;
  // Larger than any possible gap, which is at most 1, so the first candidate is always taken.
  double bestGap = 2.0;
  const auto consider = [&](double threshold, std::size_t rejected, std::size_t wrongBelow) {
    const double falseReject = static_cast<double>(rejected) / rightCount;
    const double falseAccept = static_cast<double>(wrong.size() - wrongBelow) / wrongCount;
    const double gap = std::fabs(falseReject - falseAccept);
    // Strict, so among equal gaps the lowest threshold wins.
    if (gap < bestGap) {
      bestGap = gap;
      best = {threshold, (falseReject + falseAccept) / 2};
    }
  };
  std::size_t rejected = 0;    // right pairs below the candidate
  std::size_t wrongBelow = 0;  // wrong pairs below the candidate
  bool first = true;
  float previous = 0;
  while (rejected < right.size() || wrongBelow < wrong.size()) {
    float t = std::numeric_limits<float>::infinity();
    if (rejected < right.size()) t = right[rejected];
    if (wrongBelow < wrong.size()) t = std::min(t, wrong[wrongBelow]);
    // Called before the counters pass t, so both count pairs strictly below it; no similarity lies
    // between `previous` and t, so the midpoint splits the pairs as t does. Right {0.6, 0.8} and
    // wrong {0.2, 0.7} give threshold 0.65 with both shares 0.5. The loops below then step over
    // duplicates of t.
    consider(first ? t : (static_cast<double>(previous) + t) / 2, rejected, wrongBelow);
    while (rejected < right.size() && right[rejected] <= t) ++rejected;
    while (wrongBelow < wrong.size() && wrong[wrongBelow] <= t) ++wrongBelow;
    previous = t;
    first = false;
  }
  // Above every similarity: all right pairs rejected, no wrong pair accepted.
  consider(static_cast<double>(std::nextafter(previous, std::numeric_limits<float>::infinity())), rejected,
           wrongBelow);
  return best;
}

std::optional<double> median(std::vector<float>& values) {
  if (values.empty()) return std::nullopt;
  if (std::is_sorted(values.begin(), values.end())) {
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (static_cast<double>(values[middle - 1]) + values[middle]) / 2;
  }
  const std::size_t middle = values.size() / 2;
  // Afterwards nothing before `middle` is larger than it, so the lower middle value is the maximum
  // of that front part: {4, 1, 3, 2} gives upper 3, lower 2 and median 2.5.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
  const double upper = values[middle];
  if (values.size() % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
  return (lower + upper) / 2;
}

MethodSummary summarise(const std::string& name, const std::vector<QueryOutcome>& outcomes, int topK,
                        PairSimilarities& pairs) {
  MethodSummary summary;
  summary.name = name;
  summary.queries = outcomes.size();
  for (const QueryOutcome& outcome : outcomes) {
    summary.recallAt1 += recallAt(outcome, 1);
    summary.recallAt5 += recallAt(outcome, 5);
    summary.recallAtK += recallAt(outcome, topK);
    summary.meanAveragePrecision += outcome.averagePrecision;
    summary.meanFirstRightRank += outcome.firstRightRank;
    summary.queriesWithTieAtRightAnswer += outcome.tieAtRightAnswer ? 1 : 0;
  }
  // Without outcomes the averages stay 0 instead of becoming NaN.
  if (!outcomes.empty()) {
    const auto count = static_cast<double>(outcomes.size());
    summary.recallAt1 /= count;
    summary.recallAt5 /= count;
    summary.recallAtK /= count;
    summary.meanAveragePrecision /= count;
    summary.meanFirstRightRank /= count;
  }
  // Sorted once: the medians and the threshold all read the sorted lists.
  std::sort(pairs.right.begin(), pairs.right.end());
  std::sort(pairs.wrong.begin(), pairs.wrong.end());
  summary.rightMedian = median(pairs.right);
  summary.wrongMedian = median(pairs.wrong);
  summary.equalError = equalErrorPoint(pairs.right, pairs.wrong);
  return summary;
}

}  // namespace eval
