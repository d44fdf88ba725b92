#include "indexing/gallery_indexer.h"

#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "common/messages.h"

namespace {

void printFailure(std::size_t index, const std::string& path, const std::string& reason) {
  std::cerr << msg::kProcessFailed << index + 1 << msg::kProcessFailedPath << path << reason << std::endl;
}

// Where the loop gets image i's vector from: the extractor reading the file
// itself, or the prefetcher's prepared input for it. Either way the three
// timing lines are printed, and a file that could not be read throws the
// same exception, at the same point of the loop.
class GalleryVectors {
 public:
  GalleryVectors(FeatureExtractor& extractor, const std::vector<std::string>& galleryImages,
                 const IndexingOptions& options)
      : extractor(extractor), onExtracted(options.onExtracted) {
    if (options.prefetch.depth > 0 && !galleryImages.empty()) prefetcher.emplace(galleryImages, options.prefetch);
  }

  // Image i's vector; called with rising i. The inputs prepared for images
  // the loop skipped (called for no vector) are dropped.
  FeatureVector extract(std::size_t i, const std::string& path) {
    const auto start_time = std::chrono::steady_clock::now();
    ExtractionTimes times;
    FeatureVector features;
    if (prefetcher) {
      const features::PreparedInput* input = &prefetcher->next();
      while (input->index < i) input = &prefetcher->next();
      if (input->index != i) throw std::logic_error(msg::kPrefetchOutOfOrder);
      if (input->error) std::rethrow_exception(input->error);
      features = extractor.extractFromBlob(input->blob, times, input->prepareTime, input->readTime);
    } else {
      features = extractor.extractFeatures(path, times);
    }
    printExtractionTimes(times);
    if (onExtracted) onExtracted(i, times, std::chrono::steady_clock::now() - start_time);
    return features;
  }

 private:
  FeatureExtractor& extractor;
  const IndexingOptions::ExtractedCallback& onExtracted;
  std::optional<features::InputPrefetcher> prefetcher;
};

}  // namespace

IndexingResult indexGallery(FeatureExtractor& extractor, VecManager& vecManager,
                            const std::vector<std::string>& galleryImages, const IndexingOptions& options) {
  IndexingResult result;
  GalleryVectors vectors(extractor, galleryImages, options);
  for (std::size_t i = 0; i < galleryImages.size(); ++i) {
    try {
      FeatureVector features = vectors.extract(i, galleryImages[i]);
      if (features.empty()) continue;
      if (result.featureDim == 0) {
        // The table is made once, for the length the network really gives:
        // a vec0 column cannot change its dimension later.
        result.featureDim = static_cast<int>(features.size());
        std::cout << msg::kFeatureDim << result.featureDim << std::endl;
        vecManager.createTable(result.featureDim);
      }
      if (!vecManager.insertFeature(features, galleryImages[i])) {
        printFailure(i, galleryImages[i], msg::kWriteFailed);
        ++result.failed;
        continue;
      }
      ++result.stored;
      if (options.onStored) options.onStored(i, features);
      std::cout << "[" << i + 1 << "/" << galleryImages.size() << msg::kProcessed << galleryImages[i] << std::endl;
    } catch (const std::exception& e) {
      printFailure(i, galleryImages[i], std::string(" (") + e.what() + ")");
      ++result.failed;
    }
  }
  return result;
}

bool rebuildDatabase(FeatureExtractor& extractor, VecManager& vecManager,
                     const std::vector<std::string>& galleryImages,
                     std::chrono::steady_clock::time_point start_time, const IndexingOptions& options) {
  std::cout << msg::kRebuilding << std::endl;
  std::cout << msg::kExtractingGallery << std::endl;
  const IndexingResult result = indexGallery(extractor, vecManager, galleryImages, options);

  const auto end_time = std::chrono::steady_clock::now();
  const auto duration = std::chrono::duration_cast<std::chrono::seconds>(end_time - start_time);
  std::cout << msg::kExtractionDone << duration.count() << msg::kSeconds << std::endl;
  std::cout << msg::kSuccessCount << result.stored << std::endl;
  std::cout << msg::kDbRecordCount << vecManager.getCount() << std::endl;
  if (result.stored == 0) {
    std::cerr << msg::kNoFeatures << std::endl;
    return false;
  }
  vecManager.optimize();
  std::cout << msg::kDbSaved << std::endl;
  return true;
}
