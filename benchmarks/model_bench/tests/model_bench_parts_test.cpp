// The parts of the model bench that need no process: the latency statistics
// on hand-made lists, SHA-256 on the standard's test vectors, the ONNX
// signature of the generated networks, the option lists, the engine
// sessions and the thread comparison.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <fstream>

#include "cli/list_cli.h"
#include "common/sha256.h"
#include "benchmarks/model_bench/bench_session.h"
#include "benchmarks/model_bench/latency_statistics.h"
#include "benchmarks/model_bench/model_bench.h"
#include "benchmarks/model_bench/onnx_signature.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace modelbench {
namespace {

struct StatisticsCase {
  std::vector<double> samples;
  LatencySummary expected;  // computed by hand: nearest rank, the sample at rank ceil(p * n)
};

TEST(LatencyStatistics, SummarizesHandMadeLists) {
  const StatisticsCase cases[] = {
      // 1..10 shuffled: mean 5.5, median the 5th, p90 the 9th, p99 the 10th
      {{7, 3, 10, 1, 9, 2, 8, 5, 4, 6}, {1, 5, 5.5, 9, 10, 10}},
      // one sample: every figure is that sample
      {{4.25}, {4.25, 4.25, 4.25, 4.25, 4.25, 4.25}},
      // two samples: the median is the lower one, p90 and p99 the upper
      {{2, 1}, {1, 1, 1.5, 2, 2, 2}},
      // odd count with an outlier: the median ignores it, the mean and p90 do not
      {{1, 1, 1, 1, 100}, {1, 1, 20.8, 100, 100, 100}},
      // empty: all zeros
      {{}, {0, 0, 0, 0, 0, 0}},
  };
  for (const StatisticsCase& c : cases) {
    const LatencySummary s = summarize(c.samples);
    std::string label;
    for (double v : c.samples) label += std::to_string(v) + " ";
    EXPECT_DOUBLE_EQ(s.min, c.expected.min) << label;
    EXPECT_DOUBLE_EQ(s.median, c.expected.median) << label;
    EXPECT_DOUBLE_EQ(s.mean, c.expected.mean) << label;
    EXPECT_NEAR(s.p90, c.expected.p90, 1e-12) << label;
    EXPECT_NEAR(s.p99, c.expected.p99, 1e-12) << label;
    EXPECT_DOUBLE_EQ(s.max, c.expected.max) << label;
  }
}

TEST(Sha256, MatchesTheStandardsTestVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the padding needs a second block
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(sha256::hexOf(bytes), expected) << bytes.substr(0, 60);
}

TEST(Sha256, FileHashEqualsTheSystemTool) {
  testsupport::TempDir dir;
  const std::string path = dir.file("odd size.bin");
  std::string bytes;
  for (int i = 0; i < 200003; ++i) bytes += static_cast<char>((i * 7919) % 251);
  std::ofstream(path, std::ios::binary) << bytes;
  const auto tool = testsupport::runProcess({"/usr/bin/sha256sum", path});
  ASSERT_EQ(tool.exitCode, 0) << tool.err;
  ASSERT_EQ(sha256::hexOfFile(path), tool.out.substr(0, 64));
  EXPECT_FALSE(sha256::hexOfFile(dir.file("missing")).has_value());
}

std::string fileBytes(const std::string& path) { return testsupport::readWholeFile(path); }

TEST(OnnxSignature, ReadsTheGeneratedNetworks) {
  struct Case {
    const char* file;
    const char* input;
    const char* output;
    std::vector<std::int64_t> outputShape;
  };
  const Case cases[] = {
      {"classifier45.onnx", "images", "logits", {1, 45}},
      {"detector.onnx", "images", "output", {1, 25200, 85}},
  };
  for (const Case& c : cases) {
    const OnnxSignature signature = readOnnxSignature(fileBytes(std::string(MODELS_DIR) + "/" + c.file));
    ASSERT_EQ(signature.inputs.size(), 1u) << c.file;
    EXPECT_EQ(signature.inputs[0].name, c.input) << c.file;
    EXPECT_EQ(signature.inputs[0].shape, (std::vector<std::int64_t>{1, 3, 640, 640})) << c.file;
    ASSERT_EQ(signature.outputs.size(), 1u) << c.file;
    EXPECT_EQ(signature.outputs[0].name, c.output) << c.file;
    EXPECT_EQ(signature.outputs[0].shape, c.outputShape) << c.file;
  }
  EXPECT_EQ(shapeText({1, -1, 640}), "1x?x640");
  EXPECT_EQ(shapeText({}), "scalar");
}

TEST(OnnxSignature, RefusesBytesThatAreNoModel) {
  const std::string cases[] = {"", "plain text, not protobuf", std::string("\x3a\xff\xff\xff\xff\x0f", 6)};
  for (const std::string& bytes : cases) EXPECT_THROW(readOnnxSignature(bytes), std::runtime_error) << bytes;
}

// The thread lists themselves are checked with cli/list_cli.
TEST(OptionLists, UnknownNames) {
  EXPECT_EQ(firstUnknown(cli::splitList("cpu,opencl"), backendNames()), std::nullopt);
  EXPECT_EQ(firstUnknown(cli::splitList("cpu,cuda"), backendNames()), std::optional<std::string>("cuda"));
  EXPECT_EQ(firstUnknown(cli::splitList("opencv,onnxruntime"), kEngineNames), std::nullopt);
  EXPECT_EQ(firstUnknown(cli::splitList("onnxruntime,cuda"), kEngineNames), std::optional<std::string>("cuda"));
}

// The ONNX Runtime session gives the outputs in OpenCV's order, with OpenCV's
// values: two_outputs.onnx declares quadrant_max first, OpenCV lists
// channel_mean first. Tolerance 1e-3 relative to the largest value: OpenCV
// sums channel_mean's 409,600 values in single precision.
TEST(EngineSessions, OnnxRuntimeKeepsOpenCvsOutputOrderAndValues) {
  const std::string model = std::string(MODELS_DIR) + "/two_outputs.onnx";
  EngineSession opencv = openSession("opencv", model, Backend::Cpu, 0);
  EngineSession ort = openSession("onnxruntime", model, Backend::Cpu, 1);
  EXPECT_EQ(outputNames(ort), (std::vector<std::string>{"channel_mean", "quadrant_max"}));
  EXPECT_EQ(outputNames(ort), outputNames(opencv));
  EXPECT_EQ(effectiveBackend(ort), Backend::Cpu);

  cv::Mat blob({1, 3, 640, 640}, CV_32F);
  cv::randu(blob, 0.0f, 1.0f);
  setInput(opencv, blob);
  setInput(ort, blob);
  const std::vector<cv::Mat> expected = infer(opencv);
  const std::vector<cv::Mat> got = infer(ort);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].total(), expected[i].total()) << i;
    double largest = 0;
    cv::minMaxIdx(cv::abs(expected[i].reshape(1, 1)), nullptr, &largest);
    EXPECT_LE(cv::norm(got[i].reshape(1, 1), expected[i].reshape(1, 1), cv::NORM_INF), 1e-3 * largest) << i;
  }

  std::vector<LayerTime> layers;
  addLayerTimes(ort, layers);
  EXPECT_TRUE(layers.empty());
  EXPECT_TRUE(engineRunsOn("onnxruntime", Backend::Cpu));
  EXPECT_FALSE(engineRunsOn("onnxruntime", Backend::OpenCl));
  EXPECT_TRUE(engineRunsOn("opencv", Backend::OpenClFp16));
  EXPECT_THROW(openSession("onnxruntime", model, Backend::OpenCl, 1), std::invalid_argument);
}

