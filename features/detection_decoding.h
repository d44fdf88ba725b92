// Decoding of a detector's candidate rows into boxes on the image, behind
// FeatureExtractor::extractRoiFeatures. A plain function of its arguments;
// safe on any thread.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace features {

// One candidate row, as the decoder reads it (32-bit floats):
//   [0] centre x   [1] centre y   [2] width   [3] height   (network-input pixels)
//   [4] objectness [5 .. C-1] one score per class, class id = position - 5
// An output of shape N x C, or 1 x N x C, holds N such rows of C values one
// after another; outputs of other shapes, and rows of 5 values or fewer (no
// class score), give no candidate.
//
// With the score threshold S and the overlap threshold O (DetectionThresholds,
// 0.5 and 0.4 by default): a candidate is kept when its objectness is at
// least S and its best class score (the lowest class id among equal scores)
// is above S; its confidence is their product. Its box is scaled from the
// `inputSize` network input to `imageSize` and truncated to whole pixels.
// Non-maximum suppression then keeps boxes of confidence above S that
// overlap no better kept box by more than O (intersection over union). Each
// kept box is clipped to the image. Since the confidence is at most either
// factor, a box comes out exactly when its confidence is above S and no
// better box overlaps it by more than O.
//
// Returns one record of 6 floats per kept box, highest confidence first:
//   x / image width, y / image height, width / image width,
//   height / image height, confidence, class id.
// Empty when no candidate is kept.
struct DetectionThresholds {
  float score = 0.5f;    // S above: objectness at least S, best class score and confidence above S
  float overlap = 0.4f;  // O above: intersection over union that suppresses the worse box
};

std::vector<std::vector<float>> decodeDetections(const std::vector<cv::Mat>& outputs, cv::Size imageSize,
                                                 cv::Size inputSize, const DetectionThresholds& thresholds = {});

}  // namespace features
