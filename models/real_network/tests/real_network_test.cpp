// The converter of layers-format models (convert_layers_model.py) and the
// converted MobileNetV2, on both engines:
// - each layer kind of a tiny hand-made model against numpy's values
//   (make_tiny_layers_model.py computes them in float64);
// - the converted mobilenet_v2.onnx and mobilenet_v2_head.onnx, and the same
//   of the InceptionV3, against the original model run by TensorFlow.js (tfjs_reference.js, CPU backend) on
//   the same photos, fed as the package that publishes the weights feeds
//   them; and the batched network against batch 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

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

// The network's output for `blob` on `engine`, flattened.
std::vector<float> run(const std::string& model, Engine engine, const cv::Mat& blob) {
  features::FeatureExtractor extractor(model, "", features::EngineOptions{engine, 1});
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
      {"max_window", 4 * 4 * 5},         // 3x3 max pooling of stride 2
      {"average_window", 4 * 9 * 11},    // 3x3 average of stride 1, "same": the border counts what it covers
      {"unscaled_bn", 4 * 9 * 11},       // batch normalisation without its scale
      {"activation", 4 * 9 * 11},        // ReLU as an activation layer
      {"tall", 2 * 9 * 11},              // 3x1 convolution, "same" padding
      {"concatenate", 10 * 9 * 11},      // three maps over the channels
      {"depthwise", 4 * 4 * 5},  // zero padding (0, 1) folded into a 3x3 depthwise of stride 2
      {"depthwise_bn", 4 * 4 * 5},
      {"relu", 4 * 4 * 5},       // ReLU without a maximum
      {"project", 4 * 4 * 5},    // 1x1 convolution without a bias
      {"add", 4 * 4 * 5},        // the two branches added
      {"embedding", 4},          // "add" average-pooled and L2-normalised
      {"embedding_max", 4},      // max-pooled
      {"embedding_gem", 4},      // generalised mean, P = 3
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

// A trained network of the package and the files the build converted from it.
struct TrainedNetwork {
  const char* vectorFile;  // in MODELS_DIR: the pooled, L2-normalised layer
  const char* headFile;    // in MODELS_DIR: the classifier
  const char* layersDir;   // the layers model TensorFlow.js runs
  const char* layer;       // the layer of the vector, and its pooling
  const char* pooling;
  int size;  // the package's input size for this network
};

// The converted network fed as the package that publishes the weights feeds
// its model (R, G, B divided by 255, at the model's size): its classifier
// head gives the package's own scores and its vector is TensorFlow.js's
// pooled layer. A converter that puts any other scaling in front of the
// layers (or feeds them another range) fails here, since TensorFlow.js is
// given the package's input, not the converted network's.
void expectThePackagesOutputs(const TrainedNetwork& network, const std::vector<const char*>& photos) {
  const int size = network.size;
  testsupport::TempDir dir;
  std::vector<std::string> pixelPaths;
  std::vector<cv::Mat> blobs;
  for (const char* photo : photos) {
    const cv::Mat image = features::loadImage(std::string(OPENCV_SAMPLE_DATA_DIR) + "/" + photo);
    cv::Mat square, rgb;
    cv::resize(image, square, cv::Size(size, size), 0, 0, cv::INTER_AREA);
    cv::cvtColor(square, rgb, cv::COLOR_BGR2RGB);
    pixelPaths.push_back(dir.file(std::string(photo) + ".rgb"));
    std::ofstream(pixelPaths.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(rgb.data), static_cast<std::streamsize>(rgb.total() * 3));
    // The programs' default input: the same pixels, R, G, B, divided by 255.
    blobs.push_back(features::makeInputBlob(square, size, size));
  }
  std::vector<std::string> command = {NODE_PROGRAM,    TFJS_REFERENCE_SCRIPT, TFJS_BUNDLE,
                                      network.layersDir, network.layer,       network.pooling,
                                      std::to_string(size), std::to_string(size)};
  command.insert(command.end(), pixelPaths.begin(), pixelPaths.end());
  const testsupport::ProcessResult reference = testsupport::runProcess(command);
  ASSERT_EQ(reference.exitCode, 0) << reference.err;

  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const std::vector<float> embedding = readFloats(pixelPaths[i] + ".embedding");
    const std::vector<float> scores = readFloats(pixelPaths[i] + ".scores");
    ASSERT_GT(embedding.size(), 0u);
    ASSERT_EQ(scores.size(), 5u);
    for (Engine engine : kEngines) {
      const std::string what = std::string(photos[i]) + " on " + features::engineName(engine);
      const std::vector<float> vector = run(std::string(MODELS_DIR) + "/" + network.vectorFile, engine, blobs[i]);
      ASSERT_EQ(vector.size(), embedding.size()) << what;
      EXPECT_LT(relativeDifference(vector, embedding), 1e-4) << "vector of " << network.layer << ", " << what;
      const std::vector<float> head = run(std::string(MODELS_DIR) + "/" + network.headFile, engine, blobs[i]);
      ASSERT_EQ(head.size(), scores.size()) << what;
      EXPECT_LT(relativeDifference(head, scores), 1e-4) << "classifier scores, " << what;
    }
  }
}

