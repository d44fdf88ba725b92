// index-bench's gallery generator and the real program on a tiny gallery:
// the gallery is distinct, deterministic and kept; the program prints its
// table and writes one JSON row per setting. No timing is asserted.
#include "benchmarks/index_bench/index_bench.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace {

// Tests the gallery generator by calling it directly, and the bench as a child process whose exit
// code, output and JSON file are examined. Each test works in its own temporary folder, so no
// gallery carries over between tests. Timings differ from run to run, so the tests count rows and
// match wording through this helper or a regex. The helper resumes one character after each hit,
// so overlapping hits count too, and a leading newline in the text sought ties a hit to the start
// of a line.
std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

}  // namespace

TEST(IndexBenchGallery, ImagesAreDistinctOfTheSizeAskedAndMadeOnce) {
  testsupport::TempDir dir;
  // The size is in pixels here, not in thousands as on the command line.
  const std::vector<std::string> paths =
      indexbench::makeGallery(dir.file("gallery"), 6, 60000, OPENCV_SAMPLE_DATA_DIR, 7);
  // Fatal on a mismatch, because paths[0] and paths[3] are indexed below.
  ASSERT_EQ(paths.size(), 6u);
  // Holds whole file contents, so two byte-identical images collapse into one entry and the sizes
  // compared after the loop differ.
  std::set<std::string> contents;
  for (const std::string& path : paths) {
    const cv::Mat image = cv::imread(path);
    ASSERT_FALSE(image.empty()) << path;
    // A tenth either way, 54,000 to 66,000 pixels: whole rows and columns rarely multiply to the
    // exact number.
    EXPECT_NEAR(image.total(), 60000.0, 6000.0) << path;
    contents.insert(testsupport::readWholeFile(path));
  }
  EXPECT_EQ(contents.size(), paths.size()) << "two gallery images are the same file";

  // Made again: the files there are kept, not rewritten.
  const auto written = std::filesystem::last_write_time(paths[0]);
  // With one file gone, the second call has to do both things at once: leave paths[0] untouched,
  // seen from its write time, and put paths[3] back.
  std::filesystem::remove(paths[3]);
  const std::vector<std::string> again =
      indexbench::makeGallery(dir.file("gallery"), 6, 60000, OPENCV_SAMPLE_DATA_DIR, 7);
  EXPECT_EQ(again, paths);
  EXPECT_EQ(std::filesystem::last_write_time(paths[0]), written);
  EXPECT_TRUE(std::filesystem::exists(paths[3]));
}

TEST(IndexBenchProgram, PrintsOneRowPerSettingAndWritesThemAsJson) {
  testsupport::TempDir dir;
  const std::string json = dir.file("figures.json");
  const testsupport::ProcessResult result = testsupport::runProcess(
      {INDEX_BENCH_EXE, "--images", "5", "--kilopixels", "40", "--threads", "1,2", "--model", CLASSIFIER_MODEL,
       "--gallery", dir.file("gallery"), "--json", json});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // 2 engines x 2 thread counts x prefetch off and on.
  EXPECT_EQ(countOf(result.out, "\nclassifier45.onnx "), 8u) << result.out;
  // Looks for the heading only, as what follows depends on the timings.
  EXPECT_NE(result.out.find("Comparisons (between the runs above):"), std::string::npos);
  EXPECT_EQ(countOf(result.err, "index-bench: making 5 gallery images in " + dir.file("gallery")), 1u) << result.err;
  // Progress lines carry the model's path as it was given, while the table and the JSON show just
  // the file name.
  EXPECT_EQ(countOf(result.err, "index-bench: " + std::string(CLASSIFIER_MODEL) + ", "), 8u) << result.err;
  // "arget" lacks its first letter so that it matches both "Target" and "target".
  for (const char* planning : {"arget", "peer", "at most", "at least"}) {
    EXPECT_EQ(result.out.find(planning), std::string::npos) << planning << "\n" << result.out;
  }
  const std::string figures = testsupport::readWholeFile(json);
  EXPECT_EQ(countOf(figures, "\"model\": {\"path\": \"classifier45.onnx\"}"), 8u) << figures;
  // The comma ends the number, so 50 would not pass for 5. Eight hits mean every run stored the
  // whole gallery.
  EXPECT_EQ(countOf(figures, "\"images\": 5,"), 8u) << figures;
  // Half of the eight rows: 2 thread counts x prefetch off and on for one engine.
  EXPECT_EQ(countOf(figures, "\"engine\": \"onnxruntime\""), 4u);
  EXPECT_NE(figures.find("\"machine\": {"), std::string::npos);
}

