/*
 * Composes the search view as one 1280 x 720 image and saves such a picture with a text file
 * beside it. composeView and contactSheet both pass through annotatedFrame, which draws the boxes
 * on a full-size copy of the frame, and then through layout, which scales that copy and adds the
 * banner, the hits, the legend and the status line. viewLayout fixes the geometry beforehand from
 * the frame size and the number of hits, and the drawing functions take their positions from it.
 * saveResult finds free names, encodes the sheet in memory and then writes both files. Nothing is
 * kept between calls.
 */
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
#include "machine/os.h"

namespace live {

namespace {

constexpr int kPad = 8;
constexpr int kCaptionHeight = 36;  // two caption lines under each thumbnail
constexpr int kLegendHeight = 22;
constexpr int kStatusHeight = 26;
constexpr double kTextScale = 0.45;
constexpr double kCaptionScale = 0.5;
const cv::Scalar kBackground(32, 32, 32);
const cv::Scalar kText(235, 235, 235);
const cv::Scalar kLegendText(170, 170, 170);
const cv::Scalar kBoxColour(0, 200, 255);
const cv::Scalar kQueryColour(60, 220, 60);
const cv::Scalar kBannerColour(0, 160, 255);

void putLine(cv::Mat& image, const std::string& text, cv::Point origin, double scale = kTextScale,
             const cv::Scalar& colour = kText) {
  cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, colour, 1, cv::LINE_AA);
}

int textWidth(const std::string& text, double scale) {
  int baseline = 0;
  return cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline).width;
}

// `text`, shortened with "..." until it is at most `width` pixels wide.
std::string fitted(const std::string& text, int width, double scale) {
  if (textWidth(text, scale) <= width) return text;
  std::string shortened = text;
  while (!shortened.empty() && textWidth(shortened + "...", scale) > width) shortened.pop_back();
  // When not even the dots fit, the loop ends with an empty string and the result is "..." alone.
  return shortened + "...";
}

// The frame with the detector's boxes (class and score) and the queried region.
cv::Mat annotatedFrame(const cv::Mat& frame, const QueryResult* result) {
  // A cv::Mat copy shares its pixels, so without the clone the boxes would be drawn into the
  // caller's frame, or into the stored query frame when called from contactSheet.
  cv::Mat shown = frame.clone();
  // The boxes are in pixels of the queried frame, so they would land in the wrong place on a frame
  // of another size; such a frame is shown without them.
  if (result == nullptr || result->frame.size() != frame.size()) return shown;
  for (const DetectedBox& box : result->boxes) {
    cv::rectangle(shown, box.box, kBoxColour, 2);
    char score[32];
    std::snprintf(score, sizeof score, " %.2f", box.confidence);
    cv::putText(shown, box.label + score, box.box.tl() + cv::Point(2, 14), cv::FONT_HERSHEY_SIMPLEX, 0.45, kBoxColour,
                1, cv::LINE_AA);
  }
  // A region as large as the frame means no box was chosen, and outlining it would just trace the
  // frame's border.
  if (!result->boxes.empty() && result->queryRegion.size() != frame.size()) {
    cv::rectangle(shown, result->queryRegion, kQueryColour, 2);
  }
  return shown;
}

