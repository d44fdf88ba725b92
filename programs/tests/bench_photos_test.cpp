// The benches that read a folder of photos check it: any letter case of the
// extensions counts, a file that cannot be read is named, and a folder
// without a readable photo is an error naming it, never a crash or a quiet
// exit 0 without figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kPhotos = OPENCV_SAMPLE_DATA_DIR;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(BenchPhotos, FoldersAreCheckedAndUnreadablePhotosNamed) {
  testsupport::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path mixed = root / "mixed";
  const fs::path empty = root / "empty";
  fs::create_directories(mixed);
  fs::create_directories(empty);
  std::ofstream(mixed / "a-broken.jpg") << "not a JPEG";
  fs::copy_file(kPhotos + "/apple.jpg", mixed / "B.JPG");
  fs::copy_file(kPhotos + "/smarties.png", mixed / "c.png");

  struct Case {
    const char* name;
    std::vector<std::string> command;
    int exitCode;
    std::string errorPart;  // a line of standard error holds it
    std::string outputPart;
  } cases[] = {
      {"eval-bench, first photo broken, others .JPG and .png",
       {EVAL_BENCH_PROGRAM, "--vectors", "50", "--photos", mixed.string()},
       0,
       "eval-bench: cannot read the photo (left out): " + (mixed / "a-broken.jpg").string(),
       "extraction and storing, 2 photos"},
      {"eval-bench, no photo", {EVAL_BENCH_PROGRAM, "--vectors", "50", "--photos", empty.string()}, 255,
       "eval-bench: no readable photo in " + empty.string(), ""},
      {"camera-search-bench, no photo",
       {CAMERA_SEARCH_BENCH_PROGRAM, "--photos", empty.string(), "--work-dir", (root / "work").string()},
       255,
       "camera-search-bench: cannot read the photo " + empty.string() + "/fruits.jpg",
       ""},
  };
  for (const Case& c : cases) {
    const testsupport::ProcessResult result = testsupport::runProcess(c.command);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.err;
    const std::vector<std::string> lines = testsupport::withoutOpenCvLog(result.err);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.errorPart), lines.end()) << c.name << "\n" << result.err;
    EXPECT_TRUE(contains(result.out, c.outputPart)) << c.name << "\n" << result.out;
  }
}

}  // namespace
