// FeatureExtractor::checkNetworkInput on generated networks whose input does
// or does not fit the bench's 1x3xHxW blob (models/test_networks/
// make_input_networks.py and make_small_networks.py).
#include <gtest/gtest.h>
#include <opencv2/core/utils/logger.hpp>

#include <stdexcept>
#include <string>

#include "features/feature_extractor.h"
#include "features/tests/test_support.h"

using featuretest::network;

namespace {

const std::string kDoesNotFit = " does not fit the bench's input (one 1x3x640x640 float blob): ";

// The message checkNetworkInput throws for `model`, or "" when it fits;
// `console` gets what was written to standard output and error meanwhile.
std::string checkMessage(const std::string& model, std::string& console,
                         const features::InputOptions& input = {}) {
  features::FeatureExtractor extractor(model, "", features::EngineOptions{}, input);
  std::string message;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    extractor.checkNetworkInput();
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  console = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  return message;
}

}  // namespace

TEST(NetworkInputCheck, NamesTheModelAndItsInputWhenTheInputDoesNotFit) {
  const features::InputOptions at640{640, 640};
  struct Case {
    const char* network;
    features::InputOptions input;  // the default: the declared size when fixed, else 640x640
    std::string reason;            // "" when the network fits
  } cases[] = {
      {"classifier45.onnx", {}, ""},
      {"detector.onnx", {}, ""},
      {"dynamic_input.onnx", {}, ""},     // batch x 3 x height x width, and the blob goes through
      {"weights_as_inputs.onnx", {}, ""}, // its weights are listed as inputs too: still one input
      {"two_inputs.onnx", {}, "it has 2 inputs (images 1x3x640x640, extra 1x3x640x640)"},
      {"fixed_224.onnx", {}, ""},  // fed at its declared size
      {"fixed_224.onnx", at640, "its input is images 1x3x224x224"},  // OpenCV alone would run it
      {"empty_graph.onnx", {}, "it has no input"},
  };
  for (const Case& c : cases) {
    const std::string model = network(c.network);
    std::string console;
    const std::string message = checkMessage(model, console, c.input);
    EXPECT_EQ(message, c.reason.empty() ? "" : "The model " + model + kDoesNotFit + c.reason) << c.network;
    EXPECT_EQ(console, "") << c.network;
  }
}

TEST(NetworkInputCheck, AReshapeThatFitsAnotherSizeFailsTheTrialPassOnOneQuietLine) {
  const std::string model = network("fixed_reshape.onnx");
  const cv::utils::logging::LogLevel level = cv::utils::logging::getLogLevel();
  std::string console;
  const std::string message = checkMessage(model, console);

  const std::string start = "The model " + model + kDoesNotFit +
                            "its input is images 1x3xheightxwidth and a forward pass of a blank blob failed: OpenCV(";
  EXPECT_EQ(message.rfind(start, 0), 0u) << message;
  EXPECT_NE(message.find("computeShapeByReshapeMask"), std::string::npos) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << "OpenCV's text is not folded: " << message;
  EXPECT_EQ(console, "") << "OpenCV's log was not silenced";
  EXPECT_EQ(cv::utils::logging::getLogLevel(), level) << "the log level was not restored";
}

TEST(NetworkInputCheck, ANetworkThatFitsGivesTheSameFeaturesAfterTheCheck) {
  const std::string image = featuretest::photo("apple.jpg");
  features::ExtractionTimes times;
  features::FeatureExtractor unchecked(network("classifier45.onnx"), "");
  const FeatureVector expected = unchecked.extractFeatures(image, times);
  features::FeatureExtractor checked(network("classifier45.onnx"), "");
  checked.checkNetworkInput();
  EXPECT_EQ(checked.extractFeatures(image, times), expected);
}
