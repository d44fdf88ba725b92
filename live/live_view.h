// What the "Camera Search" window shows and what the s key saves: the live
// frame with the detector's boxes and the queried region, beside it the hits
// as thumbnails with rank, file name and similarity, and a status line below.
// Plain functions that draw into new images; safe on any thread.
#pragma once

#include <opencv2/core.hpp>

#include <string>

#include "live/query_engine.h"

namespace live {

inline constexpr int kThumbnailSide = 120;  // pixels; the hits column is one thumbnail wide

// The window's picture. `result` may be null (no query finished yet); its
// boxes are drawn on `frame`, which must have the size of the frame queried
// to match (a later frame of the same source does).
cv::Mat composeView(const cv::Mat& frame, const QueryResult* result, const std::string& status);

// The contact sheet of one query: the frame queried with its boxes, the
// hits beside it, and a caption with the frame number and the times.
cv::Mat contactSheet(const QueryResult& result, const std::string& caption);

struct SavedResult {
  std::string imagePath;  // the PNG contact sheet
  std::string textPath;   // the text file beside it
};

// Writes the contact sheet and `text` into `directory` (created when
// missing) as camera-search-<date>-<time>-frame<N>.png and .txt, with a
// suffix when such files exist already, so nothing is overwritten.
// Throws std::runtime_error naming the file that could not be written.
SavedResult saveResult(const QueryResult& result, const std::string& caption, const std::string& text,
                       const std::string& directory);

}  // namespace live
