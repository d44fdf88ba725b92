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
      "text_defocus.jpg", // blurred: the weakest contrast and edges of opencv-doc
  };
  for (const char* photo : photos) {
    const std::vector<float> d = descriptorOf(net, std::string(PHOTOS_DIR) + "/" + photo);
    ASSERT_EQ(d.size(), static_cast<size_t>(kDescriptorLength)) << photo;
    for (float value : d) ASSERT_TRUE(std::isfinite(value)) << photo;
    EXPECT_NEAR(demotest::l2Norm(d), 1.0f, 1e-5f) << photo;
  }
}

// The generator's constants, as its docstring gives them.
const float kNormalisedLevels[3][4] = {{-1.0f, 0.0f, 1.0f}, {-1.5f, -0.5f, 0.5f, 1.5f}, {-1.5f, -0.5f, 0.5f, 1.5f}};
const int kNormalisedCounts[3] = {3, 4, 4};
const float kPlainLevels[3][4] = {{0.25f, 0.75f}, {-0.3f, -0.1f, 0.1f, 0.3f}, {-0.3f, -0.1f, 0.1f, 0.3f}};
const int kPlainCounts[3] = {2, 4, 4};
constexpr float kNormalisedSoftness = 0.35f;
constexpr float kPlainSoftness = 0.1f;
constexpr float kSigmaFloor = 0.01f;
constexpr float kEpsilon = 1e-6f;
const float kWeights[3] = {1.0f, 0.6f, 0.2f};

// The soft histogram of a picture whose pixels are the colours `colours`
// (opponent channels), each covering the same share of the picture.
std::vector<float> softHistogram(const std::vector<cv::Vec3f>& colours, const float levels[3][4], const int counts[3],
                                 float softness) {
  std::vector<float> shares(static_cast<size_t>(counts[0] * counts[1] * counts[2]), 0.0f);
  for (const cv::Vec3f& x : colours) {
    std::vector<double> weights;
    double total = 0;
    for (int i = 0; i < counts[0]; ++i) {
      for (int r = 0; r < counts[1]; ++r) {
        for (int y = 0; y < counts[2]; ++y) {
          const double d0 = x[0] - levels[0][i], d1 = x[1] - levels[1][r], d2 = x[2] - levels[2][y];
          weights.push_back(std::exp(-(d0 * d0 + d1 * d1 + d2 * d2) / (2.0 * softness * softness)));
          total += weights.back();
        }
      }
    }
    for (size_t k = 0; k < weights.size(); ++k) shares[k] += static_cast<float>(weights[k] / total / colours.size());
  }
  return shares;
}

// x / sqrt(sum of squares + 1e-6) times `weight`, as the network does per part.
void appendWeighted(std::vector<float>& out, const std::vector<float>& part, float weight) {
  float squares = 0;
  for (float v : part) squares += v * v;
  for (float v : part) out.push_back(v / std::sqrt(squares + kEpsilon) * weight);
}

// Expected values worked out from the generator's documented layout for a
// 640x640 picture whose left half is black and right half white: intensity
// 0 and 1, no colour; mean 0.5, standard deviation sqrt(0.25 + 0.01^2), so
// normalised intensity -+0.5 / that. On the 160x160 edge copy the step lies
// between columns 79 and 80 (one column of each 80x80 cell responds), on the
// 40x40 copy between 19 and 20 (one column of each 20x20 cell).
std::vector<float> handComputedBlackWhiteDescriptor() {
  const float normalisedIntensity = 0.5f / std::sqrt(0.25f + kSigmaFloor * kSigmaFloor);
  const std::vector<float> normalised =
      softHistogram({{-normalisedIntensity, 0, 0}, {normalisedIntensity, 0, 0}}, kNormalisedLevels,
                    kNormalisedCounts, kNormalisedSoftness);
  const std::vector<float> plain = softHistogram({{0, 0, 0}, {1, 0, 0}}, kPlainLevels, kPlainCounts, kPlainSoftness);
  // Sobel responses to a unit step, divided by 8: 0 degrees 4/8, the
  // diagonals 3/8, 90 degrees none; one responding column per cell.
  const float perOrientation[4] = {4.0f / 8, 3.0f / 8, 0.0f, 3.0f / 8};
  std::vector<float> edges;
  for (int cellWidth : {80, 20}) {
    for (float response : perOrientation) {
      for (int cell = 0; cell < 4; ++cell) edges.push_back(response / cellWidth);
    }
  }
  std::vector<float> joined;
  appendWeighted(joined, normalised, kWeights[0]);
  appendWeighted(joined, plain, kWeights[1]);
  appendWeighted(joined, edges, kWeights[2]);
  std::vector<float> expected;
  appendWeighted(expected, joined, 1.0f);
  return expected;
}

