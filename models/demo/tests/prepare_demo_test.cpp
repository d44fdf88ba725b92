// scripts/prepare-demo.sh and demo-query-maker, run for real on the build's
// network and the opencv-doc photos, and the retrieval the demo promises:
// the changed copy 3.jpg finds its original first.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>

#include "models/demo/tests/descriptor_support.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The gallery must hold exactly this many files. The count also bounds the split between folders:
// LaysOutTheMainDirectory wants more than 0 and fewer than 25 photos in subfolders, so at least
// one photo lies directly in images/.
constexpr int kGalleryPhotos = 25;
// Written relative to images/, the form galleryImages() returns, so it can be compared directly
// with Hit::image.
const char* const kQueryOriginal = "produce/orange.jpg";

// Bash gets the script as an argument, so the script file needs no execute permission of its own.
testsupport::ProcessResult runPrepareDemo(const std::string& buildDir, const std::string& mainDir) {
  return testsupport::runProcess({"/bin/bash", PREPARE_DEMO_SCRIPT, buildDir, mainDir});
}

// Every regular file below `root`, by its path relative to `root`, with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      // Relative keys let two snapshots be compared name by name and make lookups such as
      // "images/stray.jpg" possible. Directories get no entry, so an empty folder goes unnoticed.
      files[fs::relative(entry.path(), root).string()] =
          testsupport::readWholeFile(entry.path().string());
    }
  }
  return files;
}


// One gallery photo with its L2 distance to a query's descriptor; the smaller the distance, the
// more alike the two photos.
struct Hit {
  std::string image;  // relative to images/
  float distance;
};

// One demo main directory, prepared once per run of the suite (CTest runs
// each test in a process of its own, so each gets a fresh one).
class PrepareDemo : public ::testing::Test {
 protected:
  // GoogleTest calls this before any fixture object exists, hence the static members. The script's
  // result is only stored here; SetUp() checks it.
  static void SetUpTestSuite() {
    home = std::make_unique<testsupport::TempDir>();
    mainDir = home->file("demo");
    firstRun = runPrepareDemo(BUILD_DIR, mainDir);
  }
  // Destroys the TempDir when the suite ends instead of leaving it to static destruction at
  // process exit.
  static void TearDownTestSuite() { home.reset(); }

  // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test works on a
  // half-prepared directory, and each one reports the script's error output.
  void SetUp() override { ASSERT_EQ(firstRun.exitCode, 0) << firstRun.err; }

  fs::path images() const { return fs::path(mainDir) / "images"; }

  // Takes every regular file, image or not, so a stray file would change the count and be handed
  // to descriptorOf(). Sorting is needed because directory iteration has no specified order.
  std::vector<std::string> galleryImages() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(images())) {
      if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), images()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The gallery photos other than `except`, nearest to `query` first.
  std::vector<Hit> ranking(const std::string& queryPath, const std::string& except = "") {
    // The query's descriptor is computed once per call, but the gallery's are computed afresh each
    // time. With 25 photos and one excluded, a call makes 1 + 24 descriptorOf() calls, so the five
    // cases of SimilarPhotosAreEachOthersNearest make 125.
    const std::vector<float> query = demotest::descriptorOf(net, queryPath);
    std::vector<Hit> hits;
    for (const std::string& name : galleryImages()) {
      // A gallery photo used as the query would otherwise meet itself at the top of its own
      // ranking. The name must be relative to images/ to match.
      if (name == except) continue;
      const std::vector<float> d = demotest::descriptorOf(net, (images() / name).string());
      hits.push_back({name, demotest::l2Distance(query, d)});
    }
    std::sort(hits.begin(), hits.end(),
              [](const Hit& a, const Hit& b) { return a.distance < b.distance; });
    return hits;
  }

  static std::string describe(const std::vector<Hit>& hits) {
    std::string text;
    // Failure messages show the five nearest hits at most.
    for (size_t i = 0; i < hits.size() && i < 5; ++i) {
      text += "\n  " + hits[i].image + " " + std::to_string(hits[i].distance);
    }
    return text;
  }

  // Shared by the tests of the suite that run in one process, so a test that changes the directory
  // must put it back.
  static std::unique_ptr<testsupport::TempDir> home;
  static std::string mainDir;
  static testsupport::ProcessResult firstRun;
  // Loaded anew for each test, from the build's file and not from the prepared descriptor.onnx;
  // LaysOutTheMainDirectory checks that the two have the same bytes.
  cv::dnn::Net net = cv::dnn::readNetFromONNX(DEMO_MODEL_PATH);
};

