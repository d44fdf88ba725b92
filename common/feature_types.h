// Types shared by feature extraction and the vector store.
//
// A FeatureVector is one image's features: 32-bit IEEE floats in the order the
// network produced them; its length is the feature dimension. A SearchResult
// is one hit of a similarity search. Both are plain values, freely copyable.
#pragma once

#include <string>
#include <vector>

using FeatureVector = std::vector<float>;

struct SearchResult {
  std::string imagePath;  // the stored image path, as given at insertion
  float similarity = 0;   // larger is more similar; the scale depends on the store's mode
};
