#include "eval/ranking.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>

namespace {

// Gallery columns per block: the block's transposed vectors (dimension x
// kBlock floats) stay in the processor's cache while every query passes.
constexpr std::size_t kBlock = 512;

// The block's vectors, dimension-major: transposed[i * kBlock + j] is
// element i of gallery row first + j.
void transposeBlock(const VectorTable& gallery, std::size_t first, std::size_t width, std::vector<float>& transposed) {
  const auto dimension = static_cast<std::size_t>(gallery.dimension());
  transposed.assign(dimension * kBlock, 0.0f);
  for (std::size_t j = 0; j < width; ++j) {
    const float* source = gallery.row(first + j);
    for (std::size_t i = 0; i < dimension; ++i) transposed[i * kBlock + j] = source[i];
  }
}

// For one query and one block: sums[j] = sum over i, in element order, of
// (q[i] - g[i])^2 or of q[i] * g[i]. The inner loop runs across gallery rows,
// so it vectorises without changing any row's order of summation.
template <bool kSquaredDifference>
void accumulate(const float* query, std::size_t dimension, const std::vector<float>& transposed, float* sums) {
  std::fill(sums, sums + kBlock, 0.0f);
  for (std::size_t i = 0; i < dimension; ++i) {
    const float q = query[i];
    const float* column = transposed.data() + i * kBlock;
    for (std::size_t j = 0; j < kBlock; ++j) {
      if constexpr (kSquaredDifference) {
        const float difference = q - column[j];
        sums[j] += difference * difference;
      } else {
        sums[j] += q * column[j];
      }
    }
  }
}

float squaresOf(const float* values, std::size_t count) {
  float squares = 0.0f;
  for (std::size_t i = 0; i < count; ++i) squares += values[i] * values[i];
  return squares;
}

// NaN (only from NaN vectors) as -infinity, written without a branch so the
// loops over a block stay vectorised.
float orLowest(float similarity) {
  return similarity == similarity ? similarity : -std::numeric_limits<float>::infinity();
}

}  // namespace

void VectorTable::add(const FeatureVector& vector) {
  if (static_cast<int>(vector.size()) != dimension_) {
    throw std::invalid_argument("vector of " + std::to_string(vector.size()) + " floats in a table of " +
                                std::to_string(dimension_));
  }
  values_.insert(values_.end(), vector.begin(), vector.end());
}

SimilarityRanker::SimilarityRanker(SimilarityKind kind, const VectorTable& gallery) : kind_(kind), gallery_(gallery) {
  if (kind_ == SimilarityKind::Cosine) {
    gallerySquares_.resize(gallery_.rows());
    for (std::size_t j = 0; j < gallery_.rows(); ++j) {
      gallerySquares_[j] = squaresOf(gallery_.row(j), static_cast<std::size_t>(gallery_.dimension()));
    }
  }
}

void SimilarityRanker::similarities(const VectorTable& queries, std::size_t first, std::size_t last,
                                    std::vector<float>& out) const {
  if (queries.dimension() != gallery_.dimension()) {
    throw std::invalid_argument("queries of " + std::to_string(queries.dimension()) + " floats, gallery of " +
                                std::to_string(gallery_.dimension()));
  }
  const std::size_t columns = gallery_.rows();
  const auto dimension = static_cast<std::size_t>(gallery_.dimension());
  out.assign((last - first) * columns, 0.0f);
  std::vector<float> transposed;
  std::vector<float> sums(kBlock);
  for (std::size_t blockStart = 0; blockStart < columns; blockStart += kBlock) {
    const std::size_t width = std::min(kBlock, columns - blockStart);
    transposeBlock(gallery_, blockStart, width, transposed);
    for (std::size_t q = first; q < last; ++q) {
      float* target = out.data() + (q - first) * columns + blockStart;
      if (kind_ == SimilarityKind::OneMinusL2) {
        accumulate<true>(queries.row(q), dimension, transposed, sums.data());
        // As VecManager: the distance is the square root in single
        // precision, the similarity 1 - distance.
        for (std::size_t j = 0; j < width; ++j) {
          target[j] = orLowest(VecManager::distanceToSimilarity(std::sqrt(sums[j])));
        }
      } else {
        accumulate<false>(queries.row(q), dimension, transposed, sums.data());
        // As VecManager::cosineSimilarity: 0 when either norm is 0.
        const float querySquares = squaresOf(queries.row(q), dimension);
        for (std::size_t j = 0; j < width; ++j) {
          const float storedSquares = gallerySquares_[blockStart + j];
          float similarity = 0.0f;
          if (dimension > 0 && querySquares != 0.0f && storedSquares != 0.0f) {
            similarity = sums[j] / (std::sqrt(querySquares) * std::sqrt(storedSquares));
          }
          target[j] = orLowest(similarity);
        }
      }
    }
  }
}

std::vector<RankedHit> topHits(const float* similarities, std::size_t count, std::size_t k, std::size_t excluded) {
  // The best k so far, in ranking order. A row enters only when it ranks
  // before the last of them, which for k much smaller than the row is rare,
  // so the pass costs about one comparison per row.
  std::vector<std::size_t> best;
  best.reserve(std::min(k, count) + 1);
  const auto before = [similarities](std::size_t a, std::size_t b) { return ranksBefore(similarities, a, b); };
  for (std::size_t j = 0; j < count && k > 0; ++j) {
    if (j == excluded) continue;
    if (best.size() == k && !before(j, best.back())) continue;
    best.insert(std::upper_bound(best.begin(), best.end(), j, before), j);
    if (best.size() > k) best.pop_back();
  }
  std::vector<RankedHit> hits;
  hits.reserve(best.size());
  for (std::size_t row : best) hits.push_back({row, similarities[row]});
  return hits;
}
