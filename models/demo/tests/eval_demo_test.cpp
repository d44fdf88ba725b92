// scripts/prepare-eval-demo.sh and demo-view-maker run for real on the
// opencv-doc photos, and what the evaluation demo promises: the demo
// descriptor beats both baselines there at Recall@1 and mAP.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Runs the demo's preparation script, its view maker and the evaluation program as child
// processes, and judges them by exit code, printed text and the files they leave. The fixture
// tests share one gallery, built before the first of them; they only read it and write their JSON
// results beside it under separate names. Those results pass through a short Python script that
// turns them into plain text for comparison. The last two tests need no gallery and check how the
// script and the view maker refuse bad arguments.
const char* const kViews[] = {"crop.jpg", "scale.jpg", "light.jpg", "dark.jpg", "rotate.jpg", "blur.jpg", "jpeg.jpg"};

class EvalDemo : public ::testing::Test {
 protected:
  // Runs the script once for the whole suite. The result is only stored here; SetUp asserts on it,
  // so a failed preparation stops each test before its body and shows the script's error output.
  static void SetUpTestSuite() {
    home = std::make_unique<testsupport::TempDir>();
    prepared = testsupport::runProcess({"/bin/bash", PREPARE_EVAL_DEMO_SCRIPT, BUILD_DIR, home->file("demo")});
  }
  static void TearDownTestSuite() { home.reset(); }
  void SetUp() override { ASSERT_EQ(prepared.exitCode, 0) << prepared.err; }

  // Usable only between SetUpTestSuite and TearDownTestSuite, while `home` is set.
  static std::string gallery() { return home->file("demo/gallery"); }

  static std::unique_ptr<testsupport::TempDir> home;
  static testsupport::ProcessResult prepared;
};

std::unique_ptr<testsupport::TempDir> EvalDemo::home;
testsupport::ProcessResult EvalDemo::prepared;

TEST_F(EvalDemo, LaysOutLabelledFoldersOfViewsAndDistractors) {
  // The whole line must match, so the script has to print the output path just as it was passed
  // in.
  EXPECT_EQ(prepared.out, "Evaluation demo ready in " + gallery() + ": 156 images, 16 labels, 20 distractors\n");
  std::size_t labels = 0;
  std::size_t distractors = 0;
  for (const auto& entry : fs::directory_iterator(gallery())) {
    // Files directly in the gallery carry no label and count as distractors; any other entry is
    // taken for a label folder.
    if (entry.is_regular_file()) {
      ++distractors;
      continue;
    }
    ++labels;
    const fs::path folder = entry.path();
    std::size_t files = 0;
    for (const auto& file : fs::directory_iterator(folder)) {
      (void)file;
      ++files;
    }
    // Seven views and one photo make 8. With 156 images less 20 distractors, 136 remain for 16
    // folders: eight of 8 and eight of 9.
    EXPECT_TRUE(files == 8 || files == 9) << folder << " holds " << files;
    for (const char* view : kViews) {
      // imread gives an empty Mat for an absent file as well as an undecodable one, so one check
      // covers both.
      const cv::Mat image = cv::imread((folder / view).string(), cv::IMREAD_COLOR);
      EXPECT_FALSE(image.empty()) << folder << "/" << view;
    }
  }
  EXPECT_EQ(labels, 16u);
  EXPECT_EQ(distractors, 20u);

  // The views really are changed copies: half the size, and lighter.
  const cv::Mat photo = cv::imread(gallery() + "/fruits/fruits.jpg", cv::IMREAD_COLOR);
  const cv::Mat half = cv::imread(gallery() + "/fruits/scale.jpg", cv::IMREAD_COLOR);
  const cv::Mat light = cv::imread(gallery() + "/fruits/light.jpg", cv::IMREAD_COLOR);
  // Without this, an unreadable photo could let the size checks pass, since an empty `half` has 0
  // columns and 0 / 2 is 0.
  ASSERT_FALSE(photo.empty());
  EXPECT_EQ(half.cols, photo.cols / 2);
  EXPECT_EQ(half.rows, photo.rows / 2);
  // Channel 1 is green in OpenCV's B, G, R order. The margin of 10 levels out of 255 keeps a
  // merely re-encoded copy from passing as lighter.
  EXPECT_GT(cv::mean(light)[1], cv::mean(photo)[1] + 10);
}

// R@1 and mAP of each method in a retrieval-eval JSON document.
using FiguresByMethod = std::map<std::string, std::pair<double, double>>;

// Python prints one "name recall map" line per method, and the stream splits it at white space, so
// a method name must not contain any. If Python fails, the map normally comes back empty and the
// callers' size assertion ends the test.
FiguresByMethod figuresByMethod(const std::string& json) {
  const auto figures = testsupport::runProcess(
      {GENERATOR_PYTHON, "-c",
       "import json, sys\n"
       "for m in json.load(open(sys.argv[1]))['methods']: print(m['name'], m['recall_at_1'], m['map'])\n",
       json});
  // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so need
  // a void function.
  EXPECT_EQ(figures.exitCode, 0) << figures.err;
  FiguresByMethod byMethod;
  std::istringstream lines(figures.out);
  std::string name;
  double recall = 0, map = 0;
  while (lines >> name >> recall >> map) byMethod[name] = {recall, map};
  return byMethod;
}

