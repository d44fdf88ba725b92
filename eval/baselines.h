// The classic baselines a model is measured against, computed with OpenCV
// from the image as cv::imread gives it (B, G, R, 8 bits):
//   hsv-hist    the HSV colour histogram, 8 x 8 x 8 bins (hue, saturation,
//               value; 512 floats, hue-major), L2-normalised;
//   tiny-image  the picture shrunk to 16 x 16 grey (area averaging), made
//               zero-mean and L2-normalised (256 floats, row-major).
// Both have unit norm (or are all zero for a featureless picture), so the
// store's 1 - L2 similarity ranks them as it ranks a model's vectors.
// Plain functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/feature_types.h"

namespace eval {

enum class Baseline { HsvHistogram, TinyImage };

// "hsv-hist" or "tiny-image".
const char* baselineName(Baseline baseline);
// The baseline of that name; nothing for an unknown one.
std::optional<Baseline> baselineNamed(const std::string& name);

FeatureVector hsvHistogram(const cv::Mat& image);
FeatureVector tinyImage(const cv::Mat& image);
FeatureVector baselineVector(Baseline baseline, const cv::Mat& image);

}  // namespace eval
