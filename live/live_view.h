// What the "Camera Search" window shows and what the s key saves: a picture
// of kViewSize pixels with the live frame (scaled to fill the left half, with
// the detector's boxes and the queried region) and, beside it, the hits as
// thumbnails sized to the space left, each with its rank and product on one
// line and its similarity (and, at or above the threshold, the words "same
// product" and a green frame) on the next; below, a legend of the keys and
// a status line. Plain functions that draw into new images; safe on any
// thread.
#pragma once

#include <opencv2/core.hpp>

#include <string>

#include "live/live_report.h"
#include "live/query_engine.h"

namespace live {

inline constexpr int kViewWidth = 1280;
inline constexpr int kViewHeight = 720;
inline constexpr int kMaxThumbnailSide = 320;  // pixels; the engine shrinks gallery images to at most this
// The frame drawn around a hit at or above the threshold (B, G, R).
inline const cv::Scalar kSameProductColour(0, 255, 0);

// Where the parts of the view lie for a frame of `frameSize` and
// `hitCount` hits: the frame (scaled, keeping its shape) at the top left,
// the hits in `columns` x `rows` cells of `side` pixels with their two
// caption lines below each, the legend and status lines at the bottom.
struct ViewLayout {
  cv::Rect frameArea;
  cv::Rect hitsArea;
  int columns = 1;
  int rows = 1;
  int side = 0;  // thumbnail side, at most kMaxThumbnailSide
  // The thumbnail cell of hit `i` (from 0).
  cv::Rect cell(int i) const;
};
ViewLayout viewLayout(cv::Size frameSize, int hitCount);

// What the view writes besides the pictures.
struct ViewText {
  std::string status;  // the status line
  std::string legend;  // the keys, or what the state is; empty: none
  std::string banner;  // written large over the frame (FROZEN, END OF SOURCE); empty: none
};

// The window's picture. `result` may be null (no query finished yet); its
// boxes are drawn on `frame`, which must have the size of the frame queried
// to match (a later frame of the same source does).
cv::Mat composeView(const cv::Mat& frame, const QueryResult* result, const ViewText& text,
                    const SameProductThreshold& threshold);

// The contact sheet of one query: the frame queried with its boxes, the
// hits beside it, and a caption with the frame number and the times.
cv::Mat contactSheet(const QueryResult& result, const std::string& caption, const SameProductThreshold& threshold);

struct SavedResult {
  std::string imagePath;  // the PNG contact sheet
  std::string textPath;   // the text file beside it
};

// Writes the contact sheet and `text` into `directory` (created when
// missing) as camera-search-<date>-<time>-frame<N>.png and .txt, with a
// suffix when such files exist already, so nothing is overwritten.
// Throws std::runtime_error naming the file that could not be written.
SavedResult saveResult(const QueryResult& result, const std::string& caption, const std::string& text,
                       const std::string& directory, const SameProductThreshold& threshold);

}  // namespace live
