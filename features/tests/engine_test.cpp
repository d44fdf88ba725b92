// The second inference engine (ONNX Runtime) against OpenCV's dnn on the
// project's generated networks, the reused-buffer input preparation against
// OpenCV's blobFromImage, and the engine names.
#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "common/messages.h"
#include "features/engine_options.h"
#include "features/extraction_steps.h"
#include "features/feature_extractor.h"
#include "features/onnx_runtime_engine.h"
#include "features/tests/test_support.h"
#include "testsupport/temp_dir.h"

using featuretest::network;
using featuretest::photo;

namespace {

// |a - b| / |a| (Euclidean norms) of two equally long sequences: how far
// apart two engines' vectors are, relative to the vector's size. A NaN
// must be matched by a NaN (candidates_3d.onnx holds one on purpose).
double relativeDifference(const float* a, const float* b, std::size_t n) {
  double difference = 0, size = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(a[i]) || std::isnan(b[i])) {
      if (std::isnan(a[i]) != std::isnan(b[i])) return INFINITY;
      continue;
    }
    difference += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    size += double(a[i]) * a[i];
  }
  return std::sqrt(difference) / std::max(std::sqrt(size), 1e-30);
}

std::vector<int> shapeOf(const cv::Mat& m) { return std::vector<int>(m.size.p, m.size.p + m.dims); }

cv::Mat referenceBlob(const cv::Mat& image) {
  return cv::dnn::blobFromImage(image, 1.0 / 255.0, cv::Size(640, 640), cv::Scalar(), true, false, CV_32F);
}

}  // namespace