std::unique_ptr<testsupport::TempDir> PrepareDemo::home;
std::string PrepareDemo::mainDir;
testsupport::ProcessResult PrepareDemo::firstRun;

TEST_F(PrepareDemo, LaysOutTheMainDirectory) {
  const fs::path main(mainDir);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole binary files.
  EXPECT_TRUE(testsupport::readWholeFile((main / "best.onnx").string()) ==
              testsupport::readWholeFile(REAL_NETWORK_PATH))
      << "best.onnx is not a copy of " << REAL_NETWORK_PATH;
  EXPECT_TRUE(testsupport::readWholeFile((main / "descriptor.onnx").string()) ==
              testsupport::readWholeFile(DEMO_MODEL_PATH))
      << "descriptor.onnx is not a copy of " << DEMO_MODEL_PATH;
  EXPECT_EQ(testsupport::readWholeFile((main / "cls.names").string()), "product\n");

  const std::vector<std::string> gallery = galleryImages();
  EXPECT_EQ(gallery.size(), static_cast<size_t>(kGalleryPhotos));
  int inSubfolders = 0;
  for (const std::string& name : gallery) {
    const cv::Mat photo = cv::imread((images() / name).string(), cv::IMREAD_COLOR);
    EXPECT_FALSE(photo.empty()) << name;
    EXPECT_GE(std::min(photo.cols, photo.rows), 300) << name << " is too small for a demo photo";
    // "produce/orange.jpg" has a parent path and counts; a bare file name has none.
    if (fs::path(name).has_parent_path()) ++inSubfolders;
  }
  EXPECT_GT(inSubfolders, 0);
  EXPECT_LT(inSubfolders, kGalleryPhotos);
}

TEST_F(PrepareDemo, QueryIsACroppedRescaledBrighterCopy) {
  const cv::Mat original = cv::imread((images() / kQueryOriginal).string(), cv::IMREAD_COLOR);
  const cv::Mat query = cv::imread(mainDir + "/3.jpg", cv::IMREAD_COLOR);
  ASSERT_FALSE(original.empty());
  ASSERT_FALSE(query.empty());
  // 512x512 less 4% + 7% of the width and 6% + 3% of the height, times 0.8.
  EXPECT_EQ(query.cols, 366);
  // Whole pixels explain the sizes: 512 less 30 and 15 rows is 467, and 467 * 0.8 = 373.6 gives
  // 374; 512 less 20 and 35 columns is 457, and 457 * 0.8 = 365.6 gives 366.
  EXPECT_EQ(query.rows, 374);
  // Sums the three channel means, so the query must be brighter by more than 60 in total, an
  // average of 20 per channel.
  EXPECT_GT(cv::mean(query)[0] + cv::mean(query)[1] + cv::mean(query)[2],
            cv::mean(original)[0] + cv::mean(original)[1] + cv::mean(original)[2] + 3 * 20);
}

TEST_F(PrepareDemo, QueryFindsItsOriginalFirstWithClearMargin) {
  const std::vector<Hit> hits = ranking(mainDir + "/3.jpg");
  // Fatal, because hits[0] and hits[1] are read below.
  ASSERT_GE(hits.size(), 2u);
  EXPECT_EQ(hits[0].image, kQueryOriginal) << describe(hits);
  // Seen when the demo was made: 0.42 to the original, 0.77 to the next.
  EXPECT_LT(hits[0].distance, 0.5f) << describe(hits);
  // The distances noted above differ by 0.35, which leaves 0.15 to spare here; the limit of 0.5
  // leaves 0.08 over 0.42.
  EXPECT_GT(hits[1].distance - hits[0].distance, 0.2f) << describe(hits);
}

TEST_F(PrepareDemo, SimilarPhotosAreEachOthersNearest) {
  struct Case {
    const char* photo;
    const char* nearest;  // among the other gallery photos
  };
  // Each pair is checked in one direction only, since nearest need not be mutual: the apple's
  // nearest is the orange, but the orange's is the mixed fruit.
  const Case cases[] = {
      {"produce/apple.jpg", "produce/orange.jpg"},      // round fruit on a plain ground
      {"produce/orange.jpg", "produce/fruits.jpg"},     // oranges among other fruit
      {"scenes/aero3.jpg", "scenes/aero1.jpg"},         // one city from the air
      {"scenes/graf3.png", "scenes/graf1.png"},         // one wall from two angles
      {"scenes/leuvenB.jpg", "scenes/leuvenA.jpg"},     // one street under two lights
  };
  for (const Case& c : cases) {
    const std::vector<Hit> hits = ranking((images() / c.photo).string(), c.photo);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].image, c.nearest) << c.photo << describe(hits);
  }
}

