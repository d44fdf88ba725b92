// The real image-retrieval program with several inference streams and with
// batches: against one stream on the same main directory, the same lines
// (timing and similarity figures masked), the same failure lines at the
// same places, the same ids and rows; the defaults follow the processors the
// process may use; the bad values of the new options.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gallery/gallery.h"
#include "machine/machine_limits.h"
#include "retrieval/tests/main_directory.h"
#include "retrieval/tests/masked_lines.h"
#include "testsupport/run_process.h"

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

const std::string kModels = MODELS_DIR;
const std::string kPhotos = OPENCV_SAMPLE_DATA_DIR;

using testsupport::errorLines;
using testsupport::maskedLines;

// rfind with position 0 can match only at the start of the line, which makes it a prefix test.
// When no line matches the result is empty, so the caller's comparison fails instead of crashing.
std::string lineStartingWith(const std::string& out, const std::string& start) {
  for (const std::string& line : testsupport::splitLines(out)) {
    if (line.rfind(start, 0) == 0) return line;
  }
  return {};
}

// Every run of a test works on the same main directory, so a test keeps the rows and output of its
// reference run before it starts the next.
class StreamsRun : public testing::Test {
 protected:
  StreamsRun() : main(directory.path()) {}

  void SetUp() override {
    fs::create_directories(main + "/images/m");
    int n = 0;
    for (const char* name : {"fruits.jpg", "baboon.jpg", "smarties.png", "board.jpg", "messi5.jpg", "graf1.png",
                             "butterfly.jpg", "home.jpg", "apple.jpg", "pic1.png", "pic3.png", "lena.jpg", "left01.jpg"}) {
      const std::string source = kPhotos + "/" + name;
      // A sample photo that is not installed is skipped, and n counts the copies made, so they
      // still alternate between the two folders.
      if (fs::exists(source)) fs::copy_file(source, main + (n++ % 2 == 0 ? "/images/" : "/images/m/") + name);
    }
    // Unreadable files first, in the middle and last of the walk: a text, a
    // PNG cut short, an empty file.
    const std::vector<std::string> walk = gallery::findImageFiles(main + "/images");
    // Three is the least that gives the first, middle and last positions to different files:
    // indices 0, 1 and 2.
    ASSERT_GE(walk.size(), 3u) << "the gallery scan did not find the photos copied";
    // The files are overwritten under their own names, so the order of the walk stays as scanned.
    std::ofstream(walk.front(), std::ios::trunc) << "this is text";
    // With all 13 photos present this is index 6, the seventh file.
    testsupport::writeCutShort(walk[walk.size() / 2], walk[walk.size() / 2]);
    std::ofstream(walk.back(), std::ios::trunc);
    // The three unreadable files are counted, so a run stores images - 3 rows: 10 of 13.
    images = walk.size();
    // The query lies outside images/, so it is not indexed itself.
    fs::copy_file(kPhotos + "/orange.jpg", main + "/3.jpg");
  }

  testsupport::ProcessResult run(const std::string& model, const std::vector<std::string>& extra,
                                 const std::vector<std::string>& prefix = {}) {
    // Twenty is more than the ten readable photos, so the search can list every stored row and a
    // difference in any of them can show. The prefix is a command that starts the program, such as
    // taskset.
    std::vector<std::string> args = {"--top-k", "20"};
    args.insert(args.end(), extra.begin(), extra.end());
    return directory.run(model, args, prefix);
  }
  std::vector<store::StoredRow> rows() { return directory.rows(); }

  // Must stay before main, which the constructor initialises from it.
  testsupport::MainDirectory directory;
  std::string main;
  std::size_t images = 0;
};

}  // namespace