// ONNX Runtime's pool choice: each stream setting runs once per pool, and
// the table, the JSON and the best line say which pool a run had.
TEST(IndexBenchProgram, RunsEachOnnxRuntimePoolAndSaysWhich) {
  testsupport::TempDir dir;
  const std::string json = dir.file("figures.json");
  const testsupport::ProcessResult result = testsupport::runProcess(
      {INDEX_BENCH_EXE, "--images", "4", "--kilopixels", "40", "--engines", "onnxruntime", "--streams", "2",
       "--threads", "1", "--onnxruntime-pool", "session,global", "--model", CLASSIFIER_MODEL, "--gallery",
       dir.file("gallery"), "--json", json});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The space after the engine name keeps "onnxruntime+global" out of this count. The two rows are
  // the baseline of one stream with one thread and the 2 x 1 setting; the baseline is not repeated
  // for the global pool, which leaves one row for the next check.
  EXPECT_EQ(countOf(result.out, "\nclassifier45.onnx      onnxruntime "), 2u) << result.out;
  EXPECT_EQ(countOf(result.out, "\nclassifier45.onnx      onnxruntime+global "), 1u) << result.out;
  // Any of the three runs may be the fastest, so the pattern accepts one or two streams, with or
  // without the pool note.
  EXPECT_TRUE(std::regex_search(result.out, std::regex("\nbest: classifier45.onnx, onnxruntime: [12] streams? x 1 "
                                                       "thread, batch 1(, global pool)?: ")))
      << result.out;
  const std::string figures = testsupport::readWholeFile(json);
  EXPECT_EQ(countOf(figures, "\"onnxruntime_pool\": \"session\""), 2u) << figures;
  EXPECT_EQ(countOf(figures, "\"onnxruntime_pool\": \"global\""), 1u) << figures;
  // Two session runs and one global run, each with all 4 images stored.
  EXPECT_EQ(countOf(figures, "\"images\": 4,"), 3u) << figures;
}

