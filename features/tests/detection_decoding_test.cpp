// FeatureExtractor::extractRoiFeatures on networks whose output is a fixed
// table of candidate rows (CANDIDATES in models/test_networks/
// make_small_networks.py), so every threshold, tie, suppression and clip can
// be checked on exact numbers; and on the detector-shaped network.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "features/detection_decoding.h"
#include "features/feature_extractor.h"
#include "features/tests/test_support.h"
#include "testsupport/stream_capture.h"
#include "testsupport/temp_dir.h"

using featuretest::network;
using featuretest::photo;
using featuretest::writeImage;

namespace {

const float kHalfUp = std::nextafter(0.5f, 1.0f);

// A box in pixels of the loaded image, after clipping, with its row.
struct ExpectedBox {
  int row;
  int x, y, width, height;
  float confidence;
  int classId;
};

// Rows 1 (objectness just below 0.5), 2 (best class score exactly 0.5) and
// 18 (objectness NaN) fail the thresholds; row 4 (0.6 x 0.6 = 0.36) falls to
// the suppression's score threshold; row 8 overlaps row 7 with IoU 0.74 and
// is suppressed, row 9 overlaps it with IoU 0.14 and stays.
// Worked out by hand from the table: left = trunc((cx - w/2) * fx), top =
// trunc((cy - h/2) * fy), width = trunc(w * fx), height = trunc(h * fy), then
// clipped; ordered by confidence.
const ExpectedBox kSquareImage[] = {  // 640 x 640: factors 1
    {7, 270, 270, 100, 100, 0.98f, 2},
    {9, 345, 270, 100, 100, 0.96f, 2},
    {10, 0, 480, 60, 40, 0.95f, 0},      // left -20: x 0, width kept
    {11, 480, 0, 40, 50, 0.94f, 1},      // top -20: y 0, height kept
    {12, 610, 230, 30, 40, 0.93f, 2},    // width cut at the right edge
    {13, 230, 610, 40, 30, 0.92f, 3},    // height cut at the bottom edge
    {14, 639, 390, 1, 20, 0.91f, 0},     // left 690: last column, width 1
    {3, 380, 80, 40, 40, 1.8f * kHalfUp, 1},  // class score just above 0.5
    {15, 390, 639, 20, 1, 0.89f, 0},     // top 690: last row, height 1
    {16, 570, 555, 0, 10, 0.88f, 0},     // negative width: 0
    {17, 135, 440, 30, 20, 0.87f, 0},    // 135.65, 440.575, 30.5, 20.25 truncated
    {5, 70, 220, 60, 60, 0.95f * 0.9f, 1},  // classes 1 and 2 tie: class 1
    {0, 80, 80, 40, 40, 0.5f * 1.5f, 0},    // objectness exactly 0.5 passes
    {6, 180, 230, 40, 40, 0.7f, 3},         // best class is the last one
};
const ExpectedBox kWideImage[] = {  // 960 x 480: factors 1.5 and 0.75
    {7, 405, 202, 150, 75, 0.98f, 2},
    {9, 517, 202, 150, 75, 0.96f, 2},
    {10, 0, 360, 90, 30, 0.95f, 0},
    {11, 720, 0, 60, 37, 0.94f, 1},
    {12, 915, 172, 45, 30, 0.93f, 2},
    {13, 345, 457, 60, 23, 0.92f, 3},
    {14, 959, 292, 1, 15, 0.91f, 0},
    {3, 570, 60, 60, 30, 1.8f * kHalfUp, 1},
    {15, 585, 479, 30, 1, 0.89f, 0},
    {16, 855, 416, 0, 7, 0.88f, 0},
    {17, 203, 330, 45, 15, 0.87f, 0},
    {5, 105, 165, 90, 45, 0.95f * 0.9f, 1},
    {0, 120, 60, 60, 30, 0.5f * 1.5f, 0},
    {6, 270, 172, 60, 30, 0.7f, 3},
};

// The first N boxes of `expected`.
void expectRecords(const std::vector<std::vector<float>>& records, const ExpectedBox* expected, size_t N, int cols,
                   int rows, const std::string& what) {
  ASSERT_EQ(records.size(), N) << what;
  for (size_t i = 0; i < N; ++i) {
    const ExpectedBox& e = expected[i];
    const std::vector<float>& r = records[i];
    ASSERT_EQ(r.size(), 6u) << what << " record " << i;
    const std::string where = what + ", record " + std::to_string(i) + " (row " + std::to_string(e.row) + ")";
    EXPECT_FLOAT_EQ(r[0], static_cast<float>(e.x) / cols) << where;
    EXPECT_FLOAT_EQ(r[1], static_cast<float>(e.y) / rows) << where;
    EXPECT_FLOAT_EQ(r[2], static_cast<float>(e.width) / cols) << where;
    EXPECT_FLOAT_EQ(r[3], static_cast<float>(e.height) / rows) << where;
    EXPECT_FLOAT_EQ(r[4], e.confidence) << where;
    EXPECT_EQ(r[5], static_cast<float>(e.classId)) << where;
  }
}

template <size_t N>
void expectRecords(const std::vector<std::vector<float>>& records, const ExpectedBox (&expected)[N], int cols,
                   int rows, const std::string& what) {
  expectRecords(records, expected, N, cols, rows, what);
}

class CandidateTableTest : public testing::Test {
 protected:
  testsupport::TempDir dir;
};

}  // namespace

