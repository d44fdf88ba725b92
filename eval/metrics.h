// Retrieval figures from rows of similarities: per query the rank of the
// first right image, its average precision and the best hits; per method
// Recall@k, mAP, the medians of right-pair and wrong-pair similarities and
// the threshold that best separates them (equal error rate).
//
// A right image for a query is a gallery image, other than the query itself,
// with the query's label; distractors (no label) are never right. Ranks start
// at 1. Recall values, average precision and rates are fractions in [0, 1].
// Plain values and functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "store/ranking.h"

namespace eval {

// Label ids: one per distinct label, kNoLabel for a distractor.
inline constexpr int kNoLabel = -1;

// One query's result.
struct QueryOutcome {
  std::size_t query = 0;        // index in the query list
  int firstRightRank = 0;       // rank of the first right image (1 = first)
  double averagePrecision = 0;  // mean of the precision at the rank of each right image
  std::vector<store::RankedHit> hits;  // the best hits, most similar first
  // A wrong image had exactly the similarity of a right one: their order,
  // and so the figures, came from the tie rule (the lower gallery row, that
  // is the path first in byte order) and not from the model.
  bool tieAtRightAnswer = false;
  // The rank of every right image, in rank order (the first is
  // firstRightRank), and the first right image with its similarity.
  std::vector<int> rightRanks;
  store::RankedHit firstRight;
};

// Similarities of right pairs (query and a right image) and of wrong pairs
// (query and any other gallery image, distractors included). Wrong pairs are
// kept one in `wrongStride`, in the order they are met, so that a large
// evaluation keeps at most about kMaxWrongPairs of them.
struct PairSimilarities {
  static constexpr std::size_t kMaxWrongPairs = 2000000;
  std::vector<float> right;
  std::vector<float> wrong;
  std::size_t wrongStride = 1;
  std::size_t wrongSeen = 0;  // wrong pairs met, kept or not
  std::size_t skipBeforeNext = 0;  // wrong pairs to pass over before the next one kept
};

// Evaluates one query from its row of `count` similarities to the gallery.
// `galleryLabels[j]` is row j's label id; `queryLabel` must not be kNoLabel;
// `excluded` is the query's own row in leave-one-out (kNoRow otherwise).
// Keeps the first `hitCount` hits and adds the query's pairs to `pairs`.
// The query must have at least one right image in the row.
QueryOutcome evaluateQuery(const float* similarities, std::size_t count, const std::vector<int>& galleryLabels,
                           int queryLabel, std::size_t excluded, std::size_t hitCount, PairSimilarities& pairs);

// The equal-error point of right against wrong similarities: a pair counts
// as "same product" when its similarity is at or above `threshold`; at the
// threshold chosen the share of right pairs below it (false rejects) and the
// share of wrong pairs at or above it (false accepts) are as close as they
// can be; the threshold lies midway between the two similarities that
// bound that choice. `rate` is the mean of the two shares there.
struct EqualErrorPoint {
  double threshold = 0;
  double rate = 0;
};

// Nothing when either list is empty. Sorts both lists.
std::optional<EqualErrorPoint> equalErrorPoint(std::vector<float>& right, std::vector<float>& wrong);

// The median (mean of the two middle values for an even count); nothing
// for an empty list. Reorders the list.
std::optional<double> median(std::vector<float>& values);

// Averages over the queries of one method.
struct MethodSummary {
  std::string name;
  std::size_t queries = 0;
  double recallAt1 = 0;
  double recallAt5 = 0;
  double recallAtK = 0;
  double meanAveragePrecision = 0;
  double meanFirstRightRank = 0;
  std::size_t queriesWithTieAtRightAnswer = 0;  // see QueryOutcome::tieAtRightAnswer
  std::optional<EqualErrorPoint> equalError;
  std::optional<double> rightMedian;
  std::optional<double> wrongMedian;
};

// One point of a precision-recall curve: over all queries, the right images
// within the first `rank` places of their lists, as a share of all right
// images (recall) and of all places looked at, rank x queries (precision).
struct PrecisionRecallPoint {
  int rank = 0;
  double recall = 0;
  double precision = 0;
};

// The curve at every rank from 1 to the largest right rank of any query
// (each query's rightRanks); empty without queries or right images.
std::vector<PrecisionRecallPoint> precisionRecallCurve(const std::vector<QueryOutcome>& outcomes);

// 1 when the first right image lies within the first `k` places, else 0.
inline double recallAt(const QueryOutcome& outcome, int k) { return outcome.firstRightRank <= k ? 1.0 : 0.0; }

// The averages of `outcomes` (which must not be empty) and the pair figures.
MethodSummary summarise(const std::string& name, const std::vector<QueryOutcome>& outcomes, int topK,
                        PairSimilarities& pairs);

}  // namespace eval
