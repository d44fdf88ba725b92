// The real image-retrieval program when memory is short, under an
// address-space limit (`ulimit -v`): a read-ahead asked for that does not fit
// is refused before the database is touched; memory running out on an image
// ends the run without a word of saving, and the rows committed before it
// stay sound for the next run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "gallery/gallery.h"
#include "store/vec_manager.h"
#include "testsupport/run_process.h"
#include "testsupport/stream_capture.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kModels = MODELS_DIR;
const std::string kPhotos = OPENCV_SAMPLE_DATA_DIR;

// 3 GB of address space: room for the program, its libraries and the model,
// and far too little for the read-ahead of --prefetch 1024 (about 6 GB at
// 640x640) or for one picture of 32000x32000 decoded in colour (3 GB).
const std::string kLimitKb = "3000000";

// A valid one-bit grey PNG of 32000x32000 pixels (125 KB on disk): reading it
// in colour needs a 3,072,000,000-byte picture.
void writeHugePng(const std::string& path) {
  const std::string script = R"(
import struct, sys, zlib
side = 32000
row = bytes(1 + side // 8)
packer = zlib.compressobj(9)
data = b''.join(packer.compress(row) for _ in range(side)) + packer.flush()
def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
header = struct.pack('>IIBBBBB', side, side, 1, 0, 0, 0, 0)
with open(sys.argv[1], 'wb') as out:
    out.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', data) + chunk(b'IEND', b''))
)";
  const testsupport::ProcessResult made = testsupport::runProcess({PYTHON_EXE, "-c", script, path});
  ASSERT_EQ(made.exitCode, 0) << made.err;
}

class ShortMemory : public testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "limits the address space, which AddressSanitizer's shadow memory cannot run under";
#endif
  }

  ShortMemory() : main(fs::canonical(dir.path()).string()) {
    fs::create_directories(main + "/images");
    std::ofstream(main + "/cls.names") << "product\n";
    for (const char* name : {"fruits.jpg", "baboon.jpg", "smarties.png", "board.jpg"}) {
      fs::copy_file(kPhotos + "/" + name, main + "/images/" + name);
    }
    fs::copy_file(kPhotos + "/orange.jpg", main + "/3.jpg");
  }

  // image-retrieval on the main folder, under the address-space limit when
  // `limited`.
  testsupport::ProcessResult run(const std::vector<std::string>& extra, bool limited) {
    std::vector<std::string> args;
    if (limited) args = {"/bin/bash", "-c", "ulimit -v " + kLimitKb + " && exec \"$0\" \"$@\""};
    args.insert(args.end(), {IMAGE_RETRIEVAL_EXE, "--main-dir", main, "--model", model, "--no-pause"});
    args.insert(args.end(), extra.begin(), extra.end());
    return testsupport::runProcess(args);
  }

  std::string database() const { return main + "/image_features.db"; }

  testsupport::TempDir dir;
  std::string main;
  std::string model = kModels + "/mean_colour.onnx";
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(ShortMemory, ReadAheadThatDoesNotFitIsRefusedAndTheDatabaseKept) {
  const testsupport::ProcessResult built = run({}, false);
  ASSERT_EQ(built.exitCode, 0) << built.err;
  const std::string before = testsupport::readWholeFile(database());
  ASSERT_FALSE(before.empty());

  for (const char* policy : {"", "--update", "--keep-db"}) {
    std::vector<std::string> extra = {"--prefetch", "1024"};
    if (*policy != '\0') extra.push_back(policy);
    const testsupport::ProcessResult refused = run(extra, true);
    EXPECT_EQ(refused.exitCode, 255) << policy << "\n" << refused.out << refused.err;
    const std::vector<std::string> errors = testsupport::withoutOpenCvLog(refused.err);
    ASSERT_EQ(errors.size(), 1u) << policy << "\n" << refused.err;
    EXPECT_TRUE(std::regex_match(errors.front(),
                                 std::regex("not enough memory for --prefetch 1024: the read-ahead needs about "
                                            "6006 MB, [0-9]+ MB available \\(half of the memory this process can "
                                            "still take\\)")))
        << errors.front();
    EXPECT_FALSE(contains(refused.out, "重新构建数据库")) << policy;
    EXPECT_FALSE(contains(refused.out, "正在扫描图库中的图片")) << policy;
    EXPECT_EQ(testsupport::readWholeFile(database()), before) << policy << ": the database changed";
  }
}