RunRow rowOf(Backend backend, int threads, double medianTotal) {
  RunRow row;
  row.engine = "opencv";
  row.backend = backend;
  row.threads = threads;
  row.runs = 1;
  row.total.median = medianTotal;
  return row;
}

TEST(ThreadComparison, SpeedUpsAndSlowerMarks) {
  std::vector<RunRow> rows = {rowOf(Backend::Cpu, 1, 12), rowOf(Backend::Cpu, 2, 6), rowOf(Backend::Cpu, 4, 8),
                              rowOf(Backend::Cpu, 8, 10), rowOf(Backend::OpenCl, 4, 3), rowOf(Backend::OpenCl, 2, 5)};
  RunRow skipped = rowOf(Backend::OpenClFp16, 1, 0);
  skipped.skipped = "no device";
  rows.push_back(skipped);
  compareThreadCounts(rows);
  struct Expected {
    double speedUp;
    int base;
    int slowerThan;
  };
  const Expected expected[] = {{1, 1, 0}, {2, 1, 0}, {1.5, 1, 2}, {1.2, 1, 2}, {1, 4, 0}, {0.6, 4, 0}, {1, 0, 0}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_NEAR(rows[i].speedUp, expected[i].speedUp, 1e-12) << "row " << i;
    EXPECT_EQ(rows[i].baseThreads, expected[i].base) << "row " << i;
    EXPECT_EQ(rows[i].slowerThanThreads, expected[i].slowerThan) << "row " << i;
  }
}

// Three runs against hand-computed references: the middle one is the worst
// on both figures, so a figure that followed the last run (or the first)
// would show.
TEST(Agreement, KeepsTheLargestDifferenceAndLowestCosineOverAllRuns) {
  const FeatureVector reference = {1, 0, 0};
  struct Run {
    FeatureVector vector;
    double maxAbsDiff;  // of this run alone
    double cosine;
  } runs[] = {
      {{1, 0.25f, 0}, 0.25, 1 / std::sqrt(1.0625)},
      {{0, 1, 0}, 1.0, 0.0},         // at right angles: cosine 0, difference 1
      {{1, 0, 0.5f}, 0.5, 1 / std::sqrt(1.25)},
  };
  Agreement agreement;
  double largest = 0, lowest = 1;
  int n = 0;
  for (const Run& run : runs) {
    compareWithReference(run.vector, reference, agreement);
    largest = std::max(largest, run.maxAbsDiff);
    lowest = std::min(lowest, run.cosine);
    ++n;
    EXPECT_TRUE(agreement.measured);
    EXPECT_EQ(agreement.images, n);
    EXPECT_DOUBLE_EQ(agreement.maxAbsDiff, largest) << "after run " << n;
    EXPECT_NEAR(agreement.cosine, lowest, 1e-12) << "after run " << n;
  }
  // A NaN anywhere in a vector stays in both figures, whatever comes after
  // it in the vector or in later runs; vectors of other lengths are not alike.
  for (const FeatureVector& withNaN : {FeatureVector{1, NAN, 0}, FeatureVector{1, 0, NAN}}) {
    Agreement broken;
    compareWithReference(withNaN, reference, broken);
    compareWithReference({1, 0.5f, 0}, reference, broken);
    compareWithReference(reference, reference, broken);
    EXPECT_TRUE(std::isnan(broken.maxAbsDiff)) << withNaN[1];
    EXPECT_TRUE(std::isnan(broken.cosine)) << withNaN[1];
  }
  Agreement shorter;
  compareWithReference({1, 0}, reference, shorter);
  EXPECT_EQ(shorter.maxAbsDiff, INFINITY);
  EXPECT_EQ(shorter.cosine, 0.0);
}

}  // namespace
}  // namespace modelbench