TEST_F(DemoDescriptor, MatchesHandComputedLayout) {
  cv::Mat picture(640, 640, CV_8UC3, cv::Scalar::all(0));
  picture(cv::Rect(320, 0, 320, 640)).setTo(cv::Scalar::all(255));
  const std::string path = dir.file("black_white.png");
  ASSERT_TRUE(cv::imwrite(path, picture));

  const std::vector<float> actual = descriptorOf(net, path);
  const std::vector<float> expected = handComputedBlackWhiteDescriptor();
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], 1e-4f) << "element " << i;
  }
}

// Normalised colour ignores gain and offset: a lighter and lower-contrast
// copy keeps the first part of its descriptor (up to the rounding of 8-bit
// pixels), while its plain-colour part moves.
TEST_F(DemoDescriptor, NormalisedColourIgnoresGainAndOffset) {
  const cv::Mat photo = cv::imread(std::string(PHOTOS_DIR) + "/fruits.jpg", cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty());
  cv::Mat lighter;
  photo.convertTo(lighter, -1, 0.6, 80);  // stays within 0..255: no clipping
  ASSERT_TRUE(cv::imwrite(dir.file("photo.png"), photo));
  ASSERT_TRUE(cv::imwrite(dir.file("lighter.png"), lighter));
  const std::vector<float> a = descriptorOf(net, dir.file("photo.png"));
  const std::vector<float> b = descriptorOf(net, dir.file("lighter.png"));
  float normalisedDistance = 0, plainDistance = 0;
  for (int i = 0; i < 48; ++i) normalisedDistance += (a[i] - b[i]) * (a[i] - b[i]);
  for (int i = 48; i < 80; ++i) plainDistance += (a[i] - b[i]) * (a[i] - b[i]);
  EXPECT_LT(std::sqrt(normalisedDistance), 0.02f);
  EXPECT_GT(std::sqrt(plainDistance), 0.1f);
}

// A featureless picture has no contrast and no edges: its descriptor is
// finite, of unit length, has an edge part of (nearly) zero, and the same normalised
// colour part at every grey level.
TEST_F(DemoDescriptor, UniformGreyPicturesShareTheirNormalisedColour) {
  std::vector<float> first;
  for (int level : {0, 1, 37, 128, 254, 255}) {
    const std::string path = dir.file("grey.png");
    ASSERT_TRUE(cv::imwrite(path, cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(level))));
    const std::vector<float> d = descriptorOf(net, path);
    ASSERT_EQ(d.size(), static_cast<size_t>(kDescriptorLength)) << "level " << level;
    for (float value : d) ASSERT_TRUE(std::isfinite(value)) << "level " << level;
    EXPECT_NEAR(demotest::l2Norm(d), 1.0f, 1e-4f) << "level " << level;
    // Rounding noise of the pooling only.
    for (int i = 80; i < 112; ++i) EXPECT_LT(std::fabs(d[i]), 1e-4f) << "level " << level << " element " << i;
    if (first.empty()) first = d;
    for (int i = 0; i < 48; ++i) EXPECT_NEAR(d[i], first[i], 1e-4f) << "level " << level << " element " << i;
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
