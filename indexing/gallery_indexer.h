// The one road from gallery image files to rows of the vector store: every
// program that indexes a gallery (the retrieval run, the evaluation, live
// search, the benches) goes through these functions. They borrow the
// extractor and the store; the caller owns both. Run on the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/feature_types.h"
#include "features/feature_extractor.h"
#include "store/vec_manager.h"

struct IndexingOptions {
  // Called after each image's vector was stored, with the image's position
  // in the list and its vector. May be empty.
  std::function<void(std::size_t index, const FeatureVector& features)> onStored;
  // True: no per-image lines on standard output (neither the extractor's
  // timing lines nor "[i/n] 已处理"); failures still go to standard error.
  bool quiet = false;
  // Called after each image, stored or failed, with the number done so far.
  // May be empty; must not throw.
  std::function<void(std::size_t done)> onProgress;
  // Called for each failed image with its position in the list and the
  // reason (the exception's text, or the store's refusal). May be empty.
  std::function<void(std::size_t index, const std::string& reason)> onFailed;
};

struct IndexingResult {
  int stored = 0;       // images whose row was written
  int failed = 0;       // images reported on standard error and skipped
  int featureDim = 0;   // length of the first vector (0 when none came)
};

// Extracts and stores every image of `galleryImages`, in order. The table is
// created for the length of the first vector. Prints, per image, the
// extractor's timing lines and "[i/n] 已处理: path"; a failed image gets
// "处理失败 [i]: path (reason)" on standard error and the run goes on.
IndexingResult indexGallery(FeatureExtractor& extractor, VecManager& vecManager,
                            const std::vector<std::string>& galleryImages, const IndexingOptions& options = {});

// Rebuilds the table from the gallery with indexGallery, framed by the
// retrieval run's lines (rebuilding, the extraction time since `start_time`
// in whole seconds, the counts). False, after "没有成功提取任何图片特征！"
// on standard error, when no image was stored.
bool rebuildDatabase(FeatureExtractor& extractor, VecManager& vecManager,
                     const std::vector<std::string>& galleryImages,
                     std::chrono::steady_clock::time_point start_time, const IndexingOptions& options = {});
