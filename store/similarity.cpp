/*
 * Scores pairs of vectors in single precision, by distance or by cosine. A plain scan computes the
 * query's norm once and passes it in for each row; the overload without a norm computes it on
 * every call.
 */
#include "store/similarity.h"

#include <cmath>

namespace store {

float distanceToSimilarity(float distance) { return 1.0f - distance; }

float cosineSimilarity(const FeatureVector& a, const FeatureVector& b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float dot = 0.0f;
  float squaresA = 0.0f;
  float squaresB = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    squaresA += a[i] * a[i];
    squaresB += b[i] * b[i];
  }
  if (squaresA == 0.0f || squaresB == 0.0f) return 0.0f;
  // Separate roots keep the product in range: squares of 1e20 each would multiply to 1e40, beyond
  // a float.
  return dot / (std::sqrt(squaresA) * std::sqrt(squaresB));
}

float plainScanNorm(const FeatureVector& features) {
  float squares = 0.0f;
  for (float value : features) squares += value * value;
  return std::sqrt(squares);
}

float plainScanSimilarity(const FeatureVector& query, const FeatureVector& stored, float queryNorm) {
  float dot = 0.0f;
  float storedSquares = 0.0f;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    dot += query[i] * stored[i];
    storedSquares += stored[i] * stored[i];
  }
  const float storedNorm = std::sqrt(storedSquares);
  // Tested before the norms, since a NaN norm fails `> 0` and would come back as 0.
  if (!std::isfinite(dot) || !std::isfinite(storedSquares)) return std::nanf("");
  if (queryNorm > 0 && storedNorm > 0) return dot / (queryNorm * storedNorm);
  return 0.0f;
}

float plainScanSimilarity(const FeatureVector& query, const FeatureVector& stored) {
  return plainScanSimilarity(query, stored, plainScanNorm(query));
}

}  // namespace store
