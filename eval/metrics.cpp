#include "eval/metrics.h"

#include <algorithm>
#include <cmath>

namespace {

// The right rows of one query, in ranking order.
std::vector<std::size_t> rightRows(const float* similarities, std::size_t count, const std::vector<int>& galleryLabels,
                                   int queryLabel, std::size_t excluded) {
  std::vector<std::size_t> rows;
  for (std::size_t j = 0; j < count; ++j) {
    if (j != excluded && galleryLabels[j] == queryLabel) rows.push_back(j);
  }
  std::sort(rows.begin(), rows.end(),
            [similarities](std::size_t a, std::size_t b) { return ranksBefore(similarities, a, b); });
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
  for (std::size_t j = 0; j < count; ++j) {
    if (j == excluded || galleryLabels[j] == queryLabel) continue;
    const auto place = std::partition_point(right.begin(), right.end(), [&](std::size_t r) {
      return ranksBefore(similarities, r, j);
    });
    ++aheadOf[static_cast<std::size_t>(place - right.begin())];
    if (pairs.wrongSeen++ % pairs.wrongStride == 0) pairs.wrong.push_back(similarities[j]);
  }

  std::size_t wrongBefore = 0;
  double precisionSum = 0;
  for (std::size_t m = 0; m < right.size(); ++m) {
    wrongBefore += aheadOf[m];
    const double rank = static_cast<double>(m + 1 + wrongBefore);
    if (m == 0) outcome.firstRightRank = static_cast<int>(rank);
    precisionSum += static_cast<double>(m + 1) / rank;
    pairs.right.push_back(similarities[right[m]]);
  }
  outcome.averagePrecision = right.empty() ? 0.0 : precisionSum / static_cast<double>(right.size());
  outcome.hits = topHits(similarities, count, hitCount, excluded);
  return outcome;
}

std::optional<EqualErrorPoint> equalErrorPoint(std::vector<float>& right, std::vector<float>& wrong) {
  if (right.empty() || wrong.empty()) return std::nullopt;
  std::sort(right.begin(), right.end());
  std::sort(wrong.begin(), wrong.end());
  const auto rightCount = static_cast<double>(right.size());
  const auto wrongCount = static_cast<double>(wrong.size());

  // Candidate thresholds: every similarity met, in ascending order, and one
  // above them all. At threshold t, right pairs below t are rejected and
  // wrong pairs at or above t accepted.
  std::vector<float> candidates(right);
  candidates.insert(candidates.end(), wrong.begin(), wrong.end());
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  EqualErrorPoint best;
  double bestGap = 2.0;
  std::size_t rejected = 0;  // right pairs below the candidate
  std::size_t below = 0;     // wrong pairs below the candidate
  float previous = candidates.front();
  const auto consider = [&](double threshold, double falseReject, double falseAccept) {
    const double gap = std::fabs(falseReject - falseAccept);
    if (gap < bestGap) {
      bestGap = gap;
      best = {threshold, (falseReject + falseAccept) / 2};
    }
  };
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const float t = candidates[c];
    while (rejected < right.size() && right[rejected] < t) ++rejected;
    while (below < wrong.size() && wrong[below] < t) ++below;
    const double threshold = c == 0 ? t : (static_cast<double>(previous) + t) / 2;
    consider(threshold, static_cast<double>(rejected) / rightCount,
             static_cast<double>(wrong.size() - below) / wrongCount);
    previous = t;
  }
  // Above every similarity: all right pairs rejected, no wrong pair accepted.
  consider(static_cast<double>(candidates.back()), 1.0, 0.0);
  return best;
}

std::optional<double> median(std::vector<float>& values) {
  if (values.empty()) return std::nullopt;
  const std::size_t middle = values.size() / 2;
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
  }
  if (!outcomes.empty()) {
    const auto count = static_cast<double>(outcomes.size());
    summary.recallAt1 /= count;
    summary.recallAt5 /= count;
    summary.recallAtK /= count;
    summary.meanAveragePrecision /= count;
    summary.meanFirstRightRank /= count;
  }
  summary.rightMedian = median(pairs.right);
  summary.wrongMedian = median(pairs.wrong);
  summary.equalError = equalErrorPoint(pairs.right, pairs.wrong);
  return summary;
}