// Both table forms: classifier45 fills a vec0 column, dynamic_batch_wide
// (9600 floats) a plain table. Both engines, the files read by the
// prefetcher or by the streams themselves. The thread count is fixed so that
// every run computes each vector the same way: they agree bit for bit.
TEST_F(StreamsRun, FourStreamsGiveTheLinesIdsAndRowsOfOne) {
  for (const char* model : {"classifier45.onnx", "dynamic_batch_wide.onnx"}) {
    for (const char* engine : {"opencv", "onnxruntime"}) {
      const std::vector<std::string> common = {"--engine", engine, "--threads", "2"};
      std::vector<std::string> one = common;
      // Both options are spelled out, so the reference does not depend on the defaults, which
      // change with the processors.
      one.insert(one.end(), {"--streams", "1", "--prefetch", "0"});
      const testsupport::ProcessResult reference = run(model, one);
      const std::string what = std::string(model) + " " + engine;
      ASSERT_EQ(reference.exitCode, 0) << what << "\n" << reference.err;
      // Read now, because the next run writes to the same main directory.
      const std::vector<store::StoredRow> referenceRows = rows();
      ASSERT_EQ(referenceRows.size(), images - 3) << what;
      const Lines referenceErrors = errorLines(reference.err);
      ASSERT_EQ(referenceErrors.size(), 3u) << what << "\n" << reference.err;
      // The number in brackets is the file's place in the walk, from 1, so the spoiled first and
      // last files must be reported as 1 and images.
      EXPECT_EQ(referenceErrors.front().rfind("处理失败 [1]: ", 0), 0u) << referenceErrors.front();
      EXPECT_EQ(referenceErrors.back().rfind("处理失败 [" + std::to_string(images) + "]: ", 0), 0u)
          << referenceErrors.back();

      for (const char* prefetch : {"0", "3"}) {
        std::vector<std::string> four = common;
        four.insert(four.end(), {"--streams", "4", "--prefetch", prefetch});
        const std::string setting = what + " --prefetch " + prefetch;
        const testsupport::ProcessResult result = run(model, four);
        ASSERT_EQ(result.exitCode, 0) << setting << "\n" << result.err;
        EXPECT_NE(lineStartingWith(result.out, "Inference engine: ").find(", 4 streams x 2 threads, "),
                  std::string::npos)
            << setting;
        // Only the start of the line is compared, as the memory figure after it differs from run
        // to run.
        EXPECT_EQ(lineStartingWith(result.out, "Inference streams loaded: ").rfind("Inference streams loaded: 4, "
                                                                                    "resident memory: ",
                                                                                    0),
                  0u)
            << setting;
        EXPECT_EQ(maskedLines(result.out), maskedLines(reference.out)) << setting;
        // Four streams may meet the bad files in any order; equality of the lists requires the
        // lines to come out in the order of the single stream.
        EXPECT_EQ(errorLines(result.err), referenceErrors) << setting;
        testsupport::expectSameRows(rows(), referenceRows, setting);
      }
    }
  }
}

// A batch of four on a network whose batch dimension is dynamic: the vectors
// of single runs (to 1e-5), with the unreadable files failing alone.
TEST_F(StreamsRun, BatchOfFourGivesTheVectorsOfSingleImages) {
  for (const char* engine : {"opencv", "onnxruntime"}) {
    const testsupport::ProcessResult single = run("dynamic_batch.onnx", {"--engine", engine, "--streams", "1"});
    ASSERT_EQ(single.exitCode, 0) << engine << "\n" << single.err;
    const std::vector<store::StoredRow> singleRows = rows();
    ASSERT_EQ(singleRows.size(), images - 3) << engine;
    // Neither 13 files nor the 10 readable ones divide by four, so a batch that is not full is
    // covered as well.
    for (const char* streams : {"1", "2"}) {
      const std::string what = std::string(engine) + " --streams " + streams;
      const testsupport::ProcessResult batched =
          run("dynamic_batch.onnx", {"--engine", engine, "--streams", streams, "--batch", "4"});
      ASSERT_EQ(batched.exitCode, 0) << what << "\n" << batched.err;
      EXPECT_NE(lineStartingWith(batched.out, "Inference engine: ").find(", batch 4, "), std::string::npos)
          << what << "\n" << lineStartingWith(batched.out, "Inference engine: ");
      EXPECT_EQ(maskedLines(batched.out), maskedLines(single.out)) << what;
      EXPECT_EQ(errorLines(batched.err), errorLines(single.err)) << what;
      const std::vector<store::StoredRow> got = rows();
      // The sizes must agree before singleRows is indexed with the same i below.
      ASSERT_EQ(got.size(), singleRows.size()) << what;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].imagePath, singleRows[i].imagePath) << what;
        ASSERT_EQ(got[i].features.size(), 4800u) << what;
        for (std::size_t k = 0; k < got[i].features.size(); ++k) {
          // A batched run may round differently from a single one, hence a tolerance. ASSERT stops
          // at the first value that is off instead of printing thousands.
          ASSERT_NEAR(got[i].features[k], singleRows[i].features[k], 1e-5) << what << ", row " << i << ", value " << k;
        }
      }
    }
  }
}