TEST(EngineNames, ParseOnlyTheTwoNames) {
  struct Case {
    const char* name;
    std::optional<features::Engine> engine;
  };
  const Case cases[] = {{"opencv", features::Engine::OpenCv},
                        {"onnxruntime", features::Engine::OnnxRuntime},
                        {"cuda", std::nullopt},
                        {"OpenCV", std::nullopt},
                        {"", std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(features::engineFromName(c.name), c.engine) << c.name;
    if (c.engine) {
      EXPECT_STREQ(features::engineName(*c.engine), c.name);
    }
  }
}

// The streams and threads chosen for the allowed processors: with nothing
// given, all of them less one in eight (rounded down), of one thread each; what is
// given is kept and the rest fitted to it.
TEST(StreamPlan, FollowsTheAllowedProcessorsAndKeepsWhatIsGiven) {
  using features::Engine;
  struct Case {
    int allowed;
    Engine engine;
    int streams, threads;  // asked (0: not given)
    int plannedStreams, plannedThreads, openCvThreads;
  };
  const Case cases[] = {
      {1, Engine::OnnxRuntime, 0, 0, 1, 1, 0},   {2, Engine::OnnxRuntime, 0, 0, 2, 1, 0},
      {3, Engine::OpenCv, 0, 0, 3, 1, 1},        {4, Engine::OnnxRuntime, 0, 0, 4, 1, 0},
      {5, Engine::OnnxRuntime, 0, 0, 5, 1, 0},   {15, Engine::OpenCv, 0, 0, 14, 1, 1},
      {8, Engine::OnnxRuntime, 0, 0, 7, 1, 0},   {16, Engine::OpenCv, 0, 0, 14, 1, 1},
      {1, Engine::OpenCv, 0, 0, 1, 1, 0},        {15, Engine::OnnxRuntime, 0, 2, 7, 2, 2},
      {16, Engine::OnnxRuntime, 0, 5, 2, 5, 5},  {2, Engine::OnnxRuntime, 0, 4, 1, 4, 4},
      {15, Engine::OnnxRuntime, 4, 0, 4, 3, 0},  {2, Engine::OpenCv, 1, 0, 1, 2, 0},
      {15, Engine::OpenCv, 7, 2, 7, 2, 2},
  };
  for (const Case& c : cases) {
    features::EngineOptions options{c.engine, c.threads, c.streams};
    const features::StreamPlan plan = features::planStreams(options, c.allowed);
    const std::string what = std::to_string(c.allowed) + " allowed, " + features::engineName(c.engine) + ", asked " +
                             std::to_string(c.streams) + " x " + std::to_string(c.threads);
    EXPECT_EQ(plan.streams, c.plannedStreams) << what;
    EXPECT_EQ(plan.threads, c.plannedThreads) << what;
    EXPECT_EQ(plan.openCvThreads, c.openCvThreads) << what;
    EXPECT_EQ(plan.allowedCpus, c.allowed) << what;
  }
  for (int allowed = 1; allowed <= 256; ++allowed) {
    const features::StreamPlan plan = features::planStreams({Engine::OnnxRuntime}, allowed);
    EXPECT_GE(plan.streams, 1) << allowed;
    EXPECT_LE(plan.streams * plan.threads, allowed) << allowed << ": more streams than processors";
  }
}

// The blob made through reused buffers is OpenCV's own, bit for bit, for
// photos of several sizes and formats prepared one after another through the
// same buffers (so a buffer left by a larger image must not leak into the
// next), a picture already 640x640, and a grey one (OpenCV's road).
TEST(InputBlobWithBuffers, IsBlobFromImageBitForBit) {
  features::InputBuffers buffers;
  cv::Mat blob;
  std::vector<std::pair<std::string, cv::Mat>> images;
  for (const char* name : {"fruits.jpg", "baboon.jpg", "smarties.png", "graf1.png", "messi5.jpg", "box.png"}) {
    images.emplace_back(name, features::loadImage(photo(name)));
  }
  cv::Mat square;
  cv::resize(images[0].second, square, cv::Size(640, 640));
  images.emplace_back("640x640", square);
  images.emplace_back("grey", cv::imread(photo("box.png"), cv::IMREAD_GRAYSCALE));
  for (const auto& [what, image] : images) {
    features::makeInputBlob(image, 640, 640, buffers, blob);
    const cv::Mat expected = referenceBlob(image);
    ASSERT_EQ(shapeOf(blob), shapeOf(expected)) << what;
    EXPECT_EQ(0, std::memcmp(blob.ptr(), expected.ptr(), expected.total() * sizeof(float))) << what;
  }
}

TEST(InputBlobWithBuffers, ReusesItsMatricesForImagesOfOneSize) {
  features::InputBuffers buffers;
  cv::Mat blob;
  features::makeInputBlob(features::loadImage(photo("fruits.jpg")), 640, 640, buffers, blob);
  const void* blobData = blob.ptr();
  const void* scaledData = buffers.scaled.ptr();
  const void* resizedData = buffers.resized.ptr();
  cv::Mat other = features::loadImage(photo("fruits.jpg"));
  cv::flip(other, other, 1);
  features::makeInputBlob(other, 640, 640, buffers, blob);
  EXPECT_EQ(blob.ptr(), blobData);
  EXPECT_EQ(buffers.scaled.ptr(), scaledData);
  EXPECT_EQ(buffers.resized.ptr(), resizedData);
}

// Reference: OpenCV's dnn on the same blob. ONNX Runtime must give the same
// outputs (matched by name: it keeps the declared order, OpenCV 4.6 may not),
// with the same shapes, and values within float rounding (1e-4 relative).
//
// OpenCV sums the 409600 values of two_outputs.onnx's channel mean in single
// precision, which alone puts it 3e-4 off: that network gets 1e-3.
TEST(OnnxRuntimeEngine, OutputsAgreeWithOpenCvInShapeAndValue) {
  const cv::Mat blob = referenceBlob(features::loadImage(photo("fruits.jpg")));
  const std::pair<const char*, double> cases[] = {
      {"two_outputs.onnx", 1e-3}, {"classifier45.onnx", 1e-4}, {"detector.onnx", 1e-4}, {"candidates_3d.onnx", 1e-4}};
  for (const auto& [model, tolerance] : cases) {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(network(model));
    net.setInput(blob);
    std::vector<cv::Mat> expected;
    const std::vector<std::string> names = net.getUnconnectedOutLayersNames();
    net.forward(expected, names);

    features::OnnxRuntimeEngine engine(network(model), 2);
    const std::vector<cv::Mat> declared = engine.run(blob);
    ASSERT_EQ(declared.size(), expected.size()) << model;
    std::vector<cv::Mat> outputs;
    for (const std::string& name : names) {
      const auto& ortNames = engine.outputNames();
      const auto found = std::find(ortNames.begin(), ortNames.end(), name);
      ASSERT_NE(found, ortNames.end()) << model << ": " << name;
      outputs.push_back(declared[found - ortNames.begin()]);
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      ASSERT_EQ(outputs[i].total(), expected[i].total()) << model << " output " << i;
      EXPECT_EQ(shapeOf(outputs[i]), shapeOf(expected[i])) << model << " output " << i;
      EXPECT_LE(relativeDifference(expected[i].ptr<float>(), outputs[i].ptr<float>(), outputs[i].total()),
                tolerance)
          << model << " output " << i;
    }
  }
}

TEST(OnnxRuntimeEngine, ReportsItsVersionAndTheModelsNames) {
  EXPECT_EQ(features::OnnxRuntimeEngine::version(), "1.30.0");
  features::OnnxRuntimeEngine engine(network("two_outputs.onnx"));
  EXPECT_EQ(engine.outputNames(), (std::vector<std::string>{"quadrant_max", "channel_mean"}));
  EXPECT_EQ(engine.inputShape(), (std::vector<std::int64_t>{1, 3, 640, 640}));
}

// OpenCV 4.6 lists output layers by name, whatever order the graph declares.
// three_outputs.onnx declares quadrant_max, channel_mean, half_max: OpenCV's
// i-th output is declared at 1, 2, 0, a rotation whose inverse (2, 0, 1)
// differs, so reading the mapping backwards is caught (a two-output swap is
// its own inverse and cannot tell).
TEST(OnnxRuntimeEngine, OpenCvOutputOrderMapsEachListedOutputToItsDeclaredPlace) {
  struct Case {
    const char* model;
    std::vector<std::size_t> order;
  } cases[] = {{"three_outputs.onnx", {1, 2, 0}}, {"two_outputs.onnx", {1, 0}}, {"classifier45.onnx", {0}}};
  for (const Case& c : cases) {
    features::OnnxRuntimeEngine engine(network(c.model));
    EXPECT_EQ(features::openCvOutputOrder(network(c.model), engine.outputNames()), c.order) << c.model;
  }
  // Names OpenCV does not list, or another count: the declared order.
  EXPECT_EQ(features::openCvOutputOrder(network("three_outputs.onnx"), {"a", "b", "c"}),
            (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(features::openCvOutputOrder(network("three_outputs.onnx"), {"quadrant_max", "channel_mean"}),
            (std::vector<std::size_t>{0, 1}));
}

TEST(OnnxRuntimeEngine, NetworkItCannotLoadIsAnErrorNamingIt) {
  testsupport::TempDir dir;
  const std::string notAModel = dir.file("not_a_model.onnx");
  std::ofstream(notAModel) << "this is no network";
  const std::string missing = dir.file("missing.onnx");
  for (const std::string& path : {notAModel, missing, network("empty_graph.onnx")}) {
    try {
      features::FeatureExtractor extractor(path, "", {features::Engine::OnnxRuntime, 1});
      ADD_FAILURE() << "no error for " << path;
    } catch (const std::runtime_error& e) {
      const std::string expected = std::string(msg::kOrtCannotLoad) + path + ":";
      EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
    }
  }
}

// The threads of this process now (its entries under /proc/self/task).
int threadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Sessions on the global pool give the vectors of a session with its own
// pool, and three of them add one pool's threads, not three pools'. While
// they live a pool of another size cannot be had; after them it can.
TEST(OnnxRuntimeEngine, SessionsShareOneGlobalPoolWhenAsked) {
  const std::string model = network("classifier45.onnx");
  const cv::Mat blob = referenceBlob(features::loadImage(photo("fruits.jpg")));
  const cv::Mat expected = features::OnnxRuntimeEngine(model, 4).run(blob).at(0).clone();

  const int before = threadCount();
  std::vector<features::OnnxRuntimeEngine> ownPools;
  for (int i = 0; i < 3; ++i) ownPools.emplace_back(model, 4);
  const int ownPoolThreads = threadCount() - before;
  ownPools.clear();

  const int beforeShared = threadCount();
  const features::OnnxRuntimeThreading shared{4, false, true};
  std::vector<features::OnnxRuntimeEngine> sharing;
  for (int i = 0; i < 3; ++i) sharing.emplace_back(model, shared);
  const int sharedPoolThreads = threadCount() - beforeShared;
  EXPECT_GE(ownPoolThreads, 9) << "three pools of 4 (3 threads each beside the caller)";
  EXPECT_LE(sharedPoolThreads, 4) << "one pool of 4";
  for (features::OnnxRuntimeEngine& engine : sharing) {
    const cv::Mat output = engine.run(blob).at(0);
    ASSERT_EQ(output.total(), expected.total());
    EXPECT_LE(relativeDifference(expected.ptr<float>(), output.ptr<float>(), output.total()), 1e-5);
  }

  // A session with a pool of its own still runs beside them.
  EXPECT_EQ(features::OnnxRuntimeEngine(model, 2).run(blob).at(0).total(), expected.total());
  try {
    features::OnnxRuntimeEngine other(model, features::OnnxRuntimeThreading{2, false, true});
    ADD_FAILURE() << "a second shared pool size was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), std::string(msg::kOrtCannotLoad) + model +
                                         ": the shared intra-op pool in use has 4 threads (spinning off), this "
                                         "session asks for 2 threads (spinning off)");
  }

  sharing.clear();
  const cv::Mat again = features::OnnxRuntimeEngine(model, features::OnnxRuntimeThreading{2, false, true}).run(blob).at(0);
  EXPECT_LE(relativeDifference(expected.ptr<float>(), again.ptr<float>(), again.total()), 1e-5);
}

// Through FeatureExtractor: the file, quiet, in-memory and prepared-blob
// forms give OpenCV's vectors (two_outputs.onnx and three_outputs.onnx:
// outputs concatenated in OpenCV's order, channel_mean first, though the
// graph declares quadrant_max first), and detection boxes come out the same.
TEST(FeatureExtractorOnnxRuntime, EveryExtractionFormAgreesWithOpenCv) {
  const std::pair<const char*, double> cases[] = {{"two_outputs.onnx", 1e-3},
                                                  {"three_outputs.onnx", 1e-3},
                                                  {"classifier45.onnx", 1e-4},
                                                  {"detector.onnx", 1e-4}};
  for (const auto& [model, tolerance] : cases) {
    features::FeatureExtractor opencv(network(model), "");
    features::FeatureExtractor ort(network(model), "", {features::Engine::OnnxRuntime, 1});
    EXPECT_EQ(ort.engine(), features::Engine::OnnxRuntime);
    const std::string image = photo("baboon.jpg");
    features::ExtractionTimes times;
    const FeatureVector expected = opencv.extractFeatures(image, times);
    const cv::Mat picture = features::loadImage(image);
    const FeatureVector forms[] = {ort.extractFeatures(image, times), ort.extractFeatures(picture, times),
                                   ort.extractFromBlob(referenceBlob(picture), times)};
    for (const FeatureVector& got : forms) {
      ASSERT_EQ(got.size(), expected.size()) << model;
      EXPECT_LE(relativeDifference(expected.data(), got.data(), got.size()), tolerance) << model;
    }
  }
  features::FeatureExtractor opencv(network("candidates_3d.onnx"), "");
  features::FeatureExtractor ort(network("candidates_3d.onnx"), "", {features::Engine::OnnxRuntime, 1});
  const cv::Mat picture = features::loadImage(photo("fruits.jpg"));
  const auto expectedBoxes = opencv.extractRoiFeatures(picture);
  ASSERT_FALSE(expectedBoxes.empty());
  EXPECT_EQ(ort.extractRoiFeatures(picture), expectedBoxes);
}

TEST(FeatureExtractorOnnxRuntime, IntermediateLayersNeedOpenCv) {
  features::FeatureExtractor ort(network("named_layers.onnx"), "", {features::Engine::OnnxRuntime, 1});
  try {
    ort.extractBackboneFeatures(photo("fruits.jpg"));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), msg::kBackboneNeedsOpenCv);
  }
}

// A prepared blob: its preparation time counts in the printed preparation
// and total, the inference is the engine's own.
TEST(FeatureExtractorFromBlob, AddsThePreparationTimeGiven) {
  features::FeatureExtractor extractor(network("classifier45.onnx"), "");
  const cv::Mat blob = referenceBlob(features::loadImage(photo("fruits.jpg")));
  features::ExtractionTimes times;
  const auto prepared = std::chrono::milliseconds(250);
  const FeatureVector features = extractor.extractFromBlob(blob, times, prepared, std::chrono::milliseconds(100));
  EXPECT_EQ(features.size(), 45u);
  EXPECT_GE(times.prepare, prepared);
  EXPECT_EQ(times.total, times.prepare + times.inference);
  EXPECT_EQ(times.read, std::chrono::milliseconds(100));
}
