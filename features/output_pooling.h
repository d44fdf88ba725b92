// What is made of a network's outputs before they are a vector: feature
// maps (N x C x H x W) pooled over height and width per image, and the
// vector L2-normalised. A network that exports a backbone's feature map
// then gives a short, comparable vector instead of its flattened map.
// Plain values and functions; safe on any thread.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/feature_types.h"

namespace features {

enum class Pooling {
  None,     // every output flattened as it is
  Average,  // "avg": the mean over height and width of each channel
  Max,      // "max": the largest value of each channel
  GeM,      // "gem[:P]": generalised mean, (mean of max(x, kGemFloor)^P)^(1/P)
};

struct OutputPooling {
  // The network layer whose output is the vector instead of the network's
  // own outputs (OpenCV's name of it, with or without its "onnx_node!"
  // prefix); empty: the network's outputs. Needs the OpenCV engine.
  std::string layer{};
  Pooling kind = Pooling::None;
  double power = 3;        // GeM's P, above 0
  bool normalize = false;  // the vector divided by its L2 norm
};

// The floor GeM raises instead of smaller (and negative) values.
inline constexpr double kGemFloor = 1e-6;

// "none", "avg", "max", "gem" (P = 3) or "gem:P" with P a finite number
// above 0; nothing for anything else.
std::optional<OutputPooling> parsePooling(const std::string& text);

// "none", "avg", "max" or "gem:3" (P in its shortest form).
std::string poolingName(const OutputPooling& pooling);

// The model record's text: "layer NAME, " when a layer is named, then
// poolingName, then ", L2" when normalised ("none", "gem:3, L2",
// "layer block_12_add, avg, L2").
std::string poolingText(const OutputPooling& pooling);

// poolingText's form read back; nothing for a malformed text.
std::optional<OutputPooling> poolingFromText(const std::string& text);

// True for the network's outputs with no pooling and no normalisation:
// today's flattened outputs.
bool isPlainFlattening(const OutputPooling& pooling);

// The outputs of one forward pass of `batch` images made into one vector
// per image: each output pooled per image (when pooling is asked, every
// output must have 4 dimensions, B x C x H x W, giving C floats per image),
// image k's part of every output in output order, then normalised when
// asked. Throws std::runtime_error naming the output when an output's first
// dimension is not `batch`, or pooling meets an output that is not a
// feature map.
std::vector<FeatureVector> imageVectors(const std::vector<cv::Mat>& outputs, const OutputPooling& pooling,
                                        int batch);

// The one image's vector of a forward pass of batch 1 (imageVectors(...)[0]).
FeatureVector imageVector(const std::vector<cv::Mat>& outputs, const OutputPooling& pooling);

// Empty when every output can be pooled as `pooling` asks (always so for
// no pooling); else why not, for example "--pooling avg needs feature-map
// outputs (N x C x H x W), and output 0 is 1x45".
std::string poolingMismatch(const std::vector<cv::Mat>& outputs, const OutputPooling& pooling);

// `vector` divided by its L2 norm (left as it is when the norm is 0).
void normalizeL2(FeatureVector& vector);

}  // namespace features
