// The real image-retrieval program at its edges: a network that cannot take
// the bench's input, a sqlite-vec file that is not there, the main directory
// as the user writes it, and runs that must end without the pause. Each run
// is a real process on a small main directory built here.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using Lines = std::vector<std::string>;

namespace {

const std::string kPhotos = OPENCV_SAMPLE_DATA_DIR;
// Longer than any of these runs takes, far shorter than the 100-second pause.
const char* const kNoPauseLimitSeconds = "30";

std::string network(const std::string& name) { return std::string(MODELS_DIR) + "/" + name; }

// Standard error without OpenCV's log lines.
Lines errorLines(const std::string& err) { return testsupport::withoutOpenCvLog(err); }

bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A main directory with the program copied two levels below it (so that it
// derives this directory itself), the classifier network, two gallery photos
// and a query.
class RetrievalEdges : public testing::Test {
 protected:
  RetrievalEdges() : main(fs::canonical(dir.path()).string()) {
    fs::create_directories(main + "/bin/x");
    exe = main + "/bin/x/image-retrieval";
    fs::copy_file(IMAGE_RETRIEVAL_PROGRAM, exe);
    fs::create_directories(main + "/images");
    for (const char* name : {"fruits.jpg", "apple.jpg"}) fs::copy_file(kPhotos + "/" + name, main + "/images/" + name);
    fs::copy_file(kPhotos + "/apple.jpg", main + "/3.jpg");
    std::ofstream(main + "/cls.names") << "fruit\n";
    useModel("classifier45.onnx");
  }

  void useModel(const std::string& name) {
    fs::copy_file(network(name), main + "/best.onnx", fs::copy_options::overwrite_existing);
  }

  // The program under `timeout`, so that a pause that should not happen
  // fails the test (exit 124) instead of holding it for 100 seconds.
  ProcessResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                    const std::string& input = "/dev/null") {
    std::vector<std::string> argv = {"/usr/bin/timeout", kNoPauseLimitSeconds, exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runProcess(argv, env, "", input);
  }

  // The image paths the database holds, in id order.
  Lines storedPaths(const std::string& databasePath) const {
    sqlite3* db = nullptr;
    Lines paths;
    if (sqlite3_open(databasePath.c_str(), &db) != SQLITE_OK) return {"cannot open " + databasePath};
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_load_extension(db, SQLITE_VEC_DEFAULT_PATH, "sqlite3_vec_init", nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT image_path FROM image_features ORDER BY id;", -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) paths.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return paths;
  }

  testsupport::TempDir dir;
  std::string main;
  std::string exe;
};

// A program in a build folder's bin takes that folder's demo main directory,
// never the folder two levels up (for BUILD/bin, the source checkout); a
// default file that is not there is named with the options that name it.
TEST_F(RetrievalEdges, ABuiltProgramUsesItsBuildFoldersDemoAndNamesAMissingModel) {
  const std::string build = main + "/build";
  fs::create_directories(build + "/bin");
  std::ofstream(build + "/CMakeCache.txt") << "# a build folder\n";
  const std::string built = build + "/bin/image-retrieval";
  fs::copy_file(IMAGE_RETRIEVAL_PROGRAM, built);
  const ProcessResult missing =
      testsupport::runProcess({"/usr/bin/timeout", kNoPauseLimitSeconds, built, "--no-pause"});
  EXPECT_EQ(missing.exitCode, 255);
  EXPECT_EQ(errorLines(missing.err), Lines{"程序执行出错: 模型文件不存在: " + build +
                                           "/demo/best.onnx（用 --model FILE 或 --main-dir DIR 指定）"});
  EXPECT_TRUE(contains(testsupport::splitLines(missing.out), "模型路径: " + build + "/demo/best.onnx")) << missing.out;
  // A model named by --model is named alone.
  const ProcessResult named = run({"--no-pause", "--model", main + "/none.onnx"});
  EXPECT_EQ(errorLines(named.err), Lines{"程序执行出错: 模型文件不存在: " + main + "/none.onnx"});
}

TEST_F(RetrievalEdges, ANetworkThatCannotTakeTheInputEndsTheRunBeforeTheGalleryIsRead) {
  const std::string model = main + "/best.onnx";
  const std::string prefix = "程序执行出错: The model " + model +
                             " does not fit the bench's input (one 1x3x640x640 float blob): ";
  struct Case {
    const char* network;
    std::string reason;  // what follows the prefix, or its start when `startOnly`
    bool startOnly;
    std::vector<std::string> options;
  } cases[] = {
      {"two_inputs.onnx", "it has 2 inputs (images 1x3x640x640, extra 1x3x640x640)", false, {}},
      // By default it is fed at its declared size; at another it is refused.
      {"fixed_224.onnx", "its input is images 1x3x224x224", false, {"--input-size", "640x640"}},
      // The forward pass fails in the reshape; OpenCV's text is folded on the line.
      {"fixed_reshape.onnx", "its input is images 1x3xheightxwidth and a forward pass of a blank blob failed: OpenCV(",
       true, {}},
  };
  for (const Case& c : cases) {
    useModel(c.network);
    std::vector<std::string> args = {"--no-pause"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProcessResult result = run(args);

    EXPECT_EQ(result.exitCode, 255) << c.network;
    const Lines err = testsupport::splitLines(result.err);
    ASSERT_EQ(err.size(), 1u) << c.network << ": one line, and none of OpenCV's log\n" << result.err;
    if (c.startOnly) {
      EXPECT_EQ(err[0].rfind(prefix + c.reason, 0), 0u) << err[0];
      EXPECT_NE(err[0].find("computeShapeByReshapeMask"), std::string::npos) << err[0];
    } else {
      EXPECT_EQ(err[0], prefix + c.reason);
    }
    const Lines out = testsupport::splitLines(result.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().rfind("OpenCL is ", 0), 0u) << c.network << ": the backend line comes last, not " << out.back();
    EXPECT_FALSE(fs::exists(main + "/image_features.db")) << c.network;
  }
}

TEST_F(RetrievalEdges, TheInputCheckHoldsForTheSecondEngineToo) {
  const std::string model = main + "/best.onnx";
  const std::string prefix = "程序执行出错: The model " + model +
                             " does not fit the bench's input (one 1x3x640x640 float blob): ";
  struct Case {
    const char* network;
    std::string reasonStart;
    std::vector<std::string> options;
  } cases[] = {
      {"two_inputs.onnx", "it has 2 inputs (images 1x3x640x640, extra 1x3x640x640)", {}},
      {"fixed_224.onnx", "its input is images 1x3x224x224", {"--input-size", "640x640"}},
      // The runtime's own reshape error, folded on the line.
      {"fixed_reshape.onnx", "its input is images 1x3xheightxwidth and a forward pass of a blank blob failed: ", {}},
  };
  for (const Case& c : cases) {
    useModel(c.network);
    std::vector<std::string> args = {"--no-pause", "--engine", "onnxruntime"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProcessResult result = run(args);
    EXPECT_EQ(result.exitCode, 255) << c.network;
    const Lines err = testsupport::splitLines(result.err);
    ASSERT_EQ(err.size(), 1u) << c.network << "\n" << result.err;
    EXPECT_EQ(err[0].rfind(prefix + c.reasonStart, 0), 0u) << err[0];
    EXPECT_FALSE(fs::exists(main + "/image_features.db")) << c.network;
  }
}

TEST_F(RetrievalEdges, ANetworkWithDynamicSizesThatTakesTheInputRuns) {
  for (const char* name : {"dynamic_input.onnx", "weights_as_inputs.onnx"}) {
    useModel(name);
    const ProcessResult result = run({"--no-pause"});

    EXPECT_EQ(result.exitCode, 0) << name << "\n" << result.err;
    EXPECT_EQ(errorLines(result.err), Lines{}) << name;
    const Lines out = testsupport::splitLines(result.out);
    EXPECT_TRUE(contains(out, "1. " + main + "/images/apple.jpg (相似度: 1)")) << name << "\n" << result.out;
  }
}

TEST_F(RetrievalEdges, OpenCvsMessageIsFoldedOntoTheFailureLine) {
  // OpenCV's text for a model it cannot read ends in a line feed.
  std::ofstream(main + "/best.onnx", std::ios::trunc) << "not a network\n";
  const ProcessResult result = run({"--no-pause"});

  EXPECT_EQ(result.exitCode, 255);
  const Lines err = errorLines(result.err);
  ASSERT_EQ(err.size(), 1u) << result.err;
  EXPECT_EQ(err[0].rfind("程序执行出错: OpenCV(", 0), 0u) << err[0];
  EXPECT_NE(err[0].find(main + "/best.onnx"), std::string::npos) << err[0];
  EXPECT_NE(err[0].back(), ' ') << "trailing white space left: " << err[0];
}

TEST_F(RetrievalEdges, AMissingSqliteVecFileIsReportedUnderTheNameGiven) {
  const std::string missing = main + "/nowhere/vec0.so";
  const ProcessResult result = run({"--no-pause"}, {{"SQLITE_VEC_PATH", missing}});

  EXPECT_EQ(result.exitCode, 255);
  const std::string text = "no such file: " + missing + " (named by SQLITE_VEC_PATH)";
  EXPECT_EQ(errorLines(result.err),
            (Lines{"初始化 sqlite-vec 扩展失败: " + text, "程序执行出错: Can't 初始化 sqlite-vec: " + text}));
}

// The rebuild finds the extension missing before it empties the database:
// the same lines as on a fresh directory, and every old row still there.
TEST_F(RetrievalEdges, AMissingSqliteVecFileLeavesTheOldDatabaseAsItWas) {
  ASSERT_EQ(run({"--no-pause"}).exitCode, 0);
  const std::string database = main + "/image_features.db";
  const Lines before = storedPaths(database);
  ASSERT_EQ(before.size(), 2u);
  const std::string missing = main + "/nowhere/vec0.so";
  const ProcessResult result = run({"--no-pause"}, {{"SQLITE_VEC_PATH", missing}});

  EXPECT_EQ(result.exitCode, 255);
  const std::string text = "no such file: " + missing + " (named by SQLITE_VEC_PATH)";
  EXPECT_EQ(errorLines(result.err),
            (Lines{"初始化 sqlite-vec 扩展失败: " + text, "程序执行出错: Can't 初始化 sqlite-vec: " + text}));
  EXPECT_EQ(storedPaths(database), before);
}

TEST_F(RetrievalEdges, TheMainDirectoryLosesRepeatedAndTrailingSeparators) {
  // main is absolute: "/tmp/irb-test-XXXXXX"; each form names the same directory.
  const std::size_t cut = main.rfind('/');
  const std::string doubledInside = main.substr(0, cut) + "//" + main.substr(cut + 1);
  for (const std::string& given : {main + "/", main + "//", doubledInside + "///"}) {
    const ProcessResult result = run({"--main-dir", given, "--no-pause"});

    EXPECT_EQ(result.exitCode, 0) << given << "\n" << result.err;
    const Lines out = testsupport::splitLines(result.out);
    for (const std::string& line : {"模型路径: " + main + "/best.onnx", "图库路径: " + main + "/images",
                                    "查询图片: " + main + "/3.jpg", "数据库路径: " + main + "/image_features.db",
                                    "1. " + main + "/images/apple.jpg (相似度: 1)"}) {
      EXPECT_TRUE(contains(out, line)) << given << ": no line " << line;
    }
    Lines stored = storedPaths(main + "/image_features.db");
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (Lines{main + "/images/apple.jpg", main + "/images/fruits.jpg"})) << given;
  }
}

TEST_F(RetrievalEdges, TheRootStaysTheRootAndGetsNoSecondSeparator) {
  // Nothing under / is read, written or deleted: the model is missing (the
  // run ends there), the database is elsewhere and kept.
  const ProcessResult result = run({"--main-dir", "//", "--model", main + "/absent.onnx", "--db", main + "/f.db",
                                    "--keep-db", "--no-pause"});

  EXPECT_EQ(result.exitCode, 255);
  const Lines out = testsupport::splitLines(result.out);
  EXPECT_TRUE(contains(out, "图库路径: /images")) << result.out;
  EXPECT_TRUE(contains(out, "查询图片: /3.jpg")) << result.out;
}

TEST_F(RetrievalEdges, AMainDirectoryThatIsNoDirectoryIsNamed) {
  struct Case {
    std::string given;
    std::string line;
  } cases[] = {
      {main + "/3.jpg", "程序执行出错: main directory is not a directory: " + main + "/3.jpg"},
      {main + "/absent/", "程序执行出错: main directory does not exist: " + main + "/absent"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = run({"--main-dir", c.given, "--no-pause"});

    EXPECT_EQ(result.exitCode, 255) << c.given;
    EXPECT_EQ(errorLines(result.err), Lines{c.line});
    EXPECT_EQ(result.out.find("模型路径: "), std::string::npos) << c.given << ": the run went on to its paths";
  }
  EXPECT_TRUE(fs::is_regular_file(main + "/3.jpg"));
}

// A pseudo-terminal whose other side is standard input of a run, as a
// console window is; open while the object lives.
class PseudoTerminal {
 public:
  PseudoTerminal() : master(posix_openpt(O_RDWR | O_NOCTTY)) {
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
    device = ptsname(master);
  }
  ~PseudoTerminal() { close(master); }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  std::string device;

 private:
  int master;
};

TEST_F(RetrievalEdges, TheRunPausesOnlyOnATerminalAfterItsResultsAndSaysSo) {
  PseudoTerminal terminal;
  // Default options, as a user starts it from a console: the pause is 100
  // seconds, and a failed run never takes it.
  fs::rename(main + "/images", main + "/images.away");
  fs::create_directories(main + "/images");
  const ProcessResult failed = run({}, {}, terminal.device);
  EXPECT_EQ(failed.exitCode, 255) << "124 would mean it paused";
  EXPECT_EQ(errorLines(failed.err), (Lines{"图库中没有找到有效的图片文件！", "图库文件夹: " + main + "/images"}));
  fs::remove_all(main + "/images");
  fs::rename(main + "/images.away", main + "/images");

  // Standard input from /dev/null: no one to read the results, no pause and
  // no line, whatever the pause asked for.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--pause", "60"}}) {
    const ProcessResult succeeded = run(args);
    EXPECT_EQ(succeeded.exitCode, 0) << "124 would mean it paused\n" << succeeded.err;
    EXPECT_EQ(testsupport::splitLines(succeeded.out).back(), "图像检索完成！");
    EXPECT_EQ(errorLines(succeeded.err), Lines{});
  }

  // On a terminal: one line on standard error, then the wait.
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult paused = run({"--pause", "1.5"}, {}, terminal.device);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(paused.exitCode, 0) << paused.err;
  EXPECT_EQ(errorLines(paused.err), Lines{"等待 1.5 秒后退出（--no-pause 跳过）"});
  EXPECT_GE(took, std::chrono::milliseconds(1500)) << "it did not wait";
  EXPECT_EQ(testsupport::splitLines(paused.out).back(), "图像检索完成！") << "the line is not on standard output";

  const ProcessResult skipped = run({"--no-pause"}, {}, terminal.device);
  EXPECT_EQ(skipped.exitCode, 0);
  EXPECT_EQ(errorLines(skipped.err), Lines{});
}

}  // namespace
