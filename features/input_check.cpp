// FeatureExtractor::checkNetworkInput: does the loaded network take the
// bench's one 1x3xHxW float blob (the input contract's size)?
//
// The inputs and their declared shapes come from the file itself
// (features/onnx_graph.h): OpenCV 4.6 tells neither. A forward pass of a
// blank blob then catches what a declared shape cannot show, such as a
// reshape fixed for another input size.
#include <opencv2/core/utils/logger.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/text.h"
#include "features/feature_extractor.h"
#include "features/onnx_graph.h"

namespace features {

namespace {

// The input the bench feeds: N x C x H x W.
std::vector<long long> benchInput(const features::InputOptions& input) { return {1, 3, input.height, input.width}; }

// "images 1x3x640x640"
std::string describe(const features::DeclaredTensor& input) {
  if (!input.hasShape) return input.name + msg::kModelInputShapeless;
  const std::string shape = features::shapeText(input);
  return input.name + (shape.empty() ? msg::kModelInputScalar : " " + shape);
}

// True when the declared shape can be the bench's input: four dimensions,
// each the bench's size or dynamic. An input without a declared shape fits
// as far as the file can tell.
bool mayTakeBenchInput(const features::DeclaredTensor& input, const std::vector<long long>& fed) {
  if (!input.hasShape) return true;
  if (input.dims.size() != fed.size()) return false;
  for (std::size_t i = 0; i < input.dims.size(); ++i) {
    if (input.dims[i] != 0 && input.dims[i] != fed[i]) return false;
  }
  return true;
}

std::runtime_error doesNotFit(const std::string& modelPath, const features::InputOptions& fed,
                              const std::string& reason) {
  return std::runtime_error(msg::kModelPrefix + modelPath + msg::kModelDoesNotFitPrefix +
                            features::networkInputText(fed) + msg::kModelDoesNotFitSuffix + reason);
}

// Silences OpenCV's log for its lifetime: a failed forward pass also writes
// several lines of its own, which the one error line replaces.
class QuietOpenCvLog {
 public:
  QuietOpenCvLog() : saved(cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT)) {}
  ~QuietOpenCvLog() { cv::utils::logging::setLogLevel(saved); }
  QuietOpenCvLog(const QuietOpenCvLog&) = delete;
  QuietOpenCvLog& operator=(const QuietOpenCvLog&) = delete;

 private:
  cv::utils::logging::LogLevel saved;
};

}  // namespace

void FeatureExtractor::checkNetworkInput() {
  if (!input.pooling.layer.empty()) {
    if (onnxRuntime) throw std::runtime_error(msg::kModelPrefix + modelFile + msg::kPoolingNeedsMapSeparator + msg::kLayersNeedOpenCv);
    if (openCvLayerName(input.pooling.layer).empty()) {
      throw std::runtime_error(msg::kModelPrefix + modelFile + msg::kNoLayerPrefix + input.pooling.layer + msg::kNoLayerSuffix);
    }
  }
  std::string declared = msg::kModelInputsUnreadable;
  if (const std::optional<features::DeclaredGraph> graph = features::readDeclaredGraph(modelFile)) {
    const std::vector<features::DeclaredTensor>* inputs = &graph->inputs;
    if (inputs->empty()) throw doesNotFit(modelFile, input, msg::kModelNoInput);
    if (inputs->size() > 1) {
      std::string list;
      for (const features::DeclaredTensor& input : *inputs) list += (list.empty() ? "" : ", ") + describe(input);
      throw doesNotFit(modelFile, input, msg::kModelInputCountPrefix + std::to_string(inputs->size()) +
                                      msg::kModelInputCountSuffix + " (" + list + ")");
    }
    declared = msg::kModelInputPrefix + describe(inputs->front());
    if (!mayTakeBenchInput(inputs->front(), benchInput(input))) throw doesNotFit(modelFile, input, declared);
  }

  const std::vector<long long> fed = benchInput(input);
  const cv::Mat blank(std::vector<int>(fed.begin(), fed.end()), CV_32F, cv::Scalar(0));
  // The pass runs on the engine the extractor uses; either engine's error
  // (cv::Exception or the runtime's std::runtime_error) becomes the one line.
  std::vector<cv::Mat> outputs;
  try {
    QuietOpenCvLog quiet;
    outputs = runBlob(blank);
  } catch (const std::exception& e) {
    throw doesNotFit(modelFile, input, declared + msg::kModelForwardFailed + text::foldLines(e.what()));
  }
  const std::string mismatch = features::poolingMismatch(outputs, input.pooling);
  if (!mismatch.empty()) throw std::runtime_error(msg::kModelPrefix + modelPath() + msg::kPoolingNeedsMapSeparator + mismatch);
}

void FeatureExtractor::checkBatch(int batch) const {
  if (batch <= 1) return;
  const std::optional<features::DeclaredGraph> graph = features::readDeclaredGraph(modelFile);
  if (!graph || graph->inputs.empty()) return;  // checkNetworkInput has told what is wrong
  const features::DeclaredTensor& input = graph->inputs.front();
  if (input.hasShape && !input.dims.empty() && input.dims.front() != 0) {
    throw std::runtime_error(msg::kModelPrefix + modelFile + msg::kBatchFixedPrefix + describe(input) +
                             msg::kBatchFixedSuffix + std::to_string(batch));
  }
}

}  // namespace features
