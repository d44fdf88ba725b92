/*
 * Turns the outputs of one forward pass into one vector per image and converts the pooling choice
 * to and from text. imageVectors lets poolingMismatch vet the shapes, appends each image's slice
 * of every output, flattened or pooled per channel, and runs normalizeL2 last, over the joined
 * vector. poolingFromText strips the layer and L2 parts and leaves the middle to parsePooling. No
 * function here fetches the named layer, so the caller must pass that layer's outputs.
 */
#include "features/output_pooling.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "common/messages.h"
#include "features/extraction_steps.h"

namespace features {

namespace {

std::string shapeOf(const cv::Mat& m) {
  std::string text;
  for (int d = 0; d < m.dims; ++d) text += (d ? "x" : "") + std::to_string(m.size[d]);
  return text;
}

// Default stream formatting drops trailing zeros and keeps six significant digits, so 3.0 gives 3
// and 2.5 gives 2.5.
std::string numberText(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The pooled value of one channel's `count` values.
float poolChannel(const float* values, std::size_t count, const OutputPooling& pooling) {
  // Needs count above 0, which poolingMismatch ensures by refusing maps of zero height or width.
  if (pooling.kind == Pooling::Max) return *std::max_element(values, values + count);
  double sum = 0;
  if (pooling.kind == Pooling::Average) {
    for (std::size_t i = 0; i < count; ++i) sum += values[i];
    return static_cast<float>(sum / static_cast<double>(count));
  }
  // The floor keeps the base positive, since a negative base with a fractional power would give
  // NaN. Values 1 and 3 with power 2 give sqrt((1 + 9) / 2), about 2.236.
  for (std::size_t i = 0; i < count; ++i) sum += std::pow(std::max<double>(values[i], kGemFloor), pooling.power);
  return static_cast<float>(std::pow(sum / static_cast<double>(count), 1.0 / pooling.power));
}

}  // namespace

std::optional<OutputPooling> parsePooling(const std::string& text) {
  OutputPooling pooling;
  if (text == "none") return pooling;
  if (text == "avg" || text == "max") {
    pooling.kind = text == "avg" ? Pooling::Average : Pooling::Max;
    return pooling;
  }
  if (text == "gem") {
    pooling.kind = Pooling::GeM;
    return pooling;
  }
  if (text.rfind("gem:", 0) != 0 || text.size() == 4) return std::nullopt;
  const std::string number = text.substr(4);
  char* end = nullptr;
  const double power = std::strtod(number.c_str(), &end);
  // The whole rest must be a number, so gem:3x fails on the end pointer; strtod also reads inf and
  // nan, which isfinite refuses.
  if (end != number.c_str() + number.size() || !std::isfinite(power) || !(power > 0)) return std::nullopt;
  pooling.kind = Pooling::GeM;
  pooling.power = power;
  return pooling;
}

std::string poolingName(const OutputPooling& pooling) {
  switch (pooling.kind) {
    case Pooling::Average:
      return "avg";
    case Pooling::Max:
      return "max";
    case Pooling::GeM:
      return "gem:" + numberText(pooling.power);
    case Pooling::None:
      break;
  }
  return "none";
}

std::string poolingText(const OutputPooling& pooling) {
  return (pooling.layer.empty() ? "" : "layer " + pooling.layer + ", ") + poolingName(pooling) +
         (pooling.normalize ? ", L2" : "");
}

std::optional<OutputPooling> poolingFromText(const std::string& text) {
  std::string rest = text;
  std::string layer;
  const std::string layerPrefix = "layer ";
  if (rest.rfind(layerPrefix, 0) == 0) {
    // A layer name holds no comma (the option refuses one).
    const std::size_t end = rest.find(", ", layerPrefix.size());
    if (end == std::string::npos || end == layerPrefix.size()) return std::nullopt;
    // For "layer block_12_add, avg, L2" end is 18, the name is the 12 characters from 6, and "avg,
    // L2" is left.
    layer = rest.substr(layerPrefix.size(), end - layerPrefix.size());
    rest.erase(0, end + 2);
  }
  const std::string l2 = ", L2";
  // The strict comparison needs something before the suffix, so a bare ", L2" stays whole and
  // parsePooling refuses it.
  const bool normalize = rest.size() > l2.size() && rest.compare(rest.size() - l2.size(), l2.size(), l2) == 0;
  if (normalize) rest.erase(rest.size() - l2.size());
  std::optional<OutputPooling> pooling = parsePooling(rest);
  if (!pooling) return std::nullopt;
  pooling->layer = layer;
  pooling->normalize = normalize;
  return pooling;
}

bool isPlainFlattening(const OutputPooling& pooling) {
  return pooling.layer.empty() && pooling.kind == Pooling::None && !pooling.normalize;
}

std::string poolingMismatch(const std::vector<cv::Mat>& outputs, const OutputPooling& pooling) {
  if (pooling.kind == Pooling::None) return {};
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    // dims is tested first because size[2] and size[3] have no meaning for an output with fewer
    // dimensions.
    if (outputs[o].dims != 4 || outputs[o].size[2] * outputs[o].size[3] == 0) {
      return msg::kPoolingNeedsMapPrefix + poolingName(pooling) + msg::kPoolingNeedsMapMiddle + std::to_string(o) +
             msg::kPoolingNeedsMapIs + shapeOf(outputs[o]);
    }
  }
  return {};
}

std::vector<FeatureVector> imageVectors(const std::vector<cv::Mat>& outputs, const OutputPooling& pooling,
                                        int batch) {
  const std::string mismatch = poolingMismatch(outputs, pooling);
  if (!mismatch.empty()) throw std::runtime_error(mismatch);
  std::vector<FeatureVector> vectors(static_cast<std::size_t>(batch));
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    const cv::Mat& output = outputs[o];
    if (output.dims < 1 || output.size[0] != batch) {
      throw std::runtime_error(msg::kBatchOutputPrefix + std::to_string(o) + msg::kBatchOutputSuffix +
                               std::to_string(batch));
    }
    // Floats per image: a 2 x 512 x 7 x 7 output holds 50176, so slice is 25088 and the pooled
    // area 49. The pointer steps below need continuous 32-bit float data.
    const std::size_t slice = output.total() / static_cast<std::size_t>(batch);
    const float* values = output.ptr<float>();
    for (std::size_t k = 0; k < vectors.size(); ++k) {
      const float* image = values + k * slice;
      if (pooling.kind == Pooling::None) {
        vectors[k].insert(vectors[k].end(), image, image + slice);
        continue;
      }
      const std::size_t channels = static_cast<std::size_t>(output.size[1]);
      const std::size_t area = slice / channels;
      for (std::size_t c = 0; c < channels; ++c) vectors[k].push_back(poolChannel(image + c * area, area, pooling));
    }
  }
  if (pooling.normalize) {
    for (FeatureVector& vector : vectors) normalizeL2(vector);
  }
  return vectors;
}

FeatureVector imageVector(const std::vector<cv::Mat>& outputs, const OutputPooling& pooling) {
  // Plain flattening takes any first dimension, as it always has.
  if (isPlainFlattening(pooling)) return flattenOutputs(outputs);
  // From here the first dimension must be 1, or imageVectors throws.
  return imageVectors(outputs, pooling, 1).front();
}

void normalizeL2(FeatureVector& vector) {
  double squares = 0;
  for (float v : vector) squares += static_cast<double>(v) * v;
  // The negated test also catches a NaN sum, leaving the vector as it is. Otherwise 3, 4 has norm
  // 5 and becomes 0.6, 0.8.
  if (!(squares > 0)) return;
  const double norm = std::sqrt(squares);
  for (float& v : vector) v = static_cast<float>(v / norm);
}

}  // namespace features
