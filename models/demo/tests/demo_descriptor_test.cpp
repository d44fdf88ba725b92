// The generated demo descriptor network, loaded with OpenCV's dnn module as
// the feature extractor loads it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>

#include "models/demo/tests/descriptor_support.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace {

using demotest::descriptorOf;
using demotest::kDescriptorLength;

class DemoDescriptor : public ::testing::Test {
 protected:
  cv::dnn::Net net = cv::dnn::readNetFromONNX(DEMO_MODEL_PATH);
  testsupport::TempDir dir;
};

TEST_F(DemoDescriptor, GivesFiniteUnitVectorOfFixedLengthForRealPhotos) {
  const char* photos[] = {
      "fruits.jpg",       // colour, 512x480
      "basketball1.png",  // grey PNG
      "cards.png",        // PNG with an alpha channel
      "HappyFish.jpg",    // small, 259x194
      "aloeL.jpg",        // large, 1282x1110
      "text_defocus.jpg", // blurred: the weakest colour layout and edges of opencv-doc
  };
  for (const char* photo : photos) {
    const std::vector<float> d = descriptorOf(net, std::string(PHOTOS_DIR) + "/" + photo);
    ASSERT_EQ(d.size(), static_cast<size_t>(kDescriptorLength)) << photo;
    for (float value : d) ASSERT_TRUE(std::isfinite(value)) << photo;
    EXPECT_NEAR(demotest::l2Norm(d), 1.0f, 1e-5f) << photo;
  }
}

// Expected values worked out by hand from the filters the generator writes,
// for a 640x640 picture whose left half is pure red and right half pure green
// (grey 0.299 and 0.587; on the 160x160 edge grid the step lies between
// columns 79 and 80, which belong to cells 1 and 2 of each cell row).
std::vector<float> handComputedRedGreenDescriptor() {
  std::vector<float> expected(kDescriptorLength, 0.0f);
  for (int cell = 0; cell < 16; ++cell) {
    const bool leftHalf = cell % 4 < 2;
    expected[cell] = 0.0f;                          // intensity 1/3 everywhere, centred
    expected[16 + cell] = leftHalf ? 0.5f : -0.5f;  // (R - G) / 2
    expected[32 + cell] = 0.25f;                    // (R + G - 2B) / 4
  }
  // Mean over a 40x40 cell of one column of |response|: the 0-degree Sobel
  // gives 4 * 0.288 / 8, the two diagonal ones 3 * 0.288 / 8, 90 degrees 0;
  // the edge part is weighted by 4.
  const float step = 0.587f - 0.299f;
  const float perOrientation[4] = {4 * step / 8 / 40, 3 * step / 8 / 40, 0.0f, 3 * step / 8 / 40};
  for (int orientation = 0; orientation < 4; ++orientation) {
    for (int cell = 0; cell < 16; ++cell) {
      const bool besideStep = cell % 4 == 1 || cell % 4 == 2;
      expected[48 + orientation * 16 + cell] = besideStep ? 4 * perOrientation[orientation] : 0.0f;
    }
  }
  // Divided by sqrt(sum of squares + 1e-6), as the network does.
  const float norm = demotest::l2Norm(expected);
  for (float& v : expected) v /= std::sqrt(norm * norm + 1e-6f);
  return expected;
}

TEST_F(DemoDescriptor, MatchesHandComputedLayout) {
  cv::Mat picture(640, 640, CV_8UC3, cv::Scalar(0, 255, 0));    // green (B, G, R)
  picture(cv::Rect(0, 0, 320, 640)).setTo(cv::Scalar(0, 0, 255));  // red left half
  const std::string path = dir.file("red_green.png");
  ASSERT_TRUE(cv::imwrite(path, picture));

  const std::vector<float> actual = descriptorOf(net, path);
  const std::vector<float> expected = handComputedRedGreenDescriptor();
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], 1e-4f) << "element " << i;
  }
}

// A featureless picture has neither colour layout nor edges: its descriptor
// is close to zero, not NaN and not rounding noise scaled up to unit length.
TEST_F(DemoDescriptor, UniformGreyPictureGivesNearZeroVector) {
  for (int level : {0, 1, 37, 128, 254, 255}) {
    const std::string path = dir.file("grey.png");
    ASSERT_TRUE(cv::imwrite(path, cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(level))));
    const std::vector<float> d = descriptorOf(net, path);
    ASSERT_EQ(d.size(), static_cast<size_t>(kDescriptorLength)) << "level " << level;
    for (float value : d) ASSERT_TRUE(std::isfinite(value)) << "level " << level;
    EXPECT_LT(demotest::l2Norm(d), 0.01f) << "level " << level;
  }
}

TEST(DemoDescriptorGenerator, WritesTheSameFileOnEveryRun) {
  testsupport::TempDir dir;
  const auto result = testsupport::runProcess(
      {GENERATOR_PYTHON, GENERATOR_SCRIPT, dir.path().string()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string fresh = testsupport::readWholeFile(dir.file("demo_descriptor.onnx"));
  EXPECT_FALSE(fresh.empty());
  EXPECT_TRUE(fresh == testsupport::readWholeFile(DEMO_MODEL_PATH))
      << "a new run of the generator differs from the build's " << DEMO_MODEL_PATH;
}

}  // namespace
