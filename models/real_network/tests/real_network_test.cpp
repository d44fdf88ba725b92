// The converter of layers-format models (convert_layers_model.py) and the
// converted MobileNetV2, on both engines:
// - each layer kind of a tiny hand-made model against numpy's values
//   (make_tiny_layers_model.py computes them in float64);
// - the converted mobilenet_v2.onnx and mobilenet_v2_head.onnx against the
//   original model run by TensorFlow.js (tfjs_reference.js, CPU backend) on
//   the same blobs of real photos.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "features/extraction_steps.h"
#include "features/feature_extractor.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace {

using features::Engine;

std::vector<float> readFloats(const std::string& path) {
  const std::string bytes = testsupport::readWholeFile(path);
  std::vector<float> values(bytes.size() / sizeof(float));
  std::copy(bytes.begin(), bytes.begin() + values.size() * sizeof(float), reinterpret_cast<char*>(values.data()));
  return values;
}

void writeFloats(const std::string& path, const float* values, std::size_t count) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values), static_cast<std::streamsize>(count * sizeof(float)));
}

// The network's output for `blob` on `engine`, flattened.
std::vector<float> run(const std::string& model, Engine engine, const cv::Mat& blob) {
  FeatureExtractor extractor(model, "", features::EngineOptions{engine, 1});
  return features::flattenOutputs(extractor.runBlob(blob));
}

// Largest |a - b| over the largest |b|: the agreement asked of a conversion.
double relativeDifference(const std::vector<float>& a, const std::vector<float>& b) {
  double largest = 0, difference = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    largest = std::max(largest, std::fabs(static_cast<double>(b[i])));
    difference = std::max(difference, std::fabs(static_cast<double>(a[i]) - b[i]));
  }
  return largest > 0 ? difference / largest : difference;
}

const Engine kEngines[] = {Engine::OpenCv, Engine::OnnxRuntime};

}  // namespace

TEST(LayersModelConverter, EachLayerKindAgreesWithNumpyOnBothEngines) {
  const std::string dir = TINY_DIR;
  const std::vector<float> input = readFloats(dir + "/input.f32");
  ASSERT_EQ(input.size(), 3u * 9 * 11);
  const cv::Mat blob(std::vector<int>{1, 3, 9, 11}, CV_32F, const_cast<float*>(input.data()));
  struct Case {
    const char* output;
    std::size_t length;  // 1 x channels x height x width, as numpy gives it
  } cases[] = {
      {"conv", 4 * 9 * 11},      // 3x3, "same" padding, with a bias
      {"conv_bn", 4 * 9 * 11},   // batch normalisation
      {"relu6", 4 * 9 * 11},     // ReLU with max_value 6
      {"depthwise", 4 * 4 * 5},  // zero padding (0, 1) folded into a 3x3 depthwise of stride 2
      {"depthwise_bn", 4 * 4 * 5},
      {"relu", 4 * 4 * 5},       // ReLU without a maximum
      {"project", 4 * 4 * 5},    // 1x1 convolution without a bias
      {"add", 4 * 4 * 5},        // the two branches added
      {"embedding", 4},          // "add" pooled and L2-normalised
      {"head", 3},               // pooling, flatten, dense + ReLU, dropout, dense + softmax
  };
  for (const Case& c : cases) {
    const std::vector<float> expected = readFloats(dir + "/" + c.output + ".f32");
    ASSERT_EQ(expected.size(), c.length) << c.output;
    for (Engine engine : kEngines) {
      const std::vector<float> actual = run(dir + "/tiny_" + c.output + ".onnx", engine, blob);
      ASSERT_EQ(actual.size(), expected.size()) << c.output << " on " << features::engineName(engine);
      EXPECT_LT(relativeDifference(actual, expected), 1e-5) << c.output << " on " << features::engineName(engine);
    }
  }
}

TEST(RealNetwork, AgreesWithTensorFlowJsOnRealPhotosOnBothEngines) {
  const std::string layer = REAL_NETWORK_LAYER;  // the one the build converted

  testsupport::TempDir dir;
  const char* photos[] = {"fruits.jpg", "baboon.jpg", "messi5.jpg"};
  std::vector<std::string> blobPaths;
  std::vector<cv::Mat> blobs;
  for (const char* photo : photos) {
    const cv::Mat image = features::loadImage(std::string(OPENCV_SAMPLE_DATA_DIR) + "/" + photo);
    blobs.push_back(features::makeInputBlob(image, 224, 224));
    blobPaths.push_back(dir.file(std::string(photo) + ".f32"));
    writeFloats(blobPaths.back(), blobs.back().ptr<float>(), blobs.back().total());
  }
  std::vector<std::string> command = {NODE_PROGRAM, TFJS_REFERENCE_SCRIPT, TFJS_BUNDLE, LAYERS_MODEL_DIR, layer,
                                      "224", "224"};
  command.insert(command.end(), blobPaths.begin(), blobPaths.end());
  const testsupport::ProcessResult reference = testsupport::runProcess(command);
  ASSERT_EQ(reference.exitCode, 0) << reference.err;

  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const std::vector<float> embedding = readFloats(blobPaths[i] + ".embedding");
    const std::vector<float> scores = readFloats(blobPaths[i] + ".scores");
    ASSERT_GT(embedding.size(), 0u);
    ASSERT_EQ(scores.size(), 5u);
    for (Engine engine : kEngines) {
      const std::string what = std::string(photos[i]) + " on " + features::engineName(engine);
      const std::vector<float> vector = run(std::string(MODELS_DIR) + "/mobilenet_v2.onnx", engine, blobs[i]);
      ASSERT_EQ(vector.size(), embedding.size()) << what;
      EXPECT_LT(relativeDifference(vector, embedding), 1e-4) << "vector of " << layer << ", " << what;
      const std::vector<float> head = run(std::string(MODELS_DIR) + "/mobilenet_v2_head.onnx", engine, blobs[i]);
      ASSERT_EQ(head.size(), scores.size()) << what;
      EXPECT_LT(relativeDifference(head, scores), 1e-4) << "classifier scores, " << what;
    }
  }
}