// A batch is held by every stream as its prepared inputs and the input they
// are joined into: --batch 1024 at 640x640 needs about 10.5 GB a stream, and is
// refused as a read-ahead is, before the database is touched.
TEST_F(ShortMemory, ABatchThatDoesNotFitIsRefusedAndTheDatabaseKept) {
  model = kModels + "/dynamic_batch.onnx";
  const testsupport::ProcessResult built = run({}, false);
  ASSERT_EQ(built.exitCode, 0) << built.err;
  const std::string before = testsupport::readWholeFile(database());
  ASSERT_FALSE(before.empty());

  for (const char* policy : {"", "--update", "--keep-db"}) {
    std::vector<std::string> extra = {"--batch", "1024", "--streams", "1"};
    if (*policy != '\0') extra.push_back(policy);
    const testsupport::ProcessResult refused = run(extra, true);
    EXPECT_EQ(refused.exitCode, 255) << policy << "\n" << refused.out << refused.err;
    const std::vector<std::string> errors = testsupport::withoutOpenCvLog(refused.err);
    ASSERT_EQ(errors.size(), 1u) << policy << "\n" << refused.err;
    EXPECT_TRUE(std::regex_match(errors.front(),
                                 std::regex("not enough memory for --batch 1024: the batches need about "
                                            "10800 MB, [0-9]+ MB available \\(half of the memory this process can "
                                            "still take\\)")))
        << errors.front();
    EXPECT_FALSE(contains(refused.out, "重新构建数据库")) << policy;
    EXPECT_EQ(testsupport::readWholeFile(database()), before) << policy << ": the database changed";
  }
  // A batch that fits runs as before. One stream, as above: the default
  // stream count follows the processors, and on a large machine so many
  // streams' batches of 2 come near the limit themselves.
  const testsupport::ProcessResult fits = run({"--batch", "2", "--streams", "1", "--update"}, true);
  EXPECT_EQ(fits.exitCode, 0) << fits.err;
}

// The programs that index besides image-retrieval refuse it the same way,
// before they index anything; index-bench after its runs without read-ahead,
// its temporary gallery removed.
TEST_F(ShortMemory, EveryIndexingProgramRefusesAReadAheadThatDoesNotFit) {
  for (const char* label : {"a", "b"}) fs::create_directories(main + "/labelled/" + label);
  fs::copy_file(kPhotos + "/fruits.jpg", main + "/labelled/a/fruits.jpg");
  fs::copy_file(kPhotos + "/baboon.jpg", main + "/labelled/a/baboon.jpg");
  fs::copy_file(kPhotos + "/board.jpg", main + "/labelled/b/board.jpg");
  fs::copy_file(kPhotos + "/smarties.png", main + "/labelled/b/smarties.png");
  const std::string model = kModels + "/mean_colour.onnx";
  struct Case {
    const char* program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"retrieval-eval", {RETRIEVAL_EVAL_EXE, "--gallery", main + "/labelled", "--model", model}},
      {"index-bench",
       {INDEX_BENCH_EXE, "--model", model, "--images", "4", "--kilopixels", "50", "--threads", "1", "--engines",
        "opencv", "--json", main + "/figures.json"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"/bin/bash", "-c", "ulimit -v " + kLimitKb + " && exec \"$0\" \"$@\""};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--prefetch", "1024"});
    const testsupport::ProcessResult refused = testsupport::runProcess(args, {{"TMPDIR", main}});
    EXPECT_EQ(refused.exitCode, 255) << c.program << "\n" << refused.out << refused.err;
    const std::vector<std::string> errors = testsupport::withoutOpenCvLog(refused.err);
    ASSERT_FALSE(errors.empty()) << c.program;
    EXPECT_TRUE(std::regex_match(errors.back(), std::regex(std::string(c.program) +
                                                          ": not enough memory for --prefetch 1024: the read-ahead "
                                                          "needs about 6006 MB, [0-9]+ MB available \\(half of the "
                                                          "memory this process can still take\\)")))
        << errors.back();
    EXPECT_FALSE(fs::exists(main + "/figures.json")) << c.program;
    for (const fs::directory_entry& entry : fs::directory_iterator(main)) {
      EXPECT_EQ(entry.path().filename().string().rfind("index-bench-", 0), std::string::npos)
          << c.program << " left " << entry.path();
    }
  }
}