// The same table as an N x 9 output and as a 1 x N x 9 output.
TEST_F(CandidateTableTest, DecodesBothOutputShapes) {
  const std::string square = writeImage(dir.file("square.png"), 640, 640);
  const std::string wide = writeImage(dir.file("wide.png"), 960, 480);
  for (const char* model : {"candidates_2d.onnx", "candidates_3d.onnx"}) {
    features::FeatureExtractor extractor(network(model), "");
    expectRecords(extractor.extractRoiFeatures(square), kSquareImage, 640, 640, std::string(model) + " 640x640");
    expectRecords(extractor.extractRoiFeatures(wide), kWideImage, 960, 480, std::string(model) + " 960x480");
  }
}

// Other thresholds: a score threshold of 0.9 keeps only the rows whose
// confidence is above it (the first seven of kSquareImage; row 3's class
// score of just above 0.5 fails it too), and one of 0.99 keeps none.
TEST_F(CandidateTableTest, TheScoreThresholdDecidesWhichRowsAreKept) {
  const std::string square = writeImage(dir.file("square.png"), 640, 640);
  features::FeatureExtractor extractor(network("candidates_2d.onnx"), "");
  expectRecords(extractor.extractRoiFeatures(square, {0.9f, 0.4f}), kSquareImage, 7, 640, 640, "score 0.9");
  EXPECT_TRUE(extractor.extractRoiFeatures(square, {0.99f, 0.4f}).empty());
  expectRecords(extractor.extractRoiFeatures(square, {0.5f, 0.4f}), kSquareImage, 640, 640, "the defaults, given");
}

TEST_F(CandidateTableTest, OtherShapesAndRowsWithoutClassScoresGiveNothing) {
  const std::string square = writeImage(dir.file("square.png"), 640, 640);
  // candidates_4d.onnx: the table as 1 x 1 x N x 9. candidates_5col.onnx:
  // rows of 5 values with objectness 0.7 to 1.0 but no class score.
  for (const char* model : {"candidates_4d.onnx", "candidates_5col.onnx"}) {
    features::FeatureExtractor extractor(network(model), "");
    testsupport::StreamCapture out(std::cout);
    EXPECT_TRUE(extractor.extractRoiFeatures(square).empty()) << model;
    EXPECT_EQ(out.text(), "") << model;
  }
}

