// retrieval-eval --sweep on a small labelled gallery of real photos and
// their changed copies, through the real network's intermediate layers:
// every row's figures are those of a separate retrieval-eval run with the
// options the row names, and the best row comes first.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "eval/tests/eval_runs.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using evaltest::fromJson;
using evaltest::runEval;
using testsupport::ProcessResult;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Four labels, each a photo, its mirror image and a blurred darker copy.
void writeGallery(const std::string& root) {
  for (const char* photo : {"fruits.jpg", "baboon.jpg", "messi5.jpg", "home.jpg"}) {
    const cv::Mat image = cv::imread(std::string(OPENCV_SAMPLE_DATA_DIR) + "/" + photo);
    ASSERT_FALSE(image.empty()) << photo;
    const std::string label = root + "/" + fs::path(photo).stem().string();
    fs::create_directories(label);
    cv::Mat mirrored, blurred;
    cv::flip(image, mirrored, 1);
    cv::GaussianBlur(image * 0.7, blurred, cv::Size(9, 9), 3);
    ASSERT_TRUE(cv::imwrite(label + "/photo.jpg", image));
    ASSERT_TRUE(cv::imwrite(label + "/mirrored.jpg", mirrored));
    ASSERT_TRUE(cv::imwrite(label + "/blurred.jpg", blurred));
  }
}

}  // namespace

TEST(EvalSweep, EachRowGivesTheFiguresOfASeparateRunWithItsOptions) {
  testsupport::TempDir dir;
  const std::string gallery = dir.file("gallery");
  writeGallery(gallery);
  const std::string json = dir.file("sweep.json");
  const ProcessResult sweep =
      runEval({"--model", REAL_NETWORK, "--gallery", gallery, "--sweep", "--layers", "block_12_add,block_13_expand_relu",
               "--input-sizes", "64x64,96x96", "--pooling", "avg,max,gem", "--quiet", "--json", json,
               "--report", dir.file("report")});
  ASSERT_EQ(sweep.exitCode, 0) << sweep.err;
  EXPECT_NE(sweep.out.find("12 images, 12 queries (leave one out)"), std::string::npos) << sweep.out;
  EXPECT_NE(sweep.out.find("best: "), std::string::npos) << sweep.out;
  EXPECT_TRUE(fs::exists(dir.file("report/index.html")));
  // The sweep's own page is replaced by the next sweep.
  const ProcessResult again =
      runEval({"--model", REAL_NETWORK, "--gallery", gallery, "--sweep", "--layers", "block_12_add", "--input-sizes",
               "64x64", "--pooling", "avg", "--quiet", "--report", dir.file("report")});
  EXPECT_EQ(again.exitCode, 0) << again.err;

  const std::vector<std::string> rows = lines(fromJson(
      json, "for r in d['rows']:\n"
            "    print('%.9f %.9f %.9f %.9f %s' % (r['recall_at_1'], r['recall_at_5'], r['map'], r['eer_threshold'],"
            " r['options']))"));
  ASSERT_EQ(rows.size(), 12u);  // 2 layers x 2 sizes x 3 poolings
  double previousMap = 2;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> fields = words(rows[i]);
    ASSERT_GE(fields.size(), 5u) << rows[i];
    const double map = std::stod(fields[2]);
    EXPECT_LE(map, previousMap) << "not best first at row " << i;
    previousMap = map;

    const std::string single = dir.file("single-" + std::to_string(i) + ".json");
    std::vector<std::string> args = {"--model", REAL_NETWORK, "--gallery", gallery, "--baselines", "none",
                                     "--quiet", "--json", single};
    args.insert(args.end(), fields.begin() + 4, fields.end());
    const ProcessResult run = runEval(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> figures = words(fromJson(
        single, "m = d['methods'][0]\n"
                "print('%.9f %.9f %.9f %.9f' % (m['recall_at_1'], m['recall_at_5'], m['map'], m['eer_threshold']))"));
    ASSERT_EQ(figures.size(), 4u);
    for (std::size_t f = 0; f < 4; ++f) {
      EXPECT_NEAR(std::stod(figures[f]), std::stod(fields[f]), 1e-7) << rows[i] << " figure " << f;
    }
  }
}

// --layers auto finds the last six block outputs from the graph: in the
// InceptionV3, whose wide blocks join inner Concat layers (mixed9_0,
// concatenate_1 inside mixed9), the blocks mixed5 to mixed10, not the inner
// joins; in the MobileNetV2, whose blocks end in residual adds, the last six
// of those.
TEST(EvalSweep, AutoLayersAreTheLastBlockOutputsOfEitherNetwork) {
  testsupport::TempDir dir;
  const std::string gallery = dir.file("gallery");
  writeGallery(gallery);
  struct Case {
    const char* model;
    const char* layers;  // as the rows name them, sorted by name
  } cases[] = {
      {INCEPTION_V3_HEAD, "mixed10 mixed5 mixed6 mixed7 mixed8 mixed9"},
      // The MobileNetV2's residual blocks: 2, 4, 5, 7, 8, 9, 11, 12, 14 and 15.
      {REAL_NETWORK_HEAD, "block_11_add block_12_add block_14_add block_15_add block_8_add block_9_add"},
  };
  for (const Case& c : cases) {
    const std::string json = dir.file("auto.json");
    const ProcessResult sweep = runEval({"--model", c.model, "--gallery", gallery, "--sweep", "--layers", "auto",
                                         "--quiet", "--json", json});
    ASSERT_EQ(sweep.exitCode, 0) << sweep.err;
    const std::string found = fromJson(json, "print(' '.join(sorted({r['layer'] for r in d['rows']})))");
    EXPECT_EQ(found, std::string(c.layers) + "\n") << c.model;
  }
}

TEST(EvalSweep, ListsAndSweepOptionsAreRefusedWhereTheyDoNotApply) {
  testsupport::TempDir dir;
  const std::string gallery = dir.file("gallery");
  writeGallery(gallery);
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--layers", "a,b"}, "--layers needs --sweep (--layer NAME makes one layer's output the vector)"},
      {{"--layers", "auto"}, "--layers needs --sweep"},
      {{"--layer", "a,b"}, "--layer must be one layer name"},
      {{"--sweep", "--layer", "block_12_add"}, "--sweep cannot be given with --layer"},
      {{"--pooling", "avg,max"}, "--pooling takes one value without --sweep"},
      {{"--sweep", "--db", dir.file("x.db")}, "--sweep cannot be given with --db"},
      {{"--layer", "no_such_layer"}, "has no layer no_such_layer (--layer)"},
      {{"--layer", "block_12_add", "--engine", "onnxruntime"}, "--layer needs the OpenCV engine"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--model", REAL_NETWORK, "--gallery", gallery};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult run = runEval(args);
    EXPECT_EQ(run.exitCode, 255) << c.line;
    // One line naming what is wrong (the parser's own refusals add the usage lines).
    const std::vector<std::string> said = lines(run.err);
    ASSERT_FALSE(said.empty()) << c.line;
    EXPECT_NE(said.front().find(c.line), std::string::npos) << run.err;
  }
}