// The huge picture lies in the middle of the walk: the images before it are
// stored and committed, it and those after it are not, the run fails with
// its line, and a later run without the picture completes the table.
TEST_F(ShortMemory, MemoryRunningOutOnAnImageEndsTheRunWithoutSaving) {
  const std::vector<std::string> photos = gallery::findImageFiles(main + "/images");
  const std::string huge = main + "/images/huge.png";
  writeHugePng(huge);
  const std::vector<std::string> walk = gallery::findImageFiles(main + "/images");
  const auto at = std::find(walk.begin(), walk.end(), huge);
  ASSERT_NE(at, walk.end());
  const std::size_t before = static_cast<std::size_t>(at - walk.begin());

  for (const char* reading : {"--prefetch", "--streams"}) {
    // Read ahead on worker threads; read by two inference streams themselves.
    const std::vector<std::string> extra =
        std::string(reading) == "--prefetch" ? std::vector<std::string>{"--prefetch", "2"}
                                             : std::vector<std::string>{"--streams", "2", "--prefetch", "0"};
    fs::remove(database());
    const testsupport::ProcessResult failed = run(extra, true);
    EXPECT_EQ(failed.exitCode, 255) << reading << "\n" << failed.out << failed.err;
    EXPECT_FALSE(contains(failed.out, "数据库保存完成")) << reading;
    EXPECT_FALSE(contains(failed.out, "成功提取特征的图片数量")) << reading;
    EXPECT_FALSE(contains(failed.err, "处理失败")) << reading << ": counted as one image's failure\n" << failed.err;
    const std::vector<std::string> errors = testsupport::withoutOpenCvLog(failed.err);
    ASSERT_FALSE(errors.empty()) << reading;
    EXPECT_EQ(errors.back().rfind("程序执行出错: out of memory, indexing stopped at image " +
                                      std::to_string(before + 1) + ": " + huge + " (",
                                  0),
              0u)
        << errors.back();
    EXPECT_TRUE(contains(errors.back(), "Insufficient memory")) << errors.back();

    testsupport::StreamCapture quiet(std::cout);  // the store's success line
    store::VecManager store(database());
    EXPECT_EQ(store.checkIntegrity(), "") << reading;
    const std::optional<std::vector<store::StoredFile>> stored = store.readStoredFiles();
    ASSERT_TRUE(stored.has_value()) << reading;
    ASSERT_EQ(stored->size(), before) << reading;
    for (const store::StoredFile& file : *stored) {
      EXPECT_TRUE(file.facts.has_value()) << file.imagePath;
      EXPECT_LT(std::find(walk.begin(), walk.end(), file.imagePath), at) << file.imagePath;
    }
  }

  fs::remove(huge);
  const testsupport::ProcessResult completed = run({"--update"}, false);
  ASSERT_EQ(completed.exitCode, 0) << completed.err;
  EXPECT_TRUE(contains(completed.out, "更新结果: 新增 " + std::to_string(photos.size() - before) + ", 更新 0, 删除 0, 未变 " +
                                          std::to_string(before)))
      << completed.out;
}

// Memory running out on a query ends the run, with the line naming it: of
// several queries of image-retrieval, or a query of retrieval-eval, it is
// not that one query's failure with the others going on.
TEST_F(ShortMemory, MemoryRunningOutOnAQueryEndsTheRun) {
  ASSERT_EQ(run({}, false).exitCode, 0);
  const std::string shots = main + "/shots";
  fs::create_directories(shots);
  fs::copy_file(kPhotos + "/fruits.jpg", shots + "/a.jpg");
  writeHugePng(shots + "/b-huge.png");
  fs::copy_file(kPhotos + "/baboon.jpg", shots + "/c.jpg");

  const testsupport::ProcessResult queried = run({"--keep-db", "--queries", shots, "--json", main + "/r.json"}, true);
  EXPECT_EQ(queried.exitCode, 255) << queried.out << queried.err;
  EXPECT_FALSE(contains(queried.err, "查询失败")) << "reported as one query's failure\n" << queried.err;
  EXPECT_FALSE(contains(queried.out, "图像检索完成")) << "the run went on";
  EXPECT_FALSE(contains(queried.out, "查询图片: " + shots + "/c.jpg")) << "the next query was searched";
  const std::vector<std::string> errors = testsupport::withoutOpenCvLog(queried.err);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().rfind("程序执行出错: ", 0), 0u) << errors.back();
  EXPECT_TRUE(contains(errors.back(), "Insufficient memory") || contains(errors.back(), "out of memory"))
      << errors.back();
  EXPECT_FALSE(fs::exists(main + "/r.json"));

  for (const char* label : {"a", "b"}) {
    fs::create_directories(main + "/labelled/" + label);
    fs::create_directories(main + "/asked/" + label);
  }
  fs::copy_file(kPhotos + "/fruits.jpg", main + "/labelled/a/fruits.jpg");
  fs::copy_file(kPhotos + "/board.jpg", main + "/labelled/b/board.jpg");
  fs::copy_file(kPhotos + "/orange.jpg", main + "/asked/a/orange.jpg");
  writeHugePng(main + "/asked/b/huge.png");
  const testsupport::ProcessResult evaluated = testsupport::runProcess(
      {"/bin/bash", "-c", "ulimit -v " + kLimitKb + " && exec \"$0\" \"$@\"", RETRIEVAL_EVAL_EXE, "--gallery",
       main + "/labelled", "--queries", main + "/asked", "--model", kModels + "/mean_colour.onnx", "--baselines",
       "none"},
      {{"TMPDIR", main}});
  EXPECT_EQ(evaluated.exitCode, 255) << evaluated.out << evaluated.err;
  EXPECT_FALSE(contains(evaluated.err, "skipped " + main + "/asked/b/huge.png")) << evaluated.err;
  EXPECT_FALSE(contains(evaluated.out, "R@1")) << "the table was printed over the other query";
}
