#include "indexing/gallery_indexer.h"

#include <exception>
#include <iostream>

#include "common/messages.h"

namespace {

void printFailure(std::size_t index, const std::string& path, const std::string& reason) {
  std::cerr << msg::kProcessFailed << index + 1 << msg::kProcessFailedPath << path << reason << std::endl;
}

// Reports one image as done when it goes out of scope, whichever way the
// image's pass through the loop ends.
struct ProgressOnExit {
  const IndexingOptions& options;
  std::size_t done;
  ~ProgressOnExit() {
    if (options.onProgress) options.onProgress(done);
  }
};

}  // namespace

IndexingResult indexGallery(FeatureExtractor& extractor, VecManager& vecManager,
                            const std::vector<std::string>& galleryImages, const IndexingOptions& options) {
  IndexingResult result;
  for (std::size_t i = 0; i < galleryImages.size(); ++i) {
    const ProgressOnExit progress{options, i + 1};
    try {
      ExtractionTimes times;
      FeatureVector features = options.quiet ? extractor.extractFeatures(galleryImages[i], times)
                                             : extractor.extractFeatures(galleryImages[i]);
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
        if (options.onFailed) options.onFailed(i, msg::kEvalNotStored);
        continue;
      }
      ++result.stored;
      if (options.onStored) options.onStored(i, features);
      if (!options.quiet) {
        std::cout << "[" << i + 1 << "/" << galleryImages.size() << msg::kProcessed << galleryImages[i] << std::endl;
      }
    } catch (const std::exception& e) {
      printFailure(i, galleryImages[i], std::string(" (") + e.what() + ")");
      ++result.failed;
      if (options.onFailed) options.onFailed(i, e.what());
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
