// Pooling of feature-map outputs and L2 normalisation (output_pooling.h):
// the option's forms, and a generated network whose output is a known
// feature map (its input less 0.5) pooled by each kind on both engines,
// alone and in a batch, against hand-computed values; pooling asked of a
// vector output is refused with one line.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "features/extraction_steps.h"
#include "features/feature_extractor.h"
#include "features/output_pooling.h"
#include "features/tests/test_support.h"

using featuretest::network;
using features::Engine;
using features::OutputPooling;
using features::Pooling;

namespace {

// A 2x2 image whose blob (x / 255, R, G, B) is, less 0.5, the feature map
//   R: -0.3 -0.1 / 0.1 0.3   G: -0.5 -0.5 / -0.5 0.5   B: 0.5 everywhere.
cv::Mat knownImage() {
  // OpenCV keeps pixels as B, G, R, so red goes last in the Vec3b although the blob's first plane
  // is red. The index i runs row by row. Red 51 becomes 51 / 255 - 0.5 = -0.3, and blue 255
  // becomes 0.5.
  cv::Mat image(2, 2, CV_8UC3);
  const int red[] = {51, 102, 153, 204};
  const int green[] = {0, 0, 0, 255};
  for (int i = 0; i < 4; ++i) image.at<cv::Vec3b>(i / 2, i % 2) = cv::Vec3b(255, green[i], red[i]);
  return image;
}

// Leaves the power at its default, which the tests below expect to be 3 for GeM.
OutputPooling pooling(Pooling kind, bool normalize = false) {
  OutputPooling p;
  p.kind = kind;
  p.normalize = normalize;
  return p;
}

// Divides by the L2 norm, summed in double to keep rounding well under the tests' tolerance. For
// {0.3, 0.5, 0.5} the squares add up to 0.59, the norm is about 0.768 and the result about {0.391,
// 0.651, 0.651}. The input needs at least one value other than zero.
std::vector<float> normalised(std::vector<float> v) {
  double squares = 0;
  for (float x : v) squares += static_cast<double>(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(squares));
  return v;
}

const Engine kEngines[] = {Engine::OpenCv, Engine::OnnxRuntime};

}  // namespace

// The power must be a finite number above 0 with nothing after it, and the names are matched whole
// and in lower case. A bare "gem" means power 3 and is written back as "gem:3".
TEST(OutputPooling, OptionFormsAreParsedOrRefused) {
  struct Case {
    const char* text;
    bool valid;
    Pooling kind;
    double power;
    const char* name;
  } cases[] = {
      {"none", true, Pooling::None, 3, "none"},   {"avg", true, Pooling::Average, 3, "avg"},
      {"max", true, Pooling::Max, 3, "max"},      {"gem", true, Pooling::GeM, 3, "gem:3"},
      {"gem:2.5", true, Pooling::GeM, 2.5, "gem:2.5"},
      {"gem:0", false, Pooling::None, 0, ""},     {"gem:-1", false, Pooling::None, 0, ""},
      {"gem:", false, Pooling::None, 0, ""},      {"gem:inf", false, Pooling::None, 0, ""},
      {"gem:3x", false, Pooling::None, 0, ""},    {"average", false, Pooling::None, 0, ""},
      {"AVG", false, Pooling::None, 0, ""},       {"", false, Pooling::None, 0, ""},
  };
  for (const Case& c : cases) {
    const auto parsed = features::parsePooling(c.text);
    // Has to be an ASSERT, because the lines after it dereference the parsed value.
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!c.valid) continue;
    EXPECT_EQ(parsed->kind, c.kind) << c.text;
    EXPECT_DOUBLE_EQ(parsed->power, c.power) << c.text;
    EXPECT_EQ(features::poolingName(*parsed), c.name) << c.text;
  }
  EXPECT_EQ(features::poolingText(pooling(Pooling::GeM, true)), "gem:3, L2");
  EXPECT_EQ(features::poolingText(OutputPooling{}), "none");
}

