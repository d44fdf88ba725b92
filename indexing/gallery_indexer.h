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
#include "features/input_prefetcher.h"
#include "store/vec_manager.h"

struct IndexingOptions {
  // Called after each image's vector was stored, with the image's position
  // in the list and its vector. May be empty.
  std::function<void(std::size_t index, const FeatureVector& features)> onStored;
  // Reading and preparing images ahead of the network, on worker threads.
  // Depth 0 (the default): each image is read, prepared and run in turn on
  // the calling thread. Either way the lines, their order and the rows
  // stored are the same; only the timing figures differ.
  features::PrefetchSettings prefetch;
  // Called after each image's vector was extracted (before it is stored),
  // with the image's position, its extraction times (as printed, plus the
  // reading part) and how long the calling thread spent getting the vector,
  // waiting for the prefetcher included. For bench programs; may be empty.
  using ExtractedCallback =
      std::function<void(std::size_t index, const ExtractionTimes& times, std::chrono::steady_clock::duration obtained)>;
  ExtractedCallback onExtracted;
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
// Inference and the store stay on the calling thread, in list order, whether
// or not `options.prefetch` prepares the inputs ahead on other threads.
IndexingResult indexGallery(FeatureExtractor& extractor, VecManager& vecManager,
                            const std::vector<std::string>& galleryImages, const IndexingOptions& options = {});

// Rebuilds the table from the gallery with indexGallery, framed by the
// retrieval run's lines (rebuilding, the extraction time since `start_time`
// in whole seconds, the counts). False, after "没有成功提取任何图片特征！"
// on standard error, when no image was stored.
bool rebuildDatabase(FeatureExtractor& extractor, VecManager& vecManager,
                     const std::vector<std::string>& galleryImages,
                     std::chrono::steady_clock::time_point start_time, const IndexingOptions& options = {});
