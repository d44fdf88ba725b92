// The similarity the store ranks by, for the store itself and for programs
// that rank vectors in memory and must agree with VecManager::searchSimilar
// on the same rows: vectors of up to kMaxVec0Dimension floats live in a vec0
// table and are ranked by 1 - Euclidean distance; longer ones live in the
// plain table and are ranked by the cosine. Plain functions; safe on any
// thread.
#pragma once

#include <cmath>
#include <cstddef>

#include "common/feature_types.h"

namespace store {

// Largest vector dimension a vec0 column accepts; longer vectors go to the
// plain table.
inline constexpr int kMaxVec0Dimension = 8192;

enum class SimilarityKind {
  OneMinusL2,  // vec0 table: 1 - Euclidean distance (1 for an identical vector)
  Cosine,      // plain table: the cosine (0 when a norm is 0)
};

// 1 - distance, in single precision.
float distanceToSimilarity(float distance);

// Cosine of two vectors; 0 when their lengths differ, a is empty, or either
// has norm 0.
float cosineSimilarity(const FeatureVector& a, const FeatureVector& b);

// The plain-table scan's norm: squares summed in single precision in
// element order, then the single-precision root.
float plainScanNorm(const FeatureVector& features);

// The plain-table scan's cosine of the query (of norm `queryNorm`) and one
// stored vector of the same length; NaN when the dot product or the stored
// squares are not finite (a stored NaN: no similarity), 0 when a norm is 0.
float plainScanSimilarity(const FeatureVector& query, const FeatureVector& stored, float queryNorm);
float plainScanSimilarity(const FeatureVector& query, const FeatureVector& stored);

// The kind a fresh table for vectors of `dimension` floats ranks by.
inline SimilarityKind similarityKindFor(int dimension) {
  return dimension > kMaxVec0Dimension ? SimilarityKind::Cosine : SimilarityKind::OneMinusL2;
}

// The similarity of two vectors of one length under `kind`, in single
// precision as the store gives it. Vectors of different lengths: 0 for the
// cosine (as cosineSimilarity); for 1 - L2 the caller must not ask.
inline float similarityOf(SimilarityKind kind, const FeatureVector& a, const FeatureVector& b) {
  if (kind == SimilarityKind::Cosine) return cosineSimilarity(a, b);
  float squares = 0.0f;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const float difference = a[i] - b[i];
    squares += difference * difference;
  }
  return distanceToSimilarity(std::sqrt(squares));
}

}  // namespace store