// `image` scaled to fit a square of `side` pixels, keeping its shape.
cv::Mat fittedThumbnail(const cv::Mat& image, int side) {
  // The longer side becomes `side`: 320 x 240 into 202 gives a scale of 0.63125 and a picture of
  // 202 x 152 (151.5 rounded). Small images are enlarged the same way. The image must not be
  // empty, or this divides by zero; drawHits checks that first.
  const double scale = static_cast<double>(side) / std::max(image.cols, image.rows);
  // A very thin image could round to a side of 0, which cv::resize rejects, hence the minimum of
  // 1.
  const cv::Size size(std::max(1, cvRound(image.cols * scale)), std::max(1, cvRound(image.rows * scale)));
  if (size == image.size()) return image;
  cv::Mat resized;
  cv::resize(image, resized, size, 0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
  return resized;
}

// Each hit in its cell: the thumbnail (framed green at or above the
// threshold), then "rank. product" and the similarity with the verdict word.
void drawHits(cv::Mat& canvas, const ViewLayout& layout, const QueryResult* result,
              const SameProductThreshold& threshold) {
  if (result == nullptr) return;
  for (std::size_t i = 0; i < result->hits.size(); ++i) {
    const GalleryHit& hit = result->hits[i];
    const cv::Rect cell = layout.cell(static_cast<int>(i));
    // Without a thumbnail the whole cell stands in for the picture, so the green frame still has a
    // place.
    cv::Rect picture = cell;
    if (!hit.thumbnail.empty()) {
      const cv::Mat thumbnail = fittedThumbnail(hit.thumbnail, layout.side);
      // Centred across the cell but aligned to its top. The rectangle has exactly the thumbnail's
      // size, which copyTo needs in order to write into the canvas instead of allocating a new
      // image.
      picture = cv::Rect(cell.x + (cell.width - thumbnail.cols) / 2, cell.y, thumbnail.cols, thumbnail.rows);
      thumbnail.copyTo(canvas(picture));
    }
    const bool same = isSameProduct(hit, threshold);
    // The outline runs 3 pixels outside the picture and is 4 thick, so it stays within the kPad
    // gap of 8 between neighbouring cells.
    if (same) cv::rectangle(canvas, picture - cv::Point(3, 3) + cv::Size(6, 6), kSameProductColour, 4);
    // putText takes the baseline of the text. The two baselines lie 16 and 33 pixels under the
    // cell, inside the 36 of kCaptionHeight; changing one of these numbers means checking the
    // others.
    const cv::Point below(cell.x, cell.y + layout.side + 16);
    putLine(canvas, fitted(std::to_string(i + 1) + ". " + hit.product, layout.side, kCaptionScale), below,
            kCaptionScale);
    char similarity[32];
    std::snprintf(similarity, sizeof similarity, "%.4f", hit.similarity);
    const cv::Point second = below + cv::Point(0, 17);
    putLine(canvas, similarity, second, kCaptionScale);
    if (same) {
      // The verdict word starts after the number and one space, and is shortened to what remains
      // of the cell's width.
      const int offset = textWidth(std::string(similarity) + " ", kCaptionScale);
      putLine(canvas, fitted(msg::kLiveSameProductWord, layout.side - offset, kCaptionScale),
              second + cv::Point(offset, 0), kCaptionScale, kSameProductColour);
    }
  }
}

// The banner's text in a filled box at the top left of the frame.
void drawBanner(cv::Mat& canvas, const cv::Rect& frameArea, const std::string& banner) {
  if (banner.empty()) return;
  int baseline = 0;
  const cv::Size size = cv::getTextSize(banner, cv::FONT_HERSHEY_SIMPLEX, 1.0, 2, &baseline);
  // The padding is 10 pixels left and right and 8 above and below; `baseline` adds room for
  // letters that reach under the line.
  const cv::Rect box(frameArea.x + 10, frameArea.y + 10, size.width + 20, size.height + baseline + 16);
  cv::rectangle(canvas, box, kBannerColour, cv::FILLED);
  cv::putText(canvas, banner, box.tl() + cv::Point(10, size.height + 8), cv::FONT_HERSHEY_SIMPLEX, 1.0,
              cv::Scalar(0, 0, 0), 2, cv::LINE_AA);
}

cv::Mat layout(const cv::Mat& frame, const QueryResult* result, const ViewText& text,
               const SameProductThreshold& threshold) {
  const int hitCount = result == nullptr ? 0 : static_cast<int>(result->hits.size());
  // Must be computed with the same hit count that drawHits loops over, since cell positions depend
  // on the grid chosen for that count.
  const ViewLayout parts = viewLayout(frame.size(), hitCount);
  cv::Mat canvas(kViewHeight, kViewWidth, CV_8UC3, kBackground);
  if (!frame.empty() && !parts.frameArea.empty()) {
    cv::Mat scaled;
    const bool shrinking = parts.frameArea.width < frame.cols;
    cv::resize(frame, scaled, parts.frameArea.size(), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
    scaled.copyTo(canvas(parts.frameArea));
  }
  // Drawn after the frame is copied in, which would otherwise cover it.
  drawBanner(canvas, parts.frameArea, text.banner);
  drawHits(canvas, parts, result, threshold);
  if (!text.legend.empty()) {
    putLine(canvas, fitted(text.legend, kViewWidth - 12, kTextScale), cv::Point(6, kViewHeight - kStatusHeight - 6),
            kTextScale, kLegendText);
  }
  putLine(canvas, fitted(text.status, kViewWidth - 12, kTextScale), cv::Point(6, kViewHeight - 8));
  return canvas;
}

// Local time to the second, 15 characters long. Two saves within one second get the same stamp, so
// saveResult cannot rely on it for unique names.
std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  const std::tm local = machine::localTime(now);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

}  // namespace

// Cells fill row by row. With hitsArea at x 640, 3 columns and a side of 202, cell 4 is column 1,
// row 1, at x = 640 + 8 + 210 = 858 and y = 8 + 246 = 254.
cv::Rect ViewLayout::cell(int i) const {
  const int column = i % columns;
  const int row = i / columns;
  return {hitsArea.x + kPad + column * (side + kPad), hitsArea.y + kPad + row * (side + kCaptionHeight + kPad), side,
          side};
}

ViewLayout viewLayout(cv::Size frameSize, int hitCount) {
  ViewLayout parts;
  const int contentHeight = kViewHeight - kLegendHeight - kStatusHeight;
  if (frameSize.width > 0 && frameSize.height > 0) {
    // The frame fills the left half, or the whole height when it is tall.
    const double scale = std::min(kViewWidth / 2.0 / frameSize.width, static_cast<double>(contentHeight) / frameSize.height);
    // A 1280 x 720 frame scales by 0.5 to 640 x 360. A 720 x 1280 one is limited by the content
    // height of 672, becomes 378 wide and leaves 902 pixels for the hits.
    parts.frameArea = cv::Rect(0, 0, std::max(1, static_cast<int>(frameSize.width * scale)),
                               std::max(1, static_cast<int>(frameSize.height * scale)));
  }
  parts.hitsArea = cv::Rect(parts.frameArea.width, 0, kViewWidth - parts.frameArea.width, contentHeight);
  // The grid whose cells are largest; fewer columns when two are as large.
  const int count = std::max(1, hitCount);
  parts.side = 0;
  // Tries each column count with the rows it needs, rounded up. For 5 hits in 640 x 672, the sides
  // for 1 to 5 columns are 88, 177, 202, 150 and 118, so 3 columns and 2 rows win. The strict
  // comparison below keeps the earlier grid on a tie.
  for (int columns = 1; columns <= count; ++columns) {
    const int rows = (count + columns - 1) / columns;
    const int byWidth = (parts.hitsArea.width - kPad * (columns + 1)) / columns;
    const int byHeight = (parts.hitsArea.height - kPad * (rows + 1) - rows * kCaptionHeight) / rows;
    const int side = std::min(byWidth, byHeight);
    if (side > parts.side) {
      parts.side = side;
      parts.columns = columns;
      parts.rows = rows;
    }
  }
  // The cap comes after the choice, so it limits the size of the thumbnails without changing the
  // grid.
  parts.side = std::max(1, std::min(parts.side, kMaxThumbnailSide));
  return parts;
}

cv::Mat composeView(const cv::Mat& frame, const QueryResult* result, const ViewText& text,
                    const SameProductThreshold& threshold) {
  return layout(annotatedFrame(frame, result), result, text, threshold);
}

cv::Mat contactSheet(const QueryResult& result, const std::string& caption, const SameProductThreshold& threshold) {
  // Uses the result's own frame, so the size check in annotatedFrame passes and the boxes match
  // the picture. The caption takes the place of the status line.
  return layout(annotatedFrame(result.frame, &result), &result, {caption, "", ""}, threshold);
}

SavedResult saveResult(const QueryResult& result, const std::string& caption, const std::string& text,
                       const std::string& directory, const SameProductThreshold& threshold) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) throw std::runtime_error(msg::kLiveCannotCreateDir + directory + " (" + error.message() + ")");

  const std::string stem = "camera-search-" + timestamp() + "-frame" + std::to_string(result.frameIndex);
  SavedResult saved;
  // Both names must be free before either is used, so the picture and its text share one stem; the
  // second attempt ends in "-2".
  for (int copy = 1;; ++copy) {
    const std::string name = copy == 1 ? stem : stem + "-" + std::to_string(copy);
    saved.imagePath = (fs::path(directory) / (name + ".png")).string();
    saved.textPath = (fs::path(directory) / (name + ".txt")).string();
    // A name taken by anything, a dangling link included, is not used.
    if (!fs::exists(fs::symlink_status(saved.imagePath, error)) && !fs::exists(fs::symlink_status(saved.textPath, error))) {
      break;
    }
  }
  // Drawing and encoding finish before a file is written, so a failure here leaves neither file
  // behind. OpenCV's exception becomes the same runtime_error as a false return.
  std::vector<unsigned char> png;
  bool encoded = false;
  try {
    encoded = cv::imencode(".png", contactSheet(result, caption, threshold), png);
  } catch (const cv::Exception&) {
    encoded = false;
  }
  if (!encoded) throw std::runtime_error(msg::kLiveCannotWrite + saved.imagePath);
  output::writeFile(saved.imagePath, std::string(png.begin(), png.end()));
  output::writeFile(saved.textPath, text);
  return saved;
}

}  // namespace live
