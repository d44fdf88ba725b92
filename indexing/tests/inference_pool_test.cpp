// The inference pool's reorder buffer, with the real batching network and
// real photos: however far the streams run ahead of a slow loop, every
// outcome the loop takes is its own image's, none overwritten by a batch
// claimed into slots not yet emptied.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "features/feature_extractor.h"
#include "indexing/inference_pool.h"

namespace {

const std::string kBatching = std::string(MODELS_DIR) + "/dynamic_batch.onnx";

std::string photo(const std::string& name) { return std::string(OPENCV_SAMPLE_DATA_DIR) + "/" + name; }

// The largest difference between two vectors relative to the larger size.
double relativeDifference(const FeatureVector& a, const FeatureVector& b) {
  if (a.size() != b.size()) return 1e9;
  double largest = 0, size = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    largest = std::max(largest, static_cast<double>(std::fabs(a[i] - b[i])));
    size = std::max({size, static_cast<double>(std::fabs(a[i])), static_cast<double>(std::fabs(b[i]))});
  }
  return size > 0 ? largest / size : largest;
}

}  // namespace

TEST(InferencePool, ASlowLoopGetsEveryImagesOwnVectorWhateverTheBatch) {
  // Seven different photos in turn: an outcome taken from a slot one buffer
  // further on (16 or 8 images) is another photo's.
  const std::vector<std::string> distinct = {"apple.jpg",    "baboon.jpg", "fruits.jpg", "orange.jpg",
                                             "building.jpg", "home.jpg",   "box.png"};
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) paths.push_back(photo(distinct[i % distinct.size()]));

  features::FeatureExtractor reference(kBatching, "");
  std::vector<FeatureVector> expected;
  for (const std::string& name : distinct) {
    features::ExtractionTimes times;
    expected.push_back(reference.extractFeatures(photo(name), times));
  }
  for (std::size_t i = 1; i < expected.size(); ++i) ASSERT_GT(relativeDifference(expected[0], expected[i]), 1e-3);

  for (int batch : {4, 3}) {
    features::FeatureExtractor first(kBatching, "");
    features::FeatureExtractor second(kBatching, "");
    indexing::InferencePool pool({&first, &second}, paths, nullptr, batch);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // The streams fill the buffer meanwhile and wait for room, then get
      // it one slot at a time.
      std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 600 : 40));
      const indexing::PooledVector outcome = pool.take(i);
      ASSERT_FALSE(outcome.error) << "image " << i;
      EXPECT_LT(relativeDifference(outcome.features, expected[i % distinct.size()]), 1e-4)
          << "batch " << batch << ", image " << i << " (" << paths[i] << ") got another image's vector";
    }
  }
}
