// The real image-retrieval program with inputs prepared ahead and with the
// ONNX Runtime engine, against its sequential OpenCV run on the same main
// directory: the same lines (timing and similarity figures masked), the same
// failure lines at the same places, the same table (ids and paths; vectors
// bit for bit between prefetch settings, within float rounding between
// engines). And the new options' bad values.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "retrieval/tests/main_directory.h"
#include "retrieval/tests/masked_lines.h"
#include "testsupport/run_process.h"

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

const std::string kPhotos = OPENCV_SAMPLE_DATA_DIR;

using testsupport::errorLines;
using testsupport::maskedLines;

class EnginePrefetchRun : public testing::Test {
 protected:
  EnginePrefetchRun() : main(directory.path()) {
    fs::create_directories(main + "/images/sub");
    // Readable photos with two unreadable files between them (one not an
    // image at all, one cut short), and one more after a subfolder.
    int n = 0;
    for (const char* name : {"fruits.jpg", "baboon.jpg", "smarties.png", "board.jpg", "messi5.jpg", "graf1.png",
                             "butterfly.jpg", "home.jpg"}) {
      fs::copy_file(kPhotos + "/" + name, main + (n++ % 3 == 2 ? "/images/sub/" : "/images/") + name);
    }
    std::ofstream(main + "/images/not_an_image.jpg") << "this is text";
    testsupport::writeCutShort(kPhotos + "/pic1.png", main + "/images/sub/cut_short.png");
    fs::copy_file(kPhotos + "/orange.jpg", main + "/3.jpg");
  }

  testsupport::ProcessResult run(const std::string& model, const std::vector<std::string>& extra) {
    return directory.run(model, extra);
  }
  std::vector<store::StoredRow> rows() { return directory.rows(); }

  testsupport::MainDirectory directory;
  std::string main;
};

}  // namespace

TEST_F(EnginePrefetchRun, SameLinesAndTableWhateverThePrefetchAndEngine) {
  // two_outputs.onnx: two outputs that OpenCV lists out of the graph's order;
  // OpenCV sums its channel means in single precision (3e-4 off), hence its
  // looser tolerance between engines.
  const std::pair<const char*, double> models[] = {{"classifier45.onnx", 1e-4}, {"two_outputs.onnx", 1e-3}};
  const std::vector<std::string> settings[] = {
      {"--prefetch", "1", "--decode-threads", "3"},
      {},  // the default: prefetch on
      {"--prefetch", "8", "--decode-threads", "2", "--threads", "2"},
      {"--engine", "onnxruntime"},
      {"--engine", "onnxruntime", "--prefetch", "0", "--threads", "1"},
  };
  for (const auto& [model, tolerance] : models) {
    const testsupport::ProcessResult reference = run(model, {"--prefetch", "0"});
    ASSERT_EQ(reference.exitCode, 0) << model << "\n" << reference.err;
    const std::vector<store::StoredRow> referenceRows = rows();
    ASSERT_EQ(referenceRows.size(), 8u) << model;
    const Lines referenceErrors = errorLines(reference.err);
    ASSERT_EQ(referenceErrors.size(), 2u) << model << "\n" << reference.err;

    for (const std::vector<std::string>& extra : settings) {
      std::string what = model;
      for (const std::string& arg : extra) what += " " + arg;
      const bool otherEngine = !extra.empty() && extra[0] == "--engine";
      const testsupport::ProcessResult result = run(model, extra);
      ASSERT_EQ(result.exitCode, 0) << what << "\n" << result.err;
      EXPECT_EQ(maskedLines(result.out), maskedLines(reference.out)) << what;
      EXPECT_EQ(errorLines(result.err), referenceErrors) << what;
      testsupport::expectSameRows(rows(), referenceRows, what, otherEngine ? tolerance : 0);
    }
  }
}

TEST_F(EnginePrefetchRun, ThreadCountIsTheOneInForce) {
  const testsupport::ProcessResult opencv = run("classifier45.onnx", {"--threads", "3"});
  ASSERT_EQ(opencv.exitCode, 0) << opencv.err;
  const Lines lines = testsupport::splitLines(opencv.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "getNumThreads=3"), lines.end());
  EXPECT_EQ(opencv.out.find("Inference engine: "), std::string::npos);

  const testsupport::ProcessResult ort =
      run("classifier45.onnx", {"--engine", "onnxruntime", "--threads", "3", "--streams", "1"});
  ASSERT_EQ(ort.exitCode, 0) << ort.err;
  const Lines ortLines = testsupport::splitLines(ort.out);
  EXPECT_NE(std::find(ortLines.begin(), ortLines.end(), "getNumThreads=3"), ortLines.end());
  const auto engineLine = std::find_if(ortLines.begin(), ortLines.end(), [](const std::string& line) {
    return line.rfind("Inference engine: onnxruntime 1.30.0, 1 stream x 3 threads, ", 0) == 0;
  });
  EXPECT_NE(engineLine, ortLines.end()) << ort.out.substr(0, 200);
}

TEST_F(EnginePrefetchRun, NetworkOnnxRuntimeCannotLoadIsNamed) {
  const std::string bad = main + "/bad.onnx";
  std::ofstream(bad) << "not a network";
  const testsupport::ProcessResult result =
      testsupport::runProcess({IMAGE_RETRIEVAL_EXE, "--main-dir", main, "--model", bad, "--no-pause", "--engine",
                               "onnxruntime"});
  EXPECT_EQ(result.exitCode, 255);
  const Lines errors = errorLines(result.err);
  ASSERT_EQ(errors.size(), 1u) << result.err;
  EXPECT_EQ(errors[0].rfind("程序执行出错: ONNX Runtime cannot load the network " + bad + ": ", 0), 0u) << errors[0];
}

TEST(ImageRetrievalNewOptions, BadValuesAreRefusedNamingTheOption) {
  struct Case {
    std::vector<std::string> args;
    const char* firstLine;
  };
  const Case cases[] = {
      {{"--prefetch", "-1"}, "--prefetch must be between 0 and 1024"},
      {{"--prefetch", "two"}, "--prefetch must be an integer"},
      {{"--decode-threads", "0"}, "--decode-threads must be between 1 and 1024"},
      {{"--threads", "0"}, "--threads must be between 1 and 1024"},
      {{"--engine", "cuda"}, "--engine must be opencv or onnxruntime"},
      {{"--engine", "OpenCV"}, "--engine must be opencv or onnxruntime"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {IMAGE_RETRIEVAL_EXE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testsupport::ProcessResult result = testsupport::runProcess(args);
    EXPECT_EQ(result.exitCode, 255) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(testsupport::splitLines(result.err).at(0), c.firstLine) << c.args[0] << " " << c.args[1];
    EXPECT_NE(result.err.find("Usage:"), std::string::npos) << c.args[0] << " " << c.args[1];
    EXPECT_TRUE(result.out.empty()) << c.args[0] << " " << c.args[1];
  }
}
