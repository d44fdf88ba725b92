// The real image-retrieval program when the system cannot start the threads
// of its indexing. Each thread is given a 4 GB stack (`ulimit -s`, which
// glibc takes as the default thread stack) and the address space is limited
// (`ulimit -v`) to 3 GB plus K such stacks: the program (well under 3 GB
// here) loads, K threads start, and the next one cannot get its stack. The
// run is `--threads 1` (no OpenCV pool) with PoCL's "basic" device (no PoCL
// worker threads) and OpenBLAS, when it is the BLAS OpenCV loads, on one
// thread (its pool would otherwise start with the libraries, before main), so
// the first threads started are the indexing's own: the read-ahead's 2 decode
// threads, then the 3 streams' workers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/vec_manager.h"
#include "testsupport/run_process.h"
#include "testsupport/stream_capture.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kModels = MODELS_DIR;
const std::string kPhotos = OPENCV_SAMPLE_DATA_DIR;
const std::string kModel = kModels + "/mean_colour.onnx";
const std::string kOtherModel = kModels + "/brightness_sqrt.onnx";

constexpr long long kStackKb = 4LL << 20;
constexpr long long kProgramKb = 3LL << 20;

class ThreadsThatCannotStart : public testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "limits the address space, which AddressSanitizer's shadow memory cannot run under";
#endif
  }

  ThreadsThatCannotStart() : main(fs::canonical(dir.path()).string()) {
    fs::create_directories(main + "/images");
    std::ofstream(main + "/cls.names") << "product\n";
    for (const char* name : {"fruits.jpg", "baboon.jpg", "smarties.png", "board.jpg"}) {
      fs::copy_file(kPhotos + "/" + name, main + "/images/" + name);
    }
    fs::copy_file(kPhotos + "/orange.jpg", main + "/3.jpg");
  }

  // image-retrieval with `model`, room for `threads` threads of the
  // indexing's, and `extra` options.
  testsupport::ProcessResult run(const std::string& model, int threads, const std::vector<std::string>& extra) {
    const std::string limits = "ulimit -s " + std::to_string(kStackKb) + " && ulimit -v " +
                               std::to_string(kProgramKb + threads * kStackKb) + " && exec \"$0\" \"$@\"";
    std::vector<std::string> args = {"/bin/bash", "-c", limits, IMAGE_RETRIEVAL_EXE, "--main-dir", main, "--model",
                                     model, "--no-pause", "--threads", "1", "--streams", "3", "--prefetch", "2",
                                     "--decode-threads", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testsupport::runProcess(args, {{"POCL_DEVICES", "basic"}, {"OPENBLAS_NUM_THREADS", "1"}});
  }

  // A built database, without limits.
  void build(const std::string& model) {
    const testsupport::ProcessResult built =
        testsupport::runProcess({IMAGE_RETRIEVAL_EXE, "--main-dir", main, "--model", model, "--no-pause"});
    ASSERT_EQ(built.exitCode, 0) << built.err;
  }

  std::string database() const { return main + "/image_features.db"; }

  testsupport::TempDir dir;
  std::string main;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string lastLine(const testsupport::ProcessResult& run) {
  const std::vector<std::string> errors = testsupport::withoutOpenCvLog(run.err);
  return errors.empty() ? std::string() : errors.back();
}

}  // namespace

// A rebuild, or a kept database of another model that would be rebuilt,
// checks that its threads can start before it deletes anything: the file is
// left byte for byte.
TEST_F(ThreadsThatCannotStart, ARebuildStopsBeforeTheDatabaseIsTouched) {
  ASSERT_NO_FATAL_FAILURE(build(kOtherModel));
  const std::string before = testsupport::readWholeFile(database());
  struct Case {
    std::vector<std::string> policy;
    int room;
    std::string failure;
  } cases[] = {
      {{}, 0, "the read-ahead's decode threads (2 wanted, 0 started)"},
      {{}, 1, "the read-ahead's decode threads (2 wanted, 1 started)"},
      {{}, 3, "the inference streams' workers (3 wanted, 1 started)"},
      {{"--keep-db", "--rebuild-if-model-changed"}, 4, "the inference streams' workers (3 wanted, 2 started)"},
  };
  for (const Case& c : cases) {
    const std::string label = (c.policy.empty() ? "rebuild" : c.policy.front()) + ", room " + std::to_string(c.room);
    const testsupport::ProcessResult refused = run(kModel, c.room, c.policy);
    EXPECT_EQ(refused.exitCode, 255) << label << "\n" << refused.out << refused.err;
    EXPECT_EQ(lastLine(refused), "indexing not started, the database left as it was: " + database() +
                                     ": could not start " + c.failure + ": Resource temporarily unavailable")
        << label << "\n" << refused.err;
    EXPECT_FALSE(contains(refused.out, "重新构建数据库")) << label;
    EXPECT_FALSE(contains(refused.out, "数据库保存完成")) << label;
    EXPECT_EQ(testsupport::readWholeFile(database()), before) << label << ": the database changed";
  }
}

// An update starts its threads only once it knows what to extract: the
// failure ends the run before a row is written, every row kept; a kept
// database that needs no indexing is searched though no thread could start.
TEST_F(ThreadsThatCannotStart, AnUpdateKeepsEveryRowAndAKeptDatabaseIsSearched) {
  ASSERT_NO_FATAL_FAILURE(build(kModel));
  fs::copy_file(kPhotos + "/apple.jpg", main + "/images/apple.jpg");

  const testsupport::ProcessResult failed = run(kModel, 3, {"--update"});
  EXPECT_EQ(failed.exitCode, 255) << failed.out << failed.err;
  EXPECT_EQ(lastLine(failed), "程序执行出错: indexing not started, no image stored: " + database() +
                                  ": could not start the inference streams' workers (3 wanted, 1 started): Resource "
                                  "temporarily unavailable")
      << failed.err;
  EXPECT_FALSE(contains(failed.out, "更新结果")) << failed.out;
  EXPECT_FALSE(contains(failed.out, "已处理")) << failed.out;
  {
    testsupport::StreamCapture quiet(std::cout);  // the store's success line
    store::VecManager store(database());
    EXPECT_EQ(store.checkIntegrity(), "");
    const std::optional<std::vector<store::StoredFile>> stored = store.readStoredFiles();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 4u);
    for (const store::StoredFile& file : *stored) EXPECT_NE(file.imagePath, main + "/images/apple.jpg");
  }

  const testsupport::ProcessResult searched = run(kModel, 0, {"--keep-db"});
  EXPECT_EQ(searched.exitCode, 0) << searched.out << searched.err;
  EXPECT_TRUE(contains(searched.out, "图像检索完成")) << searched.out;
}