// "all" is the processors the bench may use; --quiet leaves the progress
// lines out and the results in; the gallery is made where --gallery says.
TEST(IndexBenchProgram, AllThreadsAreTheAllowedProcessorsAndQuietPrintsNoProgress) {
  testsupport::TempDir dir;
  const testsupport::ProcessResult result = testsupport::runProcess(
      {INDEX_BENCH_EXE, "--images", "3", "--kilopixels", "40", "--threads", "all", "--engines", "opencv", "--model",
       CLASSIFIER_MODEL, "--gallery", dir.file("gallery"), "--quiet"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Prefetch off and on, each with every allowed processor.
  const std::regex row("\nclassifier45\\.onnx +opencv +1 +" + std::to_string(indexbench::allowedThreads()) + " ");
  // Counts the matches, one for each prefetch setting. The pattern ends in a space right after the
  // thread count, so a 1 cannot match the start of 16. The expected number is worked out in the
  // test process and has to agree with what the child finds for itself.
  EXPECT_EQ(std::distance(std::sregex_iterator(result.out.begin(), result.out.end(), row), std::sregex_iterator()), 2)
      << result.out;
  EXPECT_NE(result.out.find("\nbest: classifier45.onnx, opencv: "), std::string::npos) << result.out;
  // Only the program's own prefix is ruled out; text a library writes to standard error does not
  // fail the test.
  EXPECT_EQ(result.err.find("index-bench: "), std::string::npos) << result.err;
  // Names count from zero, so the third and last of 3 images is number 2.
  EXPECT_TRUE(std::filesystem::exists(dir.file("gallery/img_00002.jpg")));
}

TEST(IndexBenchProgram, BadValuesAreRefusedNamingTheOption) {
  struct Case {
    std::vector<std::string> args;
    const char* firstLine;
  };
  // In the list cases the first item is valid and the second is not, so the message has to name
  // the item at fault and not the whole list.
  const Case cases[] = {
      {{"--engines", "opencv,cuda"}, "--engines item 'cuda' must be opencv or onnxruntime"},
      {{"--threads", "1,0"}, "--threads item '0' must be between 1 and 1024, or all"},
      {{"--threads", "1,every"}, "--threads item 'every' must be an integer, or all"},
      {{"--images", "0"}, "--images must be between 1 and 1000000"},
      {{"--onnxruntime-pool", "session,shared"}, "--onnxruntime-pool item 'shared' must be session or global"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {INDEX_BENCH_EXE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testsupport::ProcessResult result = testsupport::runProcess(args);
    // The shell's view of -1: a POSIX exit status keeps the low eight bits, giving 255.
    EXPECT_EQ(result.exitCode, 255) << c.args[0];
    // Only the first line is compared, so more may follow it. at(0) throws when standard error is
    // empty, which fails the test instead of reading past the end.
    EXPECT_EQ(testsupport::splitLines(result.err).at(0), c.firstLine) << c.args[0];
  }
}

// A JSON file that cannot be written, or would write over the model, stops
// the bench before it makes its gallery, not after the runs.
TEST(IndexBenchProgram, AnOutputThatCannotBeWrittenIsRefusedFirst) {
  testsupport::TempDir dir;
  const std::string model = dir.file("model.onnx");
  // A private copy, because one case aims the JSON output at the model: if the refusal broke, the
  // shared test model would be overwritten.
  std::filesystem::copy_file(CLASSIFIER_MODEL, model);
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // program runs.
  std::ofstream(dir.file("file")) << "a file where a folder should be";
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  } cases[] = {
      {"a folder that is a file", dir.file("file/figures.json"),
       "index-bench: cannot write " + dir.file("file/figures.json") + ": Not a directory"},
      {"the model", model, "index-bench: an output may not be one of the inputs: " + model},
  };
  for (const Case& c : cases) {
    // Read afresh for each case, to show below that the refusal left the model's bytes alone.
    const std::string before = testsupport::readWholeFile(model);
    const testsupport::ProcessResult result = testsupport::runProcess(
        {INDEX_BENCH_EXE, "--images", "5", "--kilopixels", "40", "--threads", "1", "--model", model, "--gallery",
         dir.file("gallery"), "--json", c.json});
    EXPECT_EQ(result.exitCode, 255) << c.name;
    // The whole of standard error has to be this one line. The run is not quiet, so a gallery
    // begun too early would also show up here as a progress line.
    EXPECT_EQ(testsupport::splitLines(result.err), std::vector<std::string>{c.error}) << c.name;
    // Both cases name the same folder, so it must still be absent after the second one as well.
    EXPECT_FALSE(std::filesystem::exists(dir.file("gallery"))) << c.name << ": no work done";
    EXPECT_EQ(testsupport::readWholeFile(model), before) << c.name;
  }
}

// The gallery folder is only read: each run's database lives in a folder of
// its own, so benches sharing a gallery do not write over each other's
// database, and a file of the user's there is left as it was.
TEST(IndexBenchProgram, BenchesSharingAGalleryEachIndexEveryImageAndLeaveItsFilesAlone) {
  testsupport::TempDir dir;
  const std::string gallery = dir.file("gallery");
  const std::vector<std::string> common = {INDEX_BENCH_EXE, "--images",  "6",     "--kilopixels",    "40",
                                           "--threads",     "1",         "--model", CLASSIFIER_MODEL, "--gallery",
                                           gallery,         "--quiet"};
  std::vector<std::string> makeOnly = common;
  makeOnly.push_back("--gallery-only");
  ASSERT_EQ(testsupport::runProcess(makeOnly).exitCode, 0);
  const std::string usersFile = gallery + "/index-bench.db";
  { std::ofstream(usersFile) << "the user's own file"; }

  testsupport::ProcessResult first, second;
  std::thread other([&] { second = testsupport::runProcess(common); });
  first = testsupport::runProcess(common);
  other.join();
  for (const testsupport::ProcessResult* run : {&first, &second}) {
    ASSERT_EQ(run->exitCode, 0) << run->err;
    EXPECT_EQ(countOf(run->out, " 0.0 images/s"), 0u) << run->out;
    EXPECT_EQ(run->err.find("index-bench: "), std::string::npos) << run->err;
  }
  EXPECT_EQ(testsupport::readWholeFile(usersFile), "the user's own file");
}