// The real network, fed as its file declares (docs/figures/real-network.md),
// finds a right image first more often than either baseline; its mAP is
// above the colour histogram's.
TEST_F(EvalDemo, RealNetworkBeatsBothBaselinesAtRecallAt1) {
  const std::string json = home->file("real.json");
  const auto result = testsupport::runProcess({RETRIEVAL_EVAL_EXE, "--model", REAL_NETWORK_PATH, "--gallery",
                                               gallery(), "--json", json, "--quiet"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  FiguresByMethod byMethod = figuresByMethod(json);
  // The model and two baselines. operator[] would give an absent baseline the figures 0 and 0,
  // which the model would beat, so the count is checked first.
  ASSERT_EQ(byMethod.size(), 3u);
  for (const char* baseline : {"hsv-hist", "tiny-image"}) {
    EXPECT_GT(byMethod["model"].first, byMethod[baseline].first) << baseline << "\n" << result.out;
  }
  EXPECT_GT(byMethod["model"].second, byMethod["hsv-hist"].second) << result.out;
}

TEST_F(EvalDemo, DescriptorBeatsBothBaselinesAtRecallAt1AndMap) {
  const std::string json = home->file("demo.json");
  const auto result = testsupport::runProcess({RETRIEVAL_EVAL_EXE, "--model", DEMO_MODEL_PATH, "--gallery", gallery(),
                                               "--json", json, "--quiet"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  FiguresByMethod byMethod = figuresByMethod(json);
  ASSERT_EQ(byMethod.size(), 3u);
  for (const char* baseline : {"hsv-hist", "tiny-image"}) {
    EXPECT_GT(byMethod["model"].first, byMethod[baseline].first) << baseline << "\n" << result.out;
    // Strictly greater: a tie with a baseline fails.
    EXPECT_GT(byMethod["model"].second, byMethod[baseline].second) << baseline << "\n" << result.out;
  }
}

// ONNX Runtime runs the demo descriptor as OpenCV does: the same figures,
// to within the rounding of the engines.
TEST_F(EvalDemo, BothEnginesGiveTheSameFigures) {
  std::map<std::string, std::string> figures;
  for (const char* engine : {"opencv", "onnxruntime"}) {
    const std::string json = home->file(std::string("engine-") + engine + ".json");
    // With the baselines turned off, the model is the entry read below as methods[0].
    const auto result = testsupport::runProcess({RETRIEVAL_EVAL_EXE, "--model", DEMO_MODEL_PATH, "--gallery",
                                                 gallery(), "--engine", engine, "--baselines", "none", "--json",
                                                 json, "--quiet"});
    ASSERT_EQ(result.exitCode, 0) << engine << "\n" << result.err;
    // Rounding to three decimals absorbs small engine differences: 0.81241 and 0.81243 both print
    // as 0.812. The query count is printed unrounded and must match exactly.
    const auto printed = testsupport::runProcess(
        {GENERATOR_PYTHON, "-c",
         "import json, sys\n"
         "m = json.load(open(sys.argv[1]))['methods'][0]\n"
         "print(m['queries'], *('%.3f' % v for v in (m['recall_at_1'], m['recall_at_5'], m['recall_at_k'],\n"
         "                                           m['map'], m['eer_threshold'])))\n",
         json});
    ASSERT_EQ(printed.exitCode, 0) << printed.err;
    figures[engine] = printed.out;
  }
  EXPECT_EQ(figures["onnxruntime"], figures["opencv"]);
}

TEST(EvalDemoScript, RefusesWhatItCannotUse) {
  testsupport::TempDir dir;
  // The build folder exists but is empty, so the second case is refused for the missing program
  // and not for a missing folder.
  fs::create_directories(dir.file("build"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {"no arguments", {}, 2, "usage: scripts/prepare-eval-demo.sh BUILD_DIR OUT_DIR\n"},
      {"a build without the view maker",
       {dir.file("build"), dir.file("out")},
       1,
       "prepare-eval-demo: missing program " + dir.file("build") + "/bin/demo-view-maker (build the project first)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"/bin/bash", PREPARE_EVAL_DEMO_SCRIPT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = testsupport::runProcess(argv);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.what;
    EXPECT_EQ(result.err, c.err) << c.what;
  }
  // Checked after both cases: a refused run must not leave an output folder behind.
  EXPECT_FALSE(fs::exists(dir.file("out")));
}

TEST(DemoViewMaker, ReportsTheFileItCannotUse) {
  testsupport::TempDir dir;
  const std::string photo = std::string(PHOTOS_DIR) + "/fruits.jpg";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  };
  // Each case has one fault only: the first pairs an absent photo with an existing folder, the
  // second a readable photo with an absent folder. The second message names crop.jpg, so that view
  // has to be the first one written.
  const Case cases[] = {
      {"a missing input", {dir.file("absent.jpg"), dir.path().string()},
       "demo-view-maker: cannot read image " + dir.file("absent.jpg") + "\n"},
      {"a missing output folder", {photo, dir.file("absent")},
       "demo-view-maker: cannot write image " + dir.file("absent") + "/crop.jpg\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {VIEW_MAKER_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = testsupport::runProcess(argv);
    // An exit status keeps only its low eight bits, so a program returning -1 is seen as 255.
    EXPECT_EQ(result.exitCode, 255) << c.what;
    // OpenCV's own warnings are not the program's lines.
    EXPECT_EQ(testsupport::joinLines(testsupport::withoutOpenCvLog(result.err)), c.err) << c.what;
  }
}

}  // namespace
