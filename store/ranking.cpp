#include "store/ranking.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>

namespace store {

namespace {

// Gallery columns per block: the block's transposed vectors (dimension x
// kBlock floats) stay in the processor's cache while every query passes.
constexpr std::size_t kBlock = SimilarityRanker::kBlockRows;

// The block's vectors, dimension-major: transposed[i * kBlock + j] is
// element i of gallery row first + j.
void transposeBlock(const VectorTable& gallery, std::size_t first, std::size_t width, float* transposed) {
  const auto dimension = static_cast<std::size_t>(gallery.dimension());
  std::fill(transposed, transposed + dimension * kBlock, 0.0f);
  for (std::size_t j = 0; j < width; ++j) {
    const float* source = gallery.row(first + j);
    for (std::size_t i = 0; i < dimension; ++i) transposed[i * kBlock + j] = source[i];
  }
}

// For one query and one block: sums[j] = sum over i, in element order, of
// (q[i] - g[i])^2 or of q[i] * g[i]. The inner loop runs across gallery rows,
// so it vectorises without changing any row's order of summation.
template <bool kSquaredDifference>
void accumulate(const float* query, std::size_t dimension, const float* transposed, float* sums) {
  std::fill(sums, sums + kBlock, 0.0f);
  for (std::size_t i = 0; i < dimension; ++i) {
    const float q = query[i];
    const float* column = transposed + i * kBlock;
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

SimilarityRanker::SimilarityRanker(SimilarityKind kind, const VectorTable& gallery)
    : kind_(kind), gallery_(&gallery), rows_(gallery.rows()), dimension_(gallery.dimension()) {
  if (kind_ == SimilarityKind::Cosine) {
    gallerySquares_.resize(rows_);
    for (std::size_t j = 0; j < rows_; ++j) gallerySquares_[j] = squaresOf(gallery.row(j), static_cast<std::size_t>(dimension_));
  }
}

SimilarityRanker::SimilarityRanker(SimilarityKind kind, const VectorTable& gallery, KeepBlocks)
    : SimilarityRanker(kind, gallery) {
  const auto dimension = static_cast<std::size_t>(dimension_);
  const std::size_t blockCount = (rows_ + kBlock - 1) / kBlock;
  blocks_.resize(blockCount * dimension * kBlock);
  for (std::size_t b = 0; b < blockCount; ++b) {
    const std::size_t first = b * kBlock;
    transposeBlock(gallery, first, std::min(kBlock, rows_ - first), blocks_.data() + b * dimension * kBlock);
  }
  gallery_ = nullptr;
}

void SimilarityRanker::similarities(const VectorTable& queries, std::size_t first, std::size_t last,
                                    std::vector<float>& out) const {
  if (queries.dimension() != dimension_) {
    throw std::invalid_argument("queries of " + std::to_string(queries.dimension()) + " floats, gallery of " +
                                std::to_string(dimension_));
  }
  const std::size_t columns = rows_;
  const auto dimension = static_cast<std::size_t>(dimension_);
  out.assign((last - first) * columns, 0.0f);
  std::vector<float> transposed(gallery_ != nullptr ? dimension * kBlock : 0);
  std::vector<float> sums(kBlock);
  for (std::size_t blockStart = 0; blockStart < columns; blockStart += kBlock) {
    const std::size_t width = std::min(kBlock, columns - blockStart);
    const float* block = blockAt(blockStart, transposed);
    for (std::size_t q = first; q < last; ++q) {
      scoreBlock(queries.row(q), block, blockStart, width, sums.data(), out.data() + (q - first) * columns + blockStart);
    }
  }
}

void SimilarityRanker::querySimilarities(const float* query, std::size_t firstRow, std::size_t lastRow,
                                         float* out) const {
  if (firstRow % kBlock != 0) throw std::invalid_argument("first row " + std::to_string(firstRow) + " is not on a block");
  const auto dimension = static_cast<std::size_t>(dimension_);
  std::vector<float> transposed(gallery_ != nullptr ? dimension * kBlock : 0);
  std::vector<float> sums(kBlock);
  lastRow = std::min(lastRow, rows_);
  for (std::size_t blockStart = firstRow; blockStart < lastRow; blockStart += kBlock) {
    const std::size_t width = std::min(kBlock, lastRow - blockStart);
    scoreBlock(query, blockAt(blockStart, transposed), blockStart, width, sums.data(), out + (blockStart - firstRow));
  }
}

const float* SimilarityRanker::blockAt(std::size_t blockStart, std::vector<float>& scratch) const {
  const auto dimension = static_cast<std::size_t>(dimension_);
  if (gallery_ == nullptr) return blocks_.data() + (blockStart / kBlock) * dimension * kBlock;
  transposeBlock(*gallery_, blockStart, std::min(kBlock, rows_ - blockStart), scratch.data());
  return scratch.data();
}

void SimilarityRanker::scoreBlock(const float* query, const float* block, std::size_t blockStart, std::size_t width,
                                  float* sums, float* target) const {
  const auto dimension = static_cast<std::size_t>(dimension_);
  if (kind_ == SimilarityKind::OneMinusL2) {
    accumulate<true>(query, dimension, block, sums);
    // As VecManager: the distance is the square root in single
    // precision, the similarity 1 - distance.
    for (std::size_t j = 0; j < width; ++j) {
      target[j] = orLowest(distanceToSimilarity(std::sqrt(sums[j])));
    }
    return;
  }
  accumulate<false>(query, dimension, block, sums);
  // As cosineSimilarity: 0 when either norm is 0.
  const float querySquares = squaresOf(query, dimension);
  for (std::size_t j = 0; j < width; ++j) {
    const float storedSquares = gallerySquares_[blockStart + j];
    float similarity = 0.0f;
    if (dimension > 0 && querySquares != 0.0f && storedSquares != 0.0f) {
      similarity = sums[j] / (std::sqrt(querySquares) * std::sqrt(storedSquares));
    }
    target[j] = orLowest(similarity);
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

}  // namespace store
