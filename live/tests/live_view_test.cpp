// The window's picture: where the frame and the hits go for frames of
// several shapes and hit counts, and the green frame that marks a hit at or
// above the threshold, read back from the pixels drawn.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "live/live_view.h"

namespace {

const cv::Rect kView(0, 0, live::kViewWidth, live::kViewHeight);

TEST(LiveView, HitsFillTheSpaceBesideTheFrame) {
  struct Case {
    cv::Size frame;
    int hits;
    int minSide;  // worked out by hand from the 1280 x 720 view
  };
  const std::vector<Case> cases = {
      {{320, 240}, 5, 200},   // frame 640 x 480 at the left; 3 x 2 cells of 202
      {{640, 480}, 5, 200},
      {{1920, 1080}, 5, 200},  // frame 640 x 360
      {{480, 640}, 5, 200},    // a tall frame leaves more room
      {{640, 480}, 1, 320},    // one hit: the largest thumbnail there is
      {{640, 480}, 50, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frame.width) + "x" + std::to_string(c.frame.height) + ", " +
                 std::to_string(c.hits) + " hits");
    const live::ViewLayout layout = live::viewLayout(c.frame, c.hits);
    EXPECT_GE(layout.side, c.minSide);
    EXPECT_LE(layout.side, live::kMaxThumbnailSide);
    EXPECT_EQ(layout.frameArea.tl(), cv::Point(0, 0));
    EXPECT_NEAR(static_cast<double>(layout.frameArea.width) / layout.frameArea.height,
                static_cast<double>(c.frame.width) / c.frame.height, 0.01)
        << "the frame keeps its shape";
    EXPECT_LE(layout.frameArea.width, live::kViewWidth / 2);
    EXPECT_GE(layout.columns * layout.rows, c.hits);
    for (int i = 0; i < c.hits; ++i) {
      const cv::Rect cell = layout.cell(i);
      // The cell and its two caption lines lie in the hits' area, clear of the frame.
      const cv::Rect withCaption(cell.x, cell.y, cell.width, cell.height + 36);
      EXPECT_EQ(withCaption & layout.hitsArea, withCaption) << "hit " << i;
      EXPECT_TRUE((withCaption & layout.frameArea).empty()) << "hit " << i;
      if (i > 0) {
        EXPECT_TRUE((cell & layout.cell(i - 1)).empty()) << "hit " << i;
      }
    }
  }
}

// Grey thumbnails and a black frame hold no pure green: every green pixel
// is the mark.
int markPixels(const cv::Mat& view) {
  cv::Mat mask;
  cv::inRange(view, live::kSameProductColour, live::kSameProductColour, mask);
  return cv::countNonZero(mask);
}

TEST(LiveView, HitsAtOrAboveTheThresholdAreFramedGreen) {
  live::QueryResult result;
  result.frameIndex = 3;
  result.frame = cv::Mat(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
  result.queryRegion = cv::Rect(0, 0, 320, 240);
  for (float similarity : {0.9f, 0.7f, 0.2f}) {
    result.hits.push_back({"g/p/x.jpg", similarity, cv::Mat(150, 200, CV_8UC3, cv::Scalar(128, 128, 128)), "p"});
  }
  const live::ViewLayout layout = live::viewLayout(result.frame.size(), 3);
  struct Case {
    live::SameProductThreshold threshold;
    int framed;
  };
  const std::vector<Case> cases = {{std::nullopt, 0}, {0.95f, 0}, {0.9f, 1}, {0.5f, 2}, {-1.0f, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold ? std::to_string(*c.threshold) : "no threshold");
    const cv::Mat view = live::composeView(result.frame, &result, {"status", "keys", ""}, c.threshold);
    ASSERT_EQ(view.size(), kView.size());
    for (int i = 0; i < 3; ++i) {
      // Above, below and beside each thumbnail's cell: the 4-pixel frame.
      const cv::Rect cell = layout.cell(i);
      const cv::Rect ring = cv::Rect(cell.x - 5, cell.y - 5, cell.width + 10, 4) & kView;
      EXPECT_EQ(markPixels(view(ring)) > ring.area() / 2, i < c.framed) << "hit " << i;
    }
    if (c.framed == 0) {
      EXPECT_EQ(markPixels(view), 0);
    }
  }
}

}  // namespace
