// The baselines on pictures whose histogram and tiny image can be written
// down by hand.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/core.hpp>

#include "eval/baselines.h"

namespace {

float normOf(const FeatureVector& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

TEST(HsvHistogram, OneBinForOneColourAndEvenSharesForTwo) {
  // Pure blue: hue 120 (of 180) -> bin 5, saturation 255 -> bin 7, value
  // 255 -> bin 7: index 5 * 64 + 7 * 8 + 7.
  const cv::Mat blue(20, 20, CV_8UC3, cv::Scalar(255, 0, 0));
  const FeatureVector h = eval::hsvHistogram(blue);
  ASSERT_EQ(h.size(), 512u);
  EXPECT_FLOAT_EQ(h[5 * 64 + 7 * 8 + 7], 1.0f);
  EXPECT_NEAR(normOf(h), 1.0f, 1e-6f);

  // Half black (bin 0), half pure red (hue 0, bins 0, 7, 7): 1/sqrt(2) each.
  cv::Mat halves(20, 20, CV_8UC3, cv::Scalar(0, 0, 0));
  halves(cv::Rect(10, 0, 10, 20)).setTo(cv::Scalar(0, 0, 255));
  const FeatureVector two = eval::hsvHistogram(halves);
  EXPECT_NEAR(two[0], 1 / std::sqrt(2.0f), 1e-6f);
  EXPECT_NEAR(two[7 * 8 + 7], 1 / std::sqrt(2.0f), 1e-6f);
}

TEST(TinyImage, ZeroMeanUnitNormAndZeroForFlatPictures) {
  // Left half black, right half white, 64x64: 16x16 grey halves of 0 and 1,
  // zero-mean -0.5 and 0.5, over 256 values: each +-1/16 at unit norm.
  cv::Mat halves(64, 64, CV_8UC3, cv::Scalar::all(0));
  halves(cv::Rect(32, 0, 32, 64)).setTo(cv::Scalar::all(255));
  const FeatureVector t = eval::tinyImage(halves);
  ASSERT_EQ(t.size(), 256u);
  EXPECT_NEAR(t[0], -1.0f / 16, 1e-6f);
  EXPECT_NEAR(t[15], 1.0f / 16, 1e-6f);
  EXPECT_NEAR(normOf(t), 1.0f, 1e-5f);

  const FeatureVector flat = eval::tinyImage(cv::Mat(30, 40, CV_8UC3, cv::Scalar::all(90)));
  ASSERT_EQ(flat.size(), 256u);
  for (float x : flat) ASSERT_EQ(x, 0.0f);
}

TEST(BaselineNames, RoundTrip) {
  EXPECT_EQ(eval::baselineNamed("hsv-hist"), eval::Baseline::HsvHistogram);
  EXPECT_EQ(eval::baselineNamed("tiny-image"), eval::Baseline::TinyImage);
  EXPECT_FALSE(eval::baselineNamed("HSV-hist"));
  EXPECT_STREQ(eval::baselineName(eval::Baseline::TinyImage), "tiny-image");
}

}  // namespace
