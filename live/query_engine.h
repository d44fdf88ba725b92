// QueryEngine answers one live query: with a detector it first finds the
// boxes in the frame and narrows the query to the best one; the frame (or
// that crop) then becomes a feature vector exactly as a gallery file's
// decoded image would, and the store returns the most similar gallery images.
// It owns the feature extractor, the optional detector and the store.
// Movable, not copyable; use from one thread (the query worker's).
#pragma once

#include <opencv2/core.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/feature_extractor.h"
#include "search/gallery_search.h"
#include "store/vec_manager.h"

namespace live {

// One decoded detection, in pixels of the frame.
struct DetectedBox {
  cv::Rect box;
  float confidence = 0;
  int classId = 0;
  std::string label;  // the class name, or "class N" when the names file has none
};

// Milliseconds spent in each stage of one query, on the steady clock.
struct StageTimes {
  double detect = 0;     // the detector's pass and decoding (0 without a detector)
  double prepare = 0;    // building the network input from the frame or crop
  double inference = 0;  // the forward pass of the feature network
  double search = 0;     // the store's similarity search
  double total = 0;      // from the start of the query to the end of the search
};

struct GalleryHit {
  std::string path;      // as stored in the database
  float similarity = 0;  // larger is more similar (see VecManager::searchSimilar)
  cv::Mat thumbnail;     // the gallery image shrunk for the window; empty when not asked or unreadable
  std::string product;   // the first folder below the gallery folder, or the file name (gallery/labels.h)
};

struct QueryResult {
  long long frameIndex = -1;       // frames are counted from 0, every frame read
  cv::Mat frame;                   // the frame queried, B, G, R
  std::vector<DetectedBox> boxes;  // best first; empty without a detector
  cv::Rect queryRegion;            // the part of the frame queried: the best box at least
                                   // kMinCropSide pixels wide and high, or the whole frame
  std::vector<GalleryHit> hits;    // most similar first, at most top-k
  StageTimes times;
};

struct QuerySettings {
  int topK = 5;
  // > 0: each hit carries its gallery image shrunk to fit a square of that
  // many pixels; 0: no thumbnails.
  int thumbnailSide = 0;
  // The folder the stored paths were scanned from: each hit's product is
  // read from the path below it.
  std::string galleryDir;
  features::DetectionThresholds detection;  // what the detector's decoding keeps
};

class QueryEngine {
 public:
  // `store` must hold vectors of the length `extractor` gives (the caller
  // checks). `detector`, when given, is run on every frame first.
  QueryEngine(features::FeatureExtractor extractor, std::unique_ptr<store::VecManager> store,
              std::optional<features::FeatureExtractor> detector, QuerySettings settings);
  // As above, searching through `search` (made on `store`).
  QueryEngine(features::FeatureExtractor extractor, std::unique_ptr<store::VecManager> store,
              std::unique_ptr<search::GallerySearch> search, std::optional<features::FeatureExtractor> detector,
              QuerySettings settings);
  QueryEngine(QueryEngine&&) = default;
  QueryEngine& operator=(QueryEngine&&) = default;

  // Runs one query on `frame` (8 bits, B, G, R; a grey or B, G, R, A frame
  // is turned into B, G, R first). Errors of OpenCV (cv::Exception) pass through.
  QueryResult run(long long frameIndex, const cv::Mat& frame);

 private:
  std::vector<DetectedBox> detect(const cv::Mat& frame);
  cv::Mat thumbnailOf(const std::string& path);

  features::FeatureExtractor extractor_;
  std::unique_ptr<store::VecManager> store_;
  std::unique_ptr<search::GallerySearch> search_;  // on *store_; null: the store's own search
  std::optional<features::FeatureExtractor> detector_;
  QuerySettings settings_;
  std::map<std::string, cv::Mat> thumbnails_;  // by gallery path, bounded
};

// Boxes narrower or lower than this many pixels are never the query.
inline constexpr int kMinCropSide = 2;
bool isCroppable(const cv::Rect& box);

// The frame region of a detection record (x, y, width, height as fractions
// of the frame's width and height), kept inside the frame.
cv::Rect recordToRect(const std::vector<float>& record, cv::Size frameSize);

}  // namespace live