TEST(RealNetwork, FedAsThePackageFeedsItGivesThePackagesScoresOnBothEngines) {
  const TrainedNetwork mobileNet = {"mobilenet_v2.onnx", "mobilenet_v2_head.onnx", MOBILENET_V2_LAYERS_DIR,
                                    REAL_NETWORK_LAYER, REAL_NETWORK_POOLING, 224};
  expectThePackagesOutputs(mobileNet, {"fruits.jpg", "baboon.jpg", "messi5.jpg"});
}

// The second network of the package: Concatenate, pooling windows, batch
// normalisation without its scale and 1x7 / 7x1 convolutions, at 299x299.
// TensorFlow.js's CPU backend takes several seconds per photo here, so two.
TEST(InceptionV3, FedAsThePackageFeedsItGivesThePackagesScoresOnBothEngines) {
  const TrainedNetwork inception = {"inception_v3.onnx", "inception_v3_head.onnx", INCEPTION_V3_LAYERS_DIR,
                                    INCEPTION_V3_LAYER, INCEPTION_V3_POOLING, 299};
  expectThePackagesOutputs(inception, {"fruits.jpg", "messi5.jpg"});
}

// The network's batch dimension is dynamic and its pooling and
// normalisation work per image: a batch of three photos gives each photo
// the vector it gets alone.
TEST(RealNetwork, BatchGivesEachImageItsOwnVectorOnBothEngines) {
  std::vector<cv::Mat> blobs;
  for (const char* photo : {"fruits.jpg", "baboon.jpg", "messi5.jpg"}) {
    blobs.push_back(features::makeInputBlob(
        features::loadImage(std::string(OPENCV_SAMPLE_DATA_DIR) + "/" + photo), 224, 224));
  }
  const std::string model = std::string(MODELS_DIR) + "/mobilenet_v2.onnx";
  for (Engine engine : kEngines) {
    features::FeatureExtractor extractor(model, "", features::EngineOptions{engine, 1},
                                         features::InputOptions{224, 224});
    extractor.checkBatch(3);
    features::ExtractionTimes times;
    const std::vector<FeatureVector> batched = extractor.extractBatchFromBlobs(blobs, times);
    ASSERT_EQ(batched.size(), blobs.size());
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      const FeatureVector alone = extractor.extractFromBlob(blobs[i], times);
      ASSERT_EQ(batched[i].size(), alone.size());
      double difference = 0;
      for (std::size_t j = 0; j < alone.size(); ++j) {
        difference = std::max(difference, std::fabs(static_cast<double>(batched[i][j]) - alone[j]));
      }
      EXPECT_LT(difference, 1e-5) << "image " << i << " on " << features::engineName(engine);
    }
  }
}
