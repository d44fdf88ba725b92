// FeatureExtractor::configureBackend, with and without OpenCL. OpenCV looks
// for OpenCL once per process, so the two cases run as separate CTest entries:
// ConfigureBackendWithOpenCl with PoCL visible, ConfigureBackendWithoutOpenCl
// with OCL_ICD_VENDORS pointing at an empty directory.
#include <gtest/gtest.h>
#include <opencv2/core/ocl.hpp>

#include "common/messages.h"
#include "features/feature_extractor.h"
#include "features/tests/test_support.h"
#include "testsupport/stream_capture.h"

using featuretest::network;
using featuretest::photo;

namespace {

// Runs configureBackend twice, then an extraction, and returns what the two
// configureBackend calls printed.
std::string configureTwiceThenExtract() {
  features::FeatureExtractor extractor(network("classifier45.onnx"), "");
  std::string printed;
  {
    testsupport::StreamCapture out(std::cout);
    extractor.configureBackend();
    extractor.configureBackend();
    printed = out.text();
  }
  testsupport::StreamCapture out(std::cout);
  EXPECT_EQ(extractor.extractFeatures(photo("fruits.jpg")).size(), 45u);
  return printed;
}

}  // namespace

TEST(ConfigureBackendWithOpenCl, PrintsTheAvailableLineEachCall) {
  ASSERT_TRUE(cv::ocl::haveOpenCL()) << "this test needs an OpenCL platform (PoCL)";
  const std::string line = std::string(msg::kOpenClEnabled) + "\n";
  EXPECT_EQ(configureTwiceThenExtract(), line + line);
}

TEST(ConfigureBackendWithoutOpenCl, PrintsTheMissingLineEachCall) {
  ASSERT_FALSE(cv::ocl::haveOpenCL()) << "this test must run with OCL_ICD_VENDORS set to an empty directory";
  const std::string line = std::string(msg::kOpenClMissing) + "\n";
  EXPECT_EQ(configureTwiceThenExtract(), line + line);
}