TEST_F(StreamsRun, AFixedBatchOfOneRefusesALargerBatch) {
  for (const char* engine : {"opencv", "onnxruntime"}) {
    const testsupport::ProcessResult result = run("classifier45.onnx", {"--engine", engine, "--batch", "4"});
    EXPECT_EQ(result.exitCode, 255) << engine;
    EXPECT_EQ(errorLines(result.err),
              Lines{"程序执行出错: The model " + kModels +
                    "/classifier45.onnx: its input images 1x3x640x640 has a fixed batch size, so it cannot take "
                    "--batch 4"})
        << engine << "\n" << result.err;
    // The main directory started without a database, so its absence shows that the refusal comes
    // before one is created.
    EXPECT_FALSE(fs::exists(main + "/image_features.db")) << engine;
  }
}

// The defaults come from the processors the process may use: under taskset
// the engine line shows one and two CPUs, and the stream and thread counts
// chosen for them.
TEST_F(StreamsRun, DefaultsFollowTheAllowedProcessors) {
  // The second case pins the run to processors 0 and 1, which a machine with one processor does
  // not have.
  if (machine::machineCpus() < 2) GTEST_SKIP() << "needs two processors";
  struct Case {
    const char* cpus;
    const char* engineLine;
    const char* openCvThreads;
  };
  // The lines are compared whole, version included, so a new ONNX Runtime means new text here.
  // OpenCV's thread count follows the processors allowed, not the threads of one stream: 2 against
  // 1 in the second case.
  const Case cases[] = {
      {"0", "Inference engine: onnxruntime 1.30.0, 1 stream x 1 thread, 1 CPU allowed", "getNumThreads=1"},
      {"0,1", "Inference engine: onnxruntime 1.30.0, 2 streams x 1 thread, 2 CPUs allowed", "getNumThreads=2"},
  };
  for (const Case& c : cases) {
    // Neither --streams nor --threads is given, so the counts printed are the program's own
    // choice.
    const testsupport::ProcessResult result =
        run("classifier45.onnx", {"--engine", "onnxruntime"}, {"/usr/bin/taskset", "-c", c.cpus});
    ASSERT_EQ(result.exitCode, 0) << c.cpus << "\n" << result.err;
    EXPECT_EQ(lineStartingWith(result.out, "Inference engine: "), c.engineLine) << c.cpus;
    EXPECT_EQ(lineStartingWith(result.out, "getNumThreads="), c.openCvThreads) << c.cpus;
  }
}

// The cgroup v2 folder of this process, or empty.
std::string ownCgroupFolder() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line, mount;
  while (std::getline(mounts, line)) {
    // In mountinfo the file system type follows the " - " separator, so this finds cgroup v2
    // mounts and passes over v1, whose type is "cgroup".
    const std::size_t dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line.substr(0, dash));
    // Each read overwrites mount, which leaves the fifth field, the mount point: "30 23 0:26 /
    // /sys/fs/cgroup rw" gives "/sys/fs/cgroup".
    for (int i = 0; i < 5; ++i) fields >> mount;
    break;
  }
  std::ifstream groups("/proc/self/cgroup");
  while (!mount.empty() && std::getline(groups, line)) {
    // The v2 entry begins with "0::". "0::/user.slice" gives the mount point plus "/user.slice",
    // while the root "0::/" adds nothing, so the path gets no trailing slash.
    if (line.rfind("0::", 0) == 0) return mount + (line.substr(3) == "/" ? "" : line.substr(3));
  }
  return {};
}

