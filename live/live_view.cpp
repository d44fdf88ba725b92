#include "live/live_view.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/messages.h"
#include "common/output_file.h"

namespace live {

namespace {

constexpr int kHitRowHeight = kThumbnailSide + 34;  // thumbnail plus two caption lines
constexpr int kHitsWidth = kThumbnailSide + 150;
constexpr int kStatusHeight = 26;
const cv::Scalar kBackground(32, 32, 32);
const cv::Scalar kText(235, 235, 235);
const cv::Scalar kBoxColour(0, 200, 255);
const cv::Scalar kQueryColour(60, 220, 60);

void putLine(cv::Mat& image, const std::string& text, cv::Point origin, double scale = 0.45) {
  cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, kText, 1, cv::LINE_AA);
}

// The frame with the detector's boxes (class and score) and the queried region.
cv::Mat annotatedFrame(const cv::Mat& frame, const QueryResult* result) {
  cv::Mat shown = frame.clone();
  if (result == nullptr || result->frame.size() != frame.size()) return shown;
  for (const DetectedBox& box : result->boxes) {
    cv::rectangle(shown, box.box, kBoxColour, 2);
    char score[32];
    std::snprintf(score, sizeof score, " %.2f", box.confidence);
    cv::putText(shown, box.label + score, box.box.tl() + cv::Point(2, 14), cv::FONT_HERSHEY_SIMPLEX, 0.45, kBoxColour,
                1, cv::LINE_AA);
  }
  if (!result->boxes.empty() && result->queryRegion.size() != frame.size()) {
    cv::rectangle(shown, result->queryRegion, kQueryColour, 2);
  }
  return shown;
}

// How many hits fit one column of `height` pixels (at least one).
int hitsPerColumn(int height) { return std::max(1, (height - 6) / kHitRowHeight); }

// The hits, column after column: thumbnail and caption for each.
void drawHits(cv::Mat& canvas, cv::Point origin, int perColumn, const QueryResult* result) {
  if (result == nullptr) return;
  for (std::size_t i = 0; i < result->hits.size(); ++i) {
    const GalleryHit& hit = result->hits[i];
    const int column = static_cast<int>(i) / perColumn;
    const int row = static_cast<int>(i) % perColumn;
    const cv::Point corner = origin + cv::Point(column * kHitsWidth + 6, row * kHitRowHeight + 6);
    if (!hit.thumbnail.empty()) hit.thumbnail.copyTo(canvas(cv::Rect(corner, hit.thumbnail.size())));
    char similarity[32];
    std::snprintf(similarity, sizeof similarity, "%.4f", hit.similarity);
    const std::string name = std::filesystem::path(hit.path).filename().string();
    putLine(canvas, std::to_string(i + 1) + ". " + name, corner + cv::Point(0, kThumbnailSide + 14));
    putLine(canvas, std::string(msg::kLiveSimilarityLabel) + similarity, corner + cv::Point(0, kThumbnailSide + 28));
  }
}

// Frame on the left, hits on the right in as many columns as they need,
// `status` below.
cv::Mat layout(const cv::Mat& frame, const QueryResult* result, const std::string& status) {
  const int hitCount = result == nullptr ? 0 : static_cast<int>(result->hits.size());
  const int hitsHeight = std::max(frame.rows, kHitRowHeight + 6);
  const int perColumn = hitsPerColumn(hitsHeight);
  const int columns = std::max(1, (hitCount + perColumn - 1) / perColumn);
  cv::Mat canvas(hitsHeight + kStatusHeight, frame.cols + columns * kHitsWidth, CV_8UC3, kBackground);
  frame.copyTo(canvas(cv::Rect(0, 0, frame.cols, frame.rows)));
  drawHits(canvas, cv::Point(frame.cols, 0), perColumn, result);
  putLine(canvas, status, cv::Point(6, canvas.rows - 8), 0.45);
  return canvas;
}

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

}  // namespace

cv::Mat composeView(const cv::Mat& frame, const QueryResult* result, const std::string& status) {
  return layout(annotatedFrame(frame, result), result, status);
}

cv::Mat contactSheet(const QueryResult& result, const std::string& caption) {
  return layout(annotatedFrame(result.frame, &result), &result, caption);
}

SavedResult saveResult(const QueryResult& result, const std::string& caption, const std::string& text,
                       const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) throw std::runtime_error(msg::kLiveCannotCreateDir + directory + " (" + error.message() + ")");

  const std::string stem = "camera-search-" + timestamp() + "-frame" + std::to_string(result.frameIndex);
  SavedResult saved;
  for (int copy = 1;; ++copy) {
    const std::string name = copy == 1 ? stem : stem + "-" + std::to_string(copy);
    saved.imagePath = (fs::path(directory) / (name + ".png")).string();
    saved.textPath = (fs::path(directory) / (name + ".txt")).string();
    // A name taken by anything, a dangling link included, is not used.
    if (!fs::exists(fs::symlink_status(saved.imagePath, error)) && !fs::exists(fs::symlink_status(saved.textPath, error))) {
      break;
    }
  }
  std::vector<unsigned char> png;
  bool encoded = false;
  try {
    encoded = cv::imencode(".png", contactSheet(result, caption), png);
  } catch (const cv::Exception&) {
    encoded = false;
  }
  if (!encoded) throw std::runtime_error(msg::kLiveCannotWrite + saved.imagePath);
  output::writeFile(saved.imagePath, std::string(png.begin(), png.end()));
  output::writeFile(saved.textPath, text);
  return saved;
}

}  // namespace live
