/*
 * Turns one frame into a ranked list of gallery hits. run converts the frame to three channels,
 * lets detect narrow the region when there is a detector, extracts a feature vector from that
 * region and searches with it, through search_ when one was given and through the store otherwise.
 * The hits then get their thumbnails and product names. The thumbnail cache is changed by run
 * without a lock, so calls on one engine must not overlap.
 */
#include "live/query_engine.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>

#include "common/statistics.h"
#include "gallery/labels.h"

namespace live {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxCachedThumbnails = 128;  // at most 128 x 320 x 320 x 3 bytes (39 MB)

// `frame` as 3 channels, B, G, R, the form a gallery file is read in: some
// sources (grey image sequences, some cameras) give 1 or 4 channels.
cv::Mat asColour(const cv::Mat& frame) {
  // The returned image shares its pixels with `frame` here; a conversion makes a new one.
  if (frame.channels() == 3 || frame.empty()) return frame;
  cv::Mat colour;
  cv::cvtColor(frame, colour, frame.channels() == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
  return colour;
}

}  // namespace

bool isCroppable(const cv::Rect& box) { return box.width >= kMinCropSide && box.height >= kMinCropSide; }

// On a 640 x 480 frame, x 0.9 and width 0.2 give 576 and 128, and the intersection cuts the width
// to 64. A box wholly outside, or a record that is too short, gives an empty rectangle, which
// isCroppable turns down.
cv::Rect recordToRect(const std::vector<float>& record, cv::Size frameSize) {
  if (record.size() < 4) return {};
  const cv::Rect box(cvRound(record[0] * frameSize.width), cvRound(record[1] * frameSize.height),
                     cvRound(record[2] * frameSize.width), cvRound(record[3] * frameSize.height));
  return box & cv::Rect(cv::Point(0, 0), frameSize);
}

QueryEngine::QueryEngine(features::FeatureExtractor extractor, std::unique_ptr<store::VecManager> store,
                         std::optional<features::FeatureExtractor> detector, QuerySettings settings)
    : QueryEngine(std::move(extractor), std::move(store), nullptr, std::move(detector), std::move(settings)) {}

// search_ refers to the store, so it is declared after store_ and is therefore destroyed before
// it. Keep that order of the members.
QueryEngine::QueryEngine(features::FeatureExtractor extractor, std::unique_ptr<store::VecManager> store,
                         std::unique_ptr<search::GallerySearch> search,
                         std::optional<features::FeatureExtractor> detector, QuerySettings settings)
    : extractor_(std::move(extractor)),
      store_(std::move(store)),
      search_(std::move(search)),
      detector_(std::move(detector)),
      settings_(std::move(settings)) {}

QueryResult QueryEngine::run(long long frameIndex, const cv::Mat& givenFrame) {
  const Clock::time_point start = Clock::now();
  const cv::Mat frame = asColour(givenFrame);
  QueryResult result;
  result.frameIndex = frameIndex;
  // For a frame that already has three channels this shares the caller's pixels, so the caller
  // must not overwrite them while the result is in use.
  result.frame = frame;
  // Stays in force without a detector, and also when no box is croppable.
  result.queryRegion = cv::Rect(cv::Point(0, 0), frame.size());

  if (detector_) {
    result.boxes = detect(frame);
    // The best box is the product. A box clipped to a line at the frame's
    // edge holds no picture to search for, so the next best one is taken.
    for (const DetectedBox& box : result.boxes) {
      if (isCroppable(box.box)) {
        result.queryRegion = box.box;
        break;
      }
    }
  }
  const Clock::time_point detected = Clock::now();

  features::ExtractionTimes extraction;
  // The crop is a view into the frame, not a copy, and must lie inside it; recordToRect ensures
  // that by clipping.
  const FeatureVector features = extractor_.extractFeatures(frame(result.queryRegion), extraction);
  const Clock::time_point searchStart = Clock::now();
  const std::vector<SearchResult> found =
      search_ ? search_->search(features, settings_.topK) : store_->searchSimilarQuietly(features, settings_.topK);
  // Taken before the thumbnails are read, so loading gallery images does not count in the search
  // or total time. The colour conversion does count, in total and, with a detector, in detect.
  const Clock::time_point end = Clock::now();

  for (const SearchResult& hit : found) {
    result.hits.push_back({hit.imagePath, hit.similarity, thumbnailOf(hit.imagePath),
                           gallery::productOf(settings_.galleryDir, hit.imagePath)});
  }
  result.times.detect = detector_ ? stats::milliseconds(detected - start) : 0.0;
  result.times.prepare = stats::milliseconds(extraction.prepare);
  result.times.inference = stats::milliseconds(extraction.inference);
  result.times.search = stats::milliseconds(end - searchStart);
  result.times.total = stats::milliseconds(end - start);
  return result;
}

std::vector<DetectedBox> QueryEngine::detect(const cv::Mat& frame) {
  std::vector<DetectedBox> boxes;
  const auto& names = detector_->getClassNames();
  // A record holds the box in values 0 to 3, the confidence in 4 and the class in 5, so it needs
  // at least six values. The order of the records is kept, and run takes the first croppable one.
  for (const std::vector<float>& record : detector_->extractRoiFeatures(frame, settings_.detection)) {
    DetectedBox box;
    box.box = recordToRect(record, frame.size());
    box.confidence = record[4];
    box.classId = static_cast<int>(record[5]);
    box.label = box.classId >= 0 && static_cast<std::size_t>(box.classId) < names.size()
                    ? names[box.classId]
                    : "class " + std::to_string(box.classId);
    boxes.push_back(box);
  }
  return boxes;
}

cv::Mat QueryEngine::thumbnailOf(const std::string& path) {
  if (settings_.thumbnailSide <= 0) return {};
  auto cached = thumbnails_.find(path);
  if (cached != thumbnails_.end()) return cached->second;
  cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  cv::Mat thumbnail;
  if (!image.empty()) {
    const double scale = static_cast<double>(settings_.thumbnailSide) / std::max(image.cols, image.rows);
    const cv::Size size(std::max(1, cvRound(image.cols * scale)), std::max(1, cvRound(image.rows * scale)));
    cv::resize(image, thumbnail, size, 0, 0, cv::INTER_AREA);
  }
  // A full cache is emptied as a whole. Hits already handed out keep their pictures, because
  // cv::Mat counts references to its pixels.
  if (thumbnails_.size() >= kMaxCachedThumbnails) thumbnails_.clear();
  // An unreadable image is stored as an empty thumbnail too, so its file is not tried again until
  // the cache is cleared.
  thumbnails_.emplace(path, thumbnail);
  return thumbnail;
}

}  // namespace live