TEST(OutputPooling, EachKindGivesTheHandComputedVectorOnBothEngines) {
  // Red has two negative values, each raised to 1e-6 and so adding 1e-18, while 0.1 and 0.3 add
  // 0.001 and 0.027. The cube root of 0.028 / 4 is about 0.191. Green works out the same way to
  // about 0.315, and blue, being constant, stays 0.5.
  const double gemRed = std::cbrt((2e-18 + 0.001 + 0.027) / 4);  // max(x, 1e-6)^3 averaged
  const double gemGreen = std::cbrt((3e-18 + 0.125) / 4);
  struct Case {
    OutputPooling pooling;
    // One value per channel in the order R, G, B when pooled. Without pooling it is all 12 values,
    // one channel after the other, and L2 then runs over the 12 together.
    std::vector<float> expected;
  } cases[] = {
      {pooling(Pooling::None), {-0.3f, -0.1f, 0.1f, 0.3f, -0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}},
      {pooling(Pooling::Average), {0.0f, -0.25f, 0.5f}},
      {pooling(Pooling::Max), {0.3f, 0.5f, 0.5f}},
      {pooling(Pooling::GeM), {static_cast<float>(gemRed), static_cast<float>(gemGreen), 0.5f}},
      {pooling(Pooling::Max, true), normalised({0.3f, 0.5f, 0.5f})},
      {pooling(Pooling::None, true),
       normalised({-0.3f, -0.1f, 0.1f, 0.3f, -0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f})},
  };
  const cv::Mat image = knownImage();
  for (const Case& c : cases) {
    for (Engine engine : kEngines) {
      // The input has the image's own size, so no resizing blends the pixels and the values can be
      // computed by hand.
      features::InputOptions input{2, 2};
      input.pooling = c.pooling;
      features::FeatureExtractor extractor(network("feature_map.onnx"), "", features::EngineOptions{engine, 1}, input);
      extractor.checkNetworkInput();
      const std::string what = features::poolingText(c.pooling) + " on " + features::engineName(engine);
      features::ExtractionTimes times;
      const FeatureVector alone = extractor.extractFeatures(image, times);
      ASSERT_EQ(alone.size(), c.expected.size()) << what;
      for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_NEAR(alone[i], c.expected[i], 1e-5) << what << " [" << i << "]";

      // In a batch, each image pooled and normalised on its own.
      cv::Mat flipped;
      cv::flip(image, flipped, 1);
      // The mirrored image goes first so that the known one sits at index 1, where a wrong offset
      // into the batch output would show. Average, max and GeM ignore the order of the pixels, so
      // it is the unpooled cases that tell the two images apart: mirrored, red begins -0.1, -0.3.
      const std::vector<cv::Mat> blobs = {features::makeInputBlob(flipped, input),
                                          features::makeInputBlob(image, input)};
      const std::vector<FeatureVector> batch = extractor.extractBatchFromBlobs(blobs, times);
      ASSERT_EQ(batch.size(), 2u) << what;
      ASSERT_EQ(batch[1].size(), c.expected.size()) << what;
      for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_NEAR(batch[1][i], c.expected[i], 1e-5) << what << " in a batch";
      // Compared exactly, without a tolerance: an image must give the same floats in a batch as it
      // does alone.
      EXPECT_EQ(batch[0], extractor.extractFeatures(flipped, times)) << what;
    }
  }
}

TEST(OutputPooling, PoolingAVectorOutputIsRefusedWithOneLine) {
  for (Engine engine : kEngines) {
    features::InputOptions input;
    input.pooling = pooling(Pooling::GeM);
    const std::string model = network("classifier45.onnx");
    // Built outside the try block, so the refusal is expected from checkNetworkInput() and not
    // from the constructor, where it would end the test as an uncaught exception.
    features::FeatureExtractor extractor(model, "", features::EngineOptions{engine, 1}, input);
    try {
      extractor.checkNetworkInput();
      // Reached only when nothing was thrown; without it a missing refusal would pass unnoticed.
      ADD_FAILURE() << "pooling a 1x45 output was taken on " << features::engineName(engine);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "The model " + model +
                                           ": --pooling gem:3 needs feature-map outputs (N x C x H x W), and "
                                           "output 0 is 1x45");
    }
    // Normalising alone takes any output.
    input.pooling = pooling(Pooling::None, true);
    features::FeatureExtractor normalising(model, "", features::EngineOptions{engine, 1}, input);
    EXPECT_NO_THROW(normalising.checkNetworkInput());
  }
}
