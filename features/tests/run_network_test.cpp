// RunNetwork, the one loading step of a run: its plan and engine line before
// anything loads, the first extractor checked against its input, the further
// streams of an indexing run on the same file and contract, and the prefix a
// program puts on a network that cannot be loaded.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "features/run_network.h"
#include "features/tests/test_support.h"
#include "testsupport/temp_dir.h"

namespace {

using features::Engine;
using features::NetworkRequest;
using features::RunNetwork;
using featuretest::network;
using featuretest::photo;

NetworkRequest requestFor(const std::string& model, features::EngineOptions engine) {
  NetworkRequest request;
  request.modelPath = model;
  request.engine = engine;
  return request;
}

TEST(RunNetwork, LoadsTheStreamsAskedForOnOneFileAndContract) {
  NetworkRequest request = requestFor(network("dynamic_input.onnx"), {Engine::OpenCv, 1, 3, 2});
  request.input.width = 96;
  request.input.height = 64;
  RunNetwork run(request);
  EXPECT_EQ(run.plan().streams, 3);
  EXPECT_NE(run.engineLine().find("3 streams"), std::string::npos) << run.engineLine();
  EXPECT_TRUE(run.moreStreams().empty());

  testing::internal::CaptureStdout();
  features::FeatureExtractor& first = run.load();
  const std::string resident = run.loadStreams();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(first.modelPath(), request.modelPath);
  EXPECT_NE(resident.find("Inference streams loaded: 3"), std::string::npos) << resident;
  ASSERT_EQ(run.moreStreams().size(), 2u);
  for (features::FeatureExtractor* stream : run.moreStreams()) {
    EXPECT_EQ(stream->modelPath(), request.modelPath);
    EXPECT_EQ(stream->inputOptions().width, 96);
    EXPECT_EQ(stream->inputOptions().height, 64);
  }
}

TEST(RunNetwork, ADefaultOpenCvRunPrintsNoEngineOrResidentLine) {
  RunNetwork run(requestFor(network("classifier45.onnx"), {}));
  EXPECT_EQ(run.engineLine(), "");
  testing::internal::CaptureStdout();
  run.load();
  const std::string resident = run.loadStreams();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(resident, "");
  // Streams asked for: OpenCV's line is printed too.
  EXPECT_NE(RunNetwork(requestFor(network("classifier45.onnx"), {Engine::OpenCv, 0, 1})).engineLine(), "");
}

TEST(RunNetwork, RefusesWhatTheNetworkCannotTake) {
  struct Case {
    const char* name;
    NetworkRequest request;
    bool loadStreams;
    std::string expected;
  };
  NetworkRequest missing = requestFor("/nonexistent/net.onnx", {Engine::OnnxRuntime});
  missing.loadFailurePrefix = "cannot load the model /nonexistent/net.onnx: ";
  const Case cases[] = {
      {"a file that is not there, with the program's prefix", missing, false,
       "cannot load the model /nonexistent/net.onnx: "},
      {"two inputs", requestFor(network("two_inputs.onnx"), {}), false, network("two_inputs.onnx")},
      {"a batch on a fixed batch dimension", requestFor(network("classifier45.onnx"), {Engine::OpenCv, 1, 1, 4}), true,
       network("classifier45.onnx")},
  };
  for (const Case& c : cases) {
    RunNetwork run(c.request);
    std::string message;
    testing::internal::CaptureStdout();
    try {
      run.load();
      if (c.loadStreams) run.loadStreams();
    } catch (const std::exception& e) {
      message = e.what();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
  }
}

// The further streams are loaded side by side on several threads: each must
// be a whole instance of the first's network, its outputs in the first's
// order (three outputs), giving the first's very vector for an image, on
// both engines.
TEST(RunNetwork, StreamsLoadedSideBySideGiveTheFirstStreamsVectorsOnBothEngines) {
  const cv::Mat image = cv::imread(photo("fruits.jpg"));
  ASSERT_FALSE(image.empty());
  for (Engine engine : {Engine::OpenCv, Engine::OnnxRuntime}) {
    const std::string what = features::engineName(engine);
    RunNetwork run(requestFor(network("three_outputs.onnx"), {engine, 1, 6}));
    testing::internal::CaptureStdout();
    features::FeatureExtractor& first = run.load();
    run.loadStreams();
    testing::internal::GetCapturedStdout();
    features::ExtractionTimes times;
    const FeatureVector expected = first.extractFeatures(image, times);
    ASSERT_FALSE(expected.empty()) << what;
    ASSERT_EQ(run.moreStreams().size(), 5u) << what;
    for (features::FeatureExtractor* stream : run.moreStreams()) {
      EXPECT_EQ(stream->extractFeatures(image, times), expected) << what;
    }
  }
}

// A network file that goes away after the first instance loaded: loading the
// further streams fails with the engine's line naming the file, and the run
// holds no half-loaded streams.
TEST(RunNetwork, AStreamThatCannotLoadIsTheNamedFailure) {
  const testsupport::TempDir folder;
  const std::string model = folder.file("net.onnx");
  std::filesystem::copy_file(network("classifier45.onnx"), model);
  RunNetwork run(requestFor(model, {Engine::OnnxRuntime, 1, 5}));
  testing::internal::CaptureStdout();
  run.load();
  std::filesystem::remove(model);
  std::string message;
  try {
    run.loadStreams();
  } catch (const std::exception& e) {
    message = e.what();
  }
  testing::internal::GetCapturedStdout();
  EXPECT_NE(message.find("ONNX Runtime cannot load the network " + model), std::string::npos) << message;
  EXPECT_TRUE(run.moreStreams().empty());
}

}  // namespace
