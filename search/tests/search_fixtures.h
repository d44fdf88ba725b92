// Seeded vectors and small real databases for the search tests.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "common/feature_types.h"
#include "store/vec_manager.h"

namespace searchtest {

// `count` vectors of `dimension` floats: `clusters` centres with points
// scattered about them, so that nearest neighbours mean something.
inline std::vector<FeatureVector> clusteredVectors(std::size_t count, int dimension, unsigned seed,
                                                   int clusters = 8) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<FeatureVector> centres(static_cast<std::size_t>(clusters), FeatureVector(dimension));
  for (FeatureVector& centre : centres) {
    for (float& value : centre) value = normal(random);
  }
  std::vector<FeatureVector> vectors;
  for (std::size_t i = 0; i < count; ++i) {
    FeatureVector vector = centres[i % centres.size()];
    for (float& value : vector) value = value * 0.5f + normal(random) * 0.3f;
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

inline std::string pathOf(std::size_t row) { return "gallery/" + std::to_string(1000 + row) + ".jpg"; }

// Stores `vectors` as rows 1..n of paths pathOf(0..n-1), in one transaction.
inline void fillStore(store::VecManager& store, const std::vector<FeatureVector>& vectors) {
  store.createTable(static_cast<int>(vectors.front().size()));
  store.beginBatch();
  for (std::size_t row = 0; row < vectors.size(); ++row) store.insertFeature(vectors[row], pathOf(row));
  store.commitBatch();
}

}  // namespace searchtest