TEST_F(PrepareDemo, SecondRunGivesTheSameFilesAndKeepsOthers) {
  const fs::path main(mainDir);
  // Taken before the two extra files are added, so it holds the first run's output alone.
  const auto before = snapshot(main);
  { std::ofstream(main / "image_features.db") << "kept"; }
  { std::ofstream(images() / "stray.jpg") << "not a photo"; }

  // Both streams above are temporaries that close at the end of their statements, so the files are
  // fully written before the script starts.
  const auto second = runPrepareDemo(BUILD_DIR, mainDir);
  ASSERT_EQ(second.exitCode, 0) << second.err;

  auto after = snapshot(main);
  // operator[] adds an empty entry when the file is gone; the erase below removes the entry either
  // way, so the size comparison stays valid.
  EXPECT_EQ(after["image_features.db"], "kept");
  after.erase("image_features.db");
  EXPECT_EQ(after.count("images/stray.jpg"), 0u) << "images/ is not replaced as a whole";
  // The loop below looks only at names from the first run, so this count is what catches extra
  // files.
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, bytes] : before) {
    EXPECT_TRUE(after[name] == bytes) << name << " changed on the second run";
  }
  // Restores the shared directory for tests that run later in the same process.
  fs::remove(main / "image_features.db");
}

// A plain TEST, so the fixture's script run is not needed. Exit code 2 stands for wrong usage and
// 1 for a build directory that lacks the network.
TEST(PrepareDemoScript, RefusesWhatItCannotUse) {
  testsupport::TempDir dir;
  const std::string emptyBuild = dir.file("build");
  fs::create_directories(emptyBuild);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {"no arguments", {}, 2, "usage: scripts/prepare-demo.sh BUILD_DIR MAIN_DIR\n"},
      {"one argument", {BUILD_DIR}, 2, "usage: scripts/prepare-demo.sh BUILD_DIR MAIN_DIR\n"},
      {"a build without the network",
       {emptyBuild, dir.file("main")},
       1,
       "prepare-demo: missing network " + emptyBuild +
           "/models/mobilenet_v2.onnx (build the project first)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"/bin/bash", PREPARE_DEMO_SCRIPT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = testsupport::runProcess(argv);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.what;
    // The whole error output must match, so an additional line from bash or the script fails the
    // case too.
    EXPECT_EQ(result.err, c.err) << c.what;
  }
  EXPECT_FALSE(fs::exists(dir.file("main"))) << "a refused run still made the main directory";
}

TEST(DemoQueryMaker, ReportsTheFileItCannotUse) {
  testsupport::TempDir dir;
  // A readable photo, so the last two cases get past reading and fail on the output.
  const std::string photo = std::string(PHOTOS_DIR) + "/fruits.jpg";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"a missing input",
       {dir.file("absent.jpg"), dir.file("out.jpg")},
       "demo-query-maker: cannot read image " + dir.file("absent.jpg") + "\n"},
      {"an input that is no image",
       {PREPARE_DEMO_SCRIPT, dir.file("out.jpg")},
       std::string("demo-query-maker: cannot read image ") + PREPARE_DEMO_SCRIPT + "\n"},
      {"an output in a missing folder",
       {photo, dir.file("absent/out.jpg")},
       "demo-query-maker: cannot write image " + dir.file("absent/out.jpg") + "\n"},
      {"an output without an image extension",
       {photo, dir.file("out.unknown")},
       "demo-query-maker: cannot write image " + dir.file("out.unknown") + "\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {QUERY_MAKER_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = testsupport::runProcess(argv);
    // The shell-visible exit status keeps only the low eight bits, which turns -1 into 255.
    EXPECT_EQ(result.exitCode, 255) << c.what << ": -1, as every failure";
    // OpenCV may log lines of its own when a read or write fails, so the output goes through
    // withoutOpenCvLog() before the exact comparison.
    EXPECT_EQ(testsupport::joinLines(testsupport::withoutOpenCvLog(result.err)), c.err) << c.what;
  }
  // Both cases with an unusable input name out.jpg as output, so a failed read must not leave a
  // file behind.
  EXPECT_FALSE(fs::exists(dir.file("out.jpg")));
}

}  // namespace