// The detector-shaped network's single 1 x 25200 x 85 output, on a real photo
// (home.jpg, 512 x 384). The network is untrained, so its boxes are checked
// against its own raw output rather than against a picture.
TEST(DetectorDecoding, FindsBoxesInTheDetectorOutput) {
  features::FeatureExtractor extractor(network("detector.onnx"), "");
  const std::string image = photo("home.jpg");
  FeatureVector raw;
  {
    testsupport::StreamCapture out(std::cout);
    raw = extractor.extractFeatures(image);
  }
  ASSERT_EQ(raw.size(), 25200u * 85u);
  // (confidence, class id) of every row that passes both thresholds and the
  // suppression's score threshold.
  std::set<std::pair<float, int>> eligible;
  for (size_t row = 0; row < 25200; ++row) {
    const float* values = raw.data() + row * 85;
    const float* best = std::max_element(values + 5, values + 85);
    const float confidence = values[4] * *best;
    if (values[4] >= 0.5f && *best > 0.5f && confidence > 0.5f) {
      eligible.insert({confidence, static_cast<int>(best - (values + 5))});
    }
  }

  const std::vector<std::vector<float>> records = extractor.extractRoiFeatures(image);
  ASSERT_FALSE(records.empty());
  EXPECT_LE(records.size(), eligible.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const std::vector<float>& r = records[i];
    ASSERT_EQ(r.size(), 6u);
    EXPECT_GE(r[0], 0.0f) << i;
    EXPECT_LT(r[0], 1.0f) << i;
    EXPECT_GE(r[1], 0.0f) << i;
    EXPECT_LT(r[1], 1.0f) << i;
    EXPECT_GE(r[2], 0.0f) << i;
    EXPECT_GE(r[3], 0.0f) << i;
    EXPECT_LE(r[0] + r[2], 1.0f + 1e-6f) << i;
    EXPECT_LE(r[1] + r[3], 1.0f + 1e-6f) << i;
    EXPECT_EQ(r[5], std::floor(r[5])) << i;
    EXPECT_EQ(eligible.count({r[4], static_cast<int>(r[5])}), 1u)
        << "record " << i << " (confidence " << r[4] << ", class " << r[5] << ") matches no row of the output";
    if (i > 0) {
      EXPECT_LE(r[4], records[i - 1][4]) << "records are ordered by confidence";
    }
  }
}

// The suppression's overlap limit, 0.4, on pairs of boxes 1000 x 100 pixels
// whose second box is shifted right by `shift`: their intersection over union
// is (1000 - shift) / (1000 + shift), worked out by hand. On a 2000 x 2000
// input and image the boxes keep their pixel values.
// Two boxes of 1000 x 100 pixels, the second shifted right by `shift`, with
// confidences 0.9 and 0.8. Rows: centre x, centre y, width, height,
// objectness, one class score.
namespace {
cv::Mat twoBoxes(int shift) {
  const float first[] = {500, 500, 1000, 100, 1.0f, 0.9f};
  const float second[] = {500.0f + static_cast<float>(shift), 500, 1000, 100, 1.0f, 0.8f};
  cv::Mat table(2, 6, CV_32F);
  std::copy(std::begin(first), std::end(first), table.ptr<float>(0));
  std::copy(std::begin(second), std::end(second), table.ptr<float>(1));
  return table;
}
}  // namespace

TEST(DetectionSuppression, DropsABoxJustAboveTheOverlapLimitAndKeepsOneJustBelow) {
  struct Case {
    int shift;
    double iou;
    bool secondKept;
  } cases[] = {
      {428, 572.0 / 1428.0, false},  // 0.40056: suppressed
      {429, 571.0 / 1429.0, true},   // 0.39958: kept
  };
  const cv::Size size(2000, 2000);
  for (const Case& c : cases) {
    const std::vector<std::vector<float>> records = features::decodeDetections({twoBoxes(c.shift)}, size, size);
    ASSERT_EQ(records.size(), c.secondKept ? 2u : 1u) << "shift " << c.shift << ", IoU " << c.iou;
    EXPECT_FLOAT_EQ(records[0][4], 0.9f) << "the better box always stays";
    if (c.secondKept) {
      EXPECT_FLOAT_EQ(records[1][0], static_cast<float>(c.shift) / 2000.0f) << "shift " << c.shift;
    }
  }
}

// The overlap threshold moves that limit, and the score threshold drops the
// second box (confidence 0.8) whatever its overlap. IoU as above.
TEST(DetectionSuppression, TheThresholdsMoveTheLimits) {
  struct Case {
    int shift;
    features::DetectionThresholds thresholds;
    std::size_t kept;
  } cases[] = {
      {428, {0.5f, 0.4f}, 1},    // IoU 0.40056 > 0.4: suppressed
      {428, {0.5f, 0.45f}, 2},   // IoU 0.40056 <= 0.45: kept
      {600, {0.5f, 0.4f}, 2},    // IoU 0.25 <= 0.4: kept
      {600, {0.5f, 0.2f}, 1},    // IoU 0.25 > 0.2: suppressed
      {800, {0.85f, 0.4f}, 1},   // IoU 0.11, but confidence 0.8 is not above 0.85
  };
  const cv::Size size(2000, 2000);
  for (const Case& c : cases) {
    EXPECT_EQ(features::decodeDetections({twoBoxes(c.shift)}, size, size, c.thresholds).size(), c.kept)
        << "shift " << c.shift << ", score " << c.thresholds.score << ", overlap " << c.thresholds.overlap;
  }
}