// Under a cgroup v2 quota of one CPU the run plans for one, whatever its
// affinity mask allows.
TEST_F(StreamsRun, ACgroupCpuQuotaLowersTheAllowedCount) {
  const std::string parent = ownCgroupFolder();
  std::string controllers;
  std::getline(std::ifstream(parent + "/cgroup.controllers"), controllers);
  // The spaces added at both ends make this a whole-word match: "cpuset io" does not count as
  // having "cpu".
  if (parent.empty() || (" " + controllers + " ").find(" cpu ") == std::string::npos) {
    GTEST_SKIP() << "no cgroup v2 cpu controller for this process (cgroup '" << parent << "', controllers '"
                 << controllers << "'): the quota rule is tested on a tree of files in machine_tests";
  }
  // A child group gets a cpu.max file only when its parent hands the cpu controller down. If this
  // write is refused, opening that file below fails and the test is skipped.
  std::ofstream(parent + "/cgroup.subtree_control") << "+cpu";
  const std::string child = parent + "/irb-streams-test-" + std::to_string(::getpid());
  // Quota and period are in microseconds: 100000 of every 100000 is the time of one processor. The
  // process id in the folder's name keeps test runs going on at the same time apart.
  if (::mkdir(child.c_str(), 0755) != 0 || !(std::ofstream(child + "/cpu.max") << "100000 100000\n")) {
    ::rmdir(child.c_str());
    GTEST_SKIP() << "cannot make a cgroup with a cpu quota under " << parent << ": " << std::strerror(errno);
  }
  // The destructor also runs when an ASSERT leaves the test early. The program has ended by then,
  // as rmdir cannot remove a group that still holds a process.
  struct Removed {
    std::string path;
    ~Removed() { ::rmdir(path.c_str()); }
  } removed{child};
  // The shell moves itself into the group, and exec then keeps its process id, so the program is
  // under the quota from its first instruction. sh -c hands the words after the command over as $0
  // and $@: the program and its arguments.
  const std::string command = "echo $$ > " + child + "/cgroup.procs && exec \"$0\" \"$@\"";
  const testsupport::ProcessResult result =
      run("classifier45.onnx", {"--engine", "onnxruntime"}, {"/bin/sh", "-c", command});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(lineStartingWith(result.out, "Inference engine: "),
            "Inference engine: onnxruntime 1.30.0, 1 stream x 1 thread, 1 CPU allowed");
}

TEST(StreamsOptions, BadValuesAreRefusedNamingTheOption) {
  // The upper limit is four streams for each allowed processor: with 8 of them 32 is the most and
  // 33 is refused. It is computed here because it differs between machines.
  const std::string most = std::to_string(4 * machine::allowedCpus());
  const std::string tooMany = std::to_string(4 * machine::allowedCpus() + 1);
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const Case cases[] = {
      {{"--streams", "0"}, "--streams must be between 1 and " + most},
      {{"--streams", tooMany}, "--streams must be between 1 and " + most},
      {{"--streams", "many"}, "--streams must be an integer"},
      {{"--batch", "0"}, "--batch must be between 1 and 1024"},
  };
  for (const Case& c : cases) {
    // No main directory or model is passed, so the options have to be refused before either is
    // needed.
    std::vector<std::string> args = {IMAGE_RETRIEVAL_EXE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testsupport::ProcessResult result = testsupport::runProcess(args);
    EXPECT_EQ(result.exitCode, 255) << c.args[0] << " " << c.args[1];
    // at(0) throws when standard error is empty, which fails the test. Lines after the first are
    // left unchecked.
    EXPECT_EQ(testsupport::splitLines(result.err).at(0), c.firstLine) << c.args[0] << " " << c.args[1];
    EXPECT_TRUE(result.out.empty()) << c.args[0] << " " << c.args[1];
  }
}
