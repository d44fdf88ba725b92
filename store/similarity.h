// The similarity the store ranks by, for programs that rank vectors in
// memory and must agree with VecManager::searchSimilar on the same rows:
// vectors of up to VecManager::kMaxVecDimension floats live in a vec0 table
// and are ranked by 1 - Euclidean distance; longer ones live in the plain
// table and are ranked by the cosine. Plain functions; safe on any thread.
#pragma once

#include <cmath>
#include <cstddef>

#include "common/feature_types.h"
#include "store/vec_manager.h"

enum class SimilarityKind {
  OneMinusL2,  // vec0 table: 1 - Euclidean distance (1 for an identical vector)
  Cosine,      // plain table: the cosine (0 when a norm is 0)
};

// The kind a fresh table for vectors of `dimension` floats ranks by.
inline SimilarityKind similarityKindFor(int dimension) {
  return dimension > VecManager::kMaxVecDimension ? SimilarityKind::Cosine : SimilarityKind::OneMinusL2;
}

// The similarity of two vectors of one length under `kind`, in single
// precision as the store gives it. Vectors of different lengths: 0 for the
// cosine (as the store's own helper); for 1 - L2 the caller must not ask.
inline float similarityOf(SimilarityKind kind, const FeatureVector& a, const FeatureVector& b) {
  if (kind == SimilarityKind::Cosine) return VecManager::cosineSimilarity(a, b);
  float squares = 0.0f;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const float difference = a[i] - b[i];
    squares += difference * difference;
  }
  return VecManager::distanceToSimilarity(std::sqrt(squares));
}
