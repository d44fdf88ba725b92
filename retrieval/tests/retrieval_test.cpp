// The real image-retrieval program, copied two directory levels below a
// temporary main directory so that it derives its paths itself, run on small
// main directories built here. Standard output is compared line by line from
// the OpenCL line on, with the timing figures masked; OpenCV's own log lines
// are dropped from standard error.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/core/ocl.hpp>
#include <regex>
#include <string>
#include <vector>

#include "gallery/gallery.h"
#include "testsupport/json_reader.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using Lines = std::vector<std::string>;

namespace {

// The tests expect 45-float vectors from this model, short enough for the sqlite-vec table.
const std::string kClassifier = std::string(MODELS_DIR) + "/classifier45.onnx";
// The tests expect 2142000-float vectors from this model, far above the 8192 the extension takes,
// so it drives the plain-table path.
const std::string kDetector = std::string(MODELS_DIR) + "/detector.onnx";
const std::string kPhotos = OPENCV_SAMPLE_DATA_DIR;

// The three lines the program prints for each image it gets a vector from, spelled as runLines()
// leaves them. An image that cannot be read prints none of them.
const Lines kTiming = {"图片前期处理耗时: N 毫秒", "模型推理耗时: N 毫秒", "总耗时: N 毫秒"};

// Standard output from the line after the OpenCL line, with every timing
// figure replaced by N.
Lines runLines(const std::string& out) {
  Lines lines = testsupport::splitLines(out);
  auto opencl = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l == "opencl可用" || l == "opencl不可用"; });
  // A stand-alone marker line takes the place of the output, so that a run that never got to the
  // OpenCL line fails the comparison with a readable reason and the loop below never starts past
  // the end.
  if (opencl == lines.end()) return {"(no OpenCL line)"};
  // The known prefix is captured and put back as $1, and only the digits after it change: "总耗时:
  // 123 毫秒" becomes "总耗时: N 毫秒". The match is anchored at the line start, so digits elsewhere,
  // such as counts and paths, are still compared exactly.
  static const std::regex timing("^(图片前期处理耗时: |模型推理耗时: |总耗时: |特征提取完成，耗时: )[0-9]+ ");
  Lines result;
  for (auto it = opencl + 1; it != lines.end(); ++it) result.push_back(std::regex_replace(*it, timing, "$1N "));
  return result;
}

// Standard error without OpenCV's log lines.
Lines errorLines(const std::string& err) {
  Lines result;
  for (const auto& line : testsupport::splitLines(err)) {
    // rfind(prefix, 0) can match only at position 0, which makes it a starts-with test. The
    // prefixes stop before the closing bracket because OpenCV writes more, such as a thread
    // number, after the level.
    if (line.rfind("[ WARN", 0) == 0 || line.rfind("[ INFO", 0) == 0 || line.rfind("[ERROR", 0) == 0) continue;
    result.push_back(line);
  }
  return result;
}

// Joins blocks of expected lines in order; an empty block adds nothing.
Lines concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The expected backend line depends on the machine, so it is worked out when the test runs and not
// fixed in the source.
std::string backendLine() {
  // The test process sees the same OpenCL platforms as the program.
  return cv::ocl::haveOpenCL() ? "OpenCL is available. Enabling OpenCL for DNN module."
                               : "OpenCL is not available. Using default backend and target.";
}

// Each test gets its own main directory holding the program, a class-name file and an empty
// gallery. The test adds a model, photos and a query image, calls run(), and compares the masked
// output with blocks built by header(), storeOpened(), indexed() and queried(). The model and the
// query are left out on purpose where their absence is the case under test.
class RetrievalRun : public testing::Test {
 protected:
  // Paths are compared as text, so symbolic links in the temporary path are resolved before any
  // expected line is built from it.
  RetrievalRun() : main(fs::canonical(dir.path()).string()) {
    fs::create_directories(main + "/bin/x");
    exe = main + "/bin/x/image-retrieval";
    fs::copy_file(IMAGE_RETRIEVAL_EXE, exe);
    fs::create_directories(main + "/images");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before the program starts.
    std::ofstream(main + "/cls.names") << "box\nfruit\n";
  }

  // copy_file throws when the target exists, so a test can call this once only; the same holds for
  // useQuery().
  void useModel(const std::string& model) { fs::copy_file(model, main + "/best.onnx"); }

  // Copies opencv-doc photos into the gallery (a subfolder for the second).
  void addPhotos(std::initializer_list<const char*> names) {
    int n = 0;
    for (const char* name : names) {
      // Only the second name, where n is 1, goes to the subfolder: fruits.jpg, apple.jpg and
      // baboon.jpg become images/fruits.jpg, images/sub/apple.jpg and images/baboon.jpg. This
      // makes every gallery of two or more photos test the walk into subfolders too.
      std::string folder = main + (n++ == 1 ? "/images/sub" : "/images");
      fs::create_directories(folder);
      fs::copy_file(kPhotos + "/" + name, folder + "/" + name);
    }
  }

  void useQuery(const std::string& source) { fs::copy_file(source, main + "/3.jpg"); }

  // Gallery paths in the order the program walks them.
  Lines gallery() const { return gallery::findImageFiles(main + "/images"); }

  // A caller's list replaces the default one, so a test that passes its own options must repeat
  // --no-pause if it wants it.
  ProcessResult run(std::vector<std::string> args = {"--no-pause"}) {
    // The program's own path goes first, as the command to start.
    args.insert(args.begin(), exe);
    return testsupport::runProcess(args);
  }

  // The nine lines of a run that scans its gallery before opening the database. Tests of other
  // paths cut this list: a kept database drops or replaces the last line, and a missing model
  // leaves only the first seven.
  Lines header() const {
    return {"=== KALDERON图像检索系统 (SQLite-Vec版本) ===",
            "模型路径: " + main + "/best.onnx",
            "图库路径: " + main + "/images",
            "查询图片: " + main + "/3.jpg",
            "数据库路径: " + main + "/image_features.db",
            "=========================================",
            "正在初始化KALDERON特征提取器...",
            backendLine(),
            "正在扫描图库中的图片..."};
  }

  // The lines for opening the database: loaded is the load result the program prints, count the
  // records found in it. A fresh run gives false and 0; a kept file gives true, even when its
  // table is empty.
  Lines storeOpened(bool loaded, int count) const {
    return {"正在初始化SQLite-Vec数据库...", "sqlite-vec 扩展初始化成功!",
            std::string("数据库加载结果：") + (loaded ? "true" : "false"), "数据集数量：" + std::to_string(count)};
  }

  // The indexing block for a gallery whose images all give vectors of `dim`.
  Lines indexed(const Lines& paths, int dim, const Lines& tableLines) const {
    Lines lines = {"重新构建数据库...", "开始提取图库图片特征..."};
    for (std::size_t i = 0; i < paths.size(); ++i) {
      lines.insert(lines.end(), kTiming.begin(), kTiming.end());
      // The vector length is known only once the first image has been through the network, so
      // these lines stand between that image's timing lines and its progress line, and appear
      // once.
      if (i == 0) {
        lines.push_back("特征维度: " + std::to_string(dim));
        lines.insert(lines.end(), tableLines.begin(), tableLines.end());
      }
      lines.push_back("[" + std::to_string(i + 1) + "/" + std::to_string(paths.size()) + "] 已处理: " + paths[i]);
    }
    const std::string n = std::to_string(paths.size());
    // Both counts equal the number of paths, which holds only when no image fails. Tests with
    // failing images spell out their lines instead.
    return concat({lines, {"特征提取完成，耗时: N 秒", "成功处理图片数量: " + n, "数据库记录数量: " + n, "数据库保存完成"}});
  }

  // The lines for one query up to the result block. searchLine tells whether the extension or the
  // plain table was searched.
  Lines queried(int dim, const std::string& searchLine) const {
    return concat({{"正在提取查询图片特征: " + main + "/3.jpg"}, kTiming,
                   {"查询图片特征提取完成，维度: " + std::to_string(dim), "正在进行相似性搜索...", searchLine}});
  }

  static void expectStartsWith(const Lines& lines, const Lines& expected) {
    // The size check guards the iterator arithmetic below. A fatal failure here leaves only this
    // helper, and the calling test goes on, so expectResults() checks the size again for itself.
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<long>(expected.size())), expected);
  }

  // The result block, checking hit lines by form: numbered from 1, in
  // non-increasing similarity, the first hit being `best` with similarity 1.
  void expectResults(const Lines& lines, std::size_t from, std::size_t hits, const std::string& best) const {
    // Four heading lines, the hits, then a blank line and the closing line, with nothing after
    // them. In the fresh three-image run the block starts at index 41, so the output must have 41
    // + 4 + 3 + 2 = 50 lines.
    ASSERT_EQ(lines.size(), from + 4 + hits + 2);
    EXPECT_EQ(lines[from], "");
    EXPECT_EQ(lines[from + 1], "=== 搜索结果 ===");
    EXPECT_EQ(lines[from + 2], "查询图片: " + main + "/3.jpg");
    EXPECT_EQ(lines[from + 3], "最相似的图片:");
    // The path group is greedy, so a path that itself contains parentheses still matches up to the
    // last similarity note. The number may be negative or have an exponent, as in 1e-05.
    static const std::regex hit("^([0-9]+)\\. (.+) \\(相似度: (-?[0-9.]+(e[-+][0-9]+)?)\\)$");
    // Starts above the similarity of 1 that the first hit must have, so the ordering check lets
    // that hit through.
    double previous = 2;
    for (std::size_t j = 0; j < hits; ++j) {
      std::smatch m;
      const std::string& line = lines[from + 4 + j];
      ASSERT_TRUE(std::regex_match(line, m, hit)) << line;
      EXPECT_EQ(m[1], std::to_string(j + 1)) << line;
      if (j == 0) {
        // The whole line is compared, so the similarity must print as exactly "1". Callers
        // therefore use as query a photo that is also in the gallery.
        EXPECT_EQ(line, "1. " + best + " (相似度: 1)");
      }
      double similarity = std::stod(m[3]);
      EXPECT_LE(similarity, previous) << line;
      previous = similarity;
    }
    EXPECT_EQ(lines[from + 4 + hits], "");
    EXPECT_EQ(lines[from + 5 + hits], "图像检索完成！");
  }

  // Must stay declared before main: members are initialised in declaration order, and main is
  // built from this directory's path.
  testsupport::TempDir dir;
  std::string main;
  std::string exe;
};

TEST_F(RetrievalRun, FreshRunIndexesTheGalleryAndFindsTheQuery) {
  useModel(kClassifier);
  addPhotos({"fruits.jpg", "apple.jpg", "baboon.jpg"});
  const Lines paths = gallery();
  ASSERT_EQ(paths.size(), 3u) << "the gallery scan did not find the images written";
  // The query is a copy of a gallery image, so both give the same vector and that image must come
  // first with similarity 1.
  useQuery(paths[1]);

  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(errorLines(result.err), Lines{});
  Lines lines = runLines(result.out);
  Lines expected = concat({header(), {"找到 3 张图片"}, storeOpened(false, 0),
                           indexed(paths, 45, {"使用sqlite-vec扩展进行向量存储和搜索"}),
                           queried(45, "使用sqlite-vec扩展进行向量搜索")});
  expectStartsWith(lines, expected);
  // All three images are returned without a --top-k option.
  expectResults(lines, expected.size(), 3, paths[1]);
}

TEST_F(RetrievalRun, KeptDatabaseIsReusedWithoutIndexing) {
  useModel(kClassifier);
  addPhotos({"fruits.jpg", "apple.jpg", "baboon.jpg"});
  const Lines paths = gallery();
  ASSERT_EQ(paths.size(), 3u) << "the gallery scan did not find the images written";
  useQuery(paths[0]);
  // This first run builds the database that the second one keeps.
  ASSERT_EQ(run().exitCode, 0);

  // Asking for 2 of the 3 records shows that the limit applies to a kept database as well.
  ProcessResult result = run({"--keep-db", "--no-pause", "--top-k", "2"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(errorLines(result.err), Lines{});
  Lines lines = runLines(result.out);
  // The populated table is searched as it is: the gallery is not scanned,
  // and the network is fed as the database records.
  Lines expected = header();
  // The scanning line is missing from this run, and the network-input line stands in its place.
  expected.back() = "Network input: 640x640, stretch, RGB, mean 0,0,0, std 255,255,255 (database)";
  expected = concat({expected, storeOpened(true, 3), {"数据库已存在 3 条特征记录"},
                     queried(45, "使用sqlite-vec扩展进行向量搜索")});
  expectStartsWith(lines, expected);
  expectResults(lines, expected.size(), 2, paths[0]);
}

TEST_F(RetrievalRun, UnreadableImagesAreReportedAndSkipped) {
  useModel(kClassifier);
  addPhotos({"fruits.jpg", "apple.jpg", "baboon.jpg"});
  const Lines paths = gallery();
  ASSERT_EQ(paths.size(), 3u) << "the gallery scan did not find the images written";
  useQuery(paths[2]);
  // The file is overwritten only after the gallery was listed and the query copied, so the scan
  // still finds three images and the query stays readable.
  std::ofstream(paths[0], std::ios::trunc) << "not an image";

  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(errorLines(result.err),
            Lines{"处理失败 [1]: " + paths[0] + " (Could not load image: " + paths[0] + ")"});
  Lines lines = runLines(result.out);
  // indexed() does not fit here. The failed first image prints no timing lines, so the vector
  // length and table lines come with the second image, while the progress numbers still count
  // positions in the gallery: [2/3] and [3/3], but 2 images stored.
  Lines expected = concat({header(), {"找到 3 张图片"}, storeOpened(false, 0),
                           {"重新构建数据库...", "开始提取图库图片特征..."}, kTiming,
                           {"特征维度: 45", "使用sqlite-vec扩展进行向量存储和搜索", "[2/3] 已处理: " + paths[1]},
                           kTiming,
                           {"[3/3] 已处理: " + paths[2], "特征提取完成，耗时: N 秒", "成功处理图片数量: 2",
                            "数据库记录数量: 2", "数据库保存完成"},
                           queried(45, "使用sqlite-vec扩展进行向量搜索")});
  expectStartsWith(lines, expected);
  expectResults(lines, expected.size(), 2, paths[2]);
}

TEST_F(RetrievalRun, NoReadableImageEndsTheRun) {
  useModel(kClassifier);
  // The query is a readable photo, so only the gallery can be what ends the run.
  useQuery(kPhotos + "/apple.jpg");
  for (const char* name : {"a.jpg", "b.png"}) std::ofstream(main + "/images/" + name) << "garbage";
  const Lines paths = gallery();
  ASSERT_EQ(paths.size(), 2u) << "the gallery scan did not find the images written";

  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 255);
  Lines failures;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    failures.push_back("处理失败 [" + std::to_string(i + 1) + "]: " + paths[i] + " (Could not load image: " +
                       paths[i] + ")");
  }
  failures.push_back("没有成功提取任何图片特征！");
  EXPECT_EQ(errorLines(result.err), failures);
  // The full output is compared, not just its start: after the zero counts there must be no saved
  // message and no query line.
  EXPECT_EQ(runLines(result.out),
            concat({header(), {"找到 2 张图片"}, storeOpened(false, 0),
                    {"重新构建数据库...", "开始提取图库图片特征...", "特征提取完成，耗时: N 秒", "成功处理图片数量: 0",
                     "数据库记录数量: 0"}}));
}

TEST_F(RetrievalRun, InsertionsTheStoreRefusesAreNotCounted) {
  useModel(kClassifier);
  addPhotos({"fruits.jpg", "apple.jpg"});
  const Lines paths = gallery();
  ASSERT_EQ(paths.size(), 2u) << "the gallery scan did not find the images written";
  useQuery(paths[0]);
  {
    // An empty vec0 table of another dimension: the run rebuilds into it,
    // and the extension refuses every 45-float vector.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((main + "/image_features.db").c_str(), &db), SQLITE_OK);
    // SQLite keeps extension loading off by default. This setting turns it on for this
    // connection's C interface, without which the next call fails.
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    ASSERT_EQ(sqlite3_load_extension(db, SQLITE_VEC_DEFAULT_PATH, "sqlite3_vec_init", nullptr), SQLITE_OK);
    // The table has the name and columns the program uses but holds 3 floats per vector, while the
    // classifier gives 45.
    ASSERT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE image_features USING vec0(id INTEGER PRIMARY KEY,"
                               "image_path TEXT,feature_vector FLOAT[3]);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the run, so that the program is the only one with the file open.
    sqlite3_close(db);
  }

  ProcessResult result = run({"--keep-db", "--no-pause"});
  EXPECT_EQ(result.exitCode, 255);
  // Each refusal gives its reason, and the last line the database's.
  EXPECT_EQ(errorLines(result.err),
            (Lines{"处理失败 [1]: " + paths[0] + " (写入数据库失败: 数据库的向量长度与模型不同: 数据库 3, 模型 45)",
                   "处理失败 [2]: " + paths[1] + " (写入数据库失败: 数据库的向量长度与模型不同: 数据库 3, 模型 45)",
                   "数据库的向量长度与模型不同: 数据库 3, 模型 45: " + main + "/image_features.db"}));
  // A kept database is opened first; its gallery is scanned only once the
  // table turns out to need building.
  Lines opening = header();
  // Takes off the scanning line, which in this run comes after the database lines.
  opening.pop_back();
  // Both images print their timing lines because the network ran for each; the refusal comes only
  // at the write. So there are no progress lines, and the success count is 0.
  EXPECT_EQ(runLines(result.out),
            concat({opening, storeOpened(true, 0), {"正在扫描图库中的图片...", "找到 2 张图片"},
                    {"重新构建数据库...", "开始提取图库图片特征..."},
                    kTiming, {"特征维度: 45", "使用sqlite-vec扩展进行向量存储和搜索"}, kTiming,
                    {"特征提取完成，耗时: N 秒", "成功处理图片数量: 0", "数据库记录数量: 0"}}));
}

TEST_F(RetrievalRun, VectorsTooLongForTheExtensionGoToThePlainTable) {
  useModel(kDetector);
  addPhotos({"fruits.jpg", "apple.jpg"});
  const Lines paths = gallery();
  ASSERT_EQ(paths.size(), 2u) << "the gallery scan did not find the images written";
  useQuery(paths[1]);

  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(errorLines(result.err), Lines{});
  Lines lines = runLines(result.out);
  // 2142000 is above 8192, so the run announces the switch once, at the first vector, and the
  // query must then report the plain search. The result block keeps the same form as with the
  // extension.
  Lines expected = concat({header(), {"找到 2 张图片"}, storeOpened(false, 0),
                           indexed(paths, 2142000,
                                   {"特征维度 2142000 超出 sqlite-vec 上限 8192，改用传统表结构",
                                    "使用传统表结构扩展进行向量存储和搜索"}),
                           queried(2142000, "使用传统方法进行向量搜索")});
  expectStartsWith(lines, expected);
  expectResults(lines, expected.size(), 2, paths[1]);
}

TEST_F(RetrievalRun, AGalleryWithoutImagesEndsTheRunBeforeTheStoreOpens) {
  useModel(kClassifier);
  useQuery(kPhotos + "/apple.jpg");
  struct Case {
    const char* name;
    bool galleryExists;
  } cases[] = {{"empty gallery", true}, {"missing gallery", false}};
  for (const Case& c : cases) {
    // Removed in both cases, so each starts from the same state and only the flag decides whether
    // an empty folder is made again.
    fs::remove_all(main + "/images");
    if (c.galleryExists) fs::create_directories(main + "/images");
    ProcessResult result = run();
    EXPECT_EQ(result.exitCode, 255) << c.name;
    Lines err = errorLines(result.err);
    // A missing folder adds one line in front. Its end is not fixed by the test, so only the
    // prefix is checked; it is then erased, and the two remaining lines are compared the same way
    // for both cases.
    if (!c.galleryExists) {
      ASSERT_EQ(err.size(), 3u) << c.name;
      EXPECT_EQ(err[0].rfind("Error reading directory: ", 0), 0u) << err[0];
      err.erase(err.begin());
    }
    EXPECT_EQ(err, (Lines{"图库中没有找到有效的图片文件！", "图库文件夹: " + main + "/images"})) << c.name;
    EXPECT_EQ(runLines(result.out), concat({header(), {"找到 0 张图片"}})) << c.name;
    // The run must end before it creates a database file.
    EXPECT_FALSE(fs::exists(main + "/image_features.db")) << c.name;
  }
}

TEST_F(RetrievalRun, AMissingModelEndsTheRunThroughTheOuterHandler) {
  addPhotos({"fruits.jpg"});
  ProcessResult result = run({});  // no options at all: this failure does not pause
  EXPECT_EQ(result.exitCode, 255);
  Lines err = errorLines(result.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err[0].rfind("程序执行出错: ", 0), 0u) << err[0];
  // Only the prefix and the model's path are required; the rest of the message is left open.
  EXPECT_NE(result.err.find(main + "/best.onnx"), std::string::npos) << result.err;
  Lines expectedOut = header();
  expectedOut.resize(7);  // up to the extractor line
  EXPECT_EQ(runLines(result.out), expectedOut);
}

TEST_F(RetrievalRun, AMissingQueryImageEndsTheRunThroughTheOuterHandler) {
  useModel(kClassifier);
  addPhotos({"fruits.jpg"});
  ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_EQ(errorLines(result.err), Lines{"程序执行出错: Could not load image: " + main + "/3.jpg"});
  Lines lines = runLines(result.out);
  ASSERT_FALSE(lines.empty());
  // The announcement is the last line, with no timing lines after it: the gallery has been indexed
  // by then, and the read of the query is what fails.
  EXPECT_EQ(lines.back(), "正在提取查询图片特征: " + main + "/3.jpg");
}

TEST_F(RetrievalRun, OptionsOverrideThePathsAndBadOptionsAreRefused) {
  useModel(kClassifier);
  addPhotos({"fruits.jpg", "apple.jpg"});
  const std::string other = main + "/elsewhere";
  fs::create_directories(other);
  // Nothing is left at the default gallery path, and no 3.jpg was made, so the run can succeed
  // only if the options are really used. The model still comes from the main directory.
  fs::rename(main + "/images", other + "/pics");
  fs::copy_file(kPhotos + "/apple.jpg", other + "/q.jpg");

  ProcessResult result = run({"--main-dir", main, "--gallery", other + "/pics", "--query", other + "/q.jpg", "--db",
                              other + "/f.db", "--pause", "0", "--top-k", "1"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  Lines lines = runLines(result.out);
  // Guards the fixed indexes below, as well as the one counted from the end.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "图库路径: " + other + "/pics");
  EXPECT_EQ(lines[3], "查询图片: " + other + "/q.jpg");
  EXPECT_EQ(lines[4], "数据库路径: " + other + "/f.db");
  EXPECT_TRUE(fs::exists(other + "/f.db"));
  EXPECT_EQ(lines.back(), "图像检索完成！");
  // The output ends with the last hit, a blank line and the closing line. The third line from the
  // end being hit 1 shows that --top-k 1 gave a single hit out of two images.
  EXPECT_EQ(lines[lines.size() - 3].rfind("1. ", 0), 0u);

  struct Case {
    std::vector<std::string> args;
    // Text that must occur in the error output, so that each case is refused for its own reason
    // and not just any.
    const char* problem;
  } bad[] = {
      {{"--top-k", "0"}, "--top-k"},
      {{"--top-k", "4097"}, "--top-k"},
      {{"--pause", "-5"}, "--pause"},
      {{"--no-pause", "--pause", "10"}, "excludes"},
      {{"--frobnicate"}, "frobnicate"},
  };
  for (const Case& c : bad) {
    ProcessResult refused = run(c.args);
    EXPECT_EQ(refused.exitCode, 255) << c.args[0];
    EXPECT_NE(refused.err.find(c.problem), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("Usage:"), std::string::npos) << refused.err;
    // Refused options must leave standard output empty, without even the first lines of a normal
    // run.
    EXPECT_EQ(refused.out, "") << c.args[0];
  }
  ProcessResult help = run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--keep-db"), std::string::npos);
}

TEST_F(RetrievalRun, QuietIndexingPrintsNoPerImageLineAndOneSummary) {
  useModel(kClassifier);
  addPhotos({"fruits.jpg", "apple.jpg", "baboon.jpg"});
  // A fourth gallery file that cannot be decoded: the summary must count 4 images with 1 failed,
  // and the database 3 records.
  std::ofstream(main + "/images/broken.jpg") << "not an image";
  useQuery(kPhotos + "/apple.jpg");

  const ProcessResult result = run({"--quiet", "--no-pause"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const Lines lines = runLines(result.out);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("] 已处理: "), std::string::npos) << line;
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "总耗时: N 毫秒"), 1) << "only the query's timing lines";
  EXPECT_NE(std::find(lines.begin(), lines.end(), "数据库记录数量: 3"), lines.end());
  static const std::regex summary(
      "^indexed: 4 images, 1 failed, [0-9]+\\.[0-9] images/s; read median [0-9.]+ ms p90 [0-9.]+ ms, prepare median "
      "[0-9.]+ ms p90 [0-9.]+ ms, inference median [0-9.]+ ms p90 [0-9.]+ ms, store median [0-9.]+ ms p90 [0-9.]+ ms$");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return std::regex_match(l, summary); }),
            1)
      << result.out;
  // Failures are still named; standard error is no terminal here, so no
  // progress line.
  const Lines errors = errorLines(result.err);
  ASSERT_EQ(errors.size(), 1u) << result.err;
  EXPECT_EQ(errors[0].rfind("处理失败 [", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("broken.jpg"), std::string::npos) << errors[0];
  ASSERT_GE(lines.size(), 9u);
  // With three hits the result block has 4 + 3 + 2 = 9 lines, so it starts nine from the end.
  // apple.jpg was the second photo added, hence the subfolder in its path.
  expectResults(lines, lines.size() - 9, 3, main + "/images/sub/apple.jpg");
}

// One query's hits as the runs report them: path and similarity, in rank
// order.
struct Hit {
  std::string path;
  double similarity;
};
using Hits = std::vector<Hit>;

// The hit lines of a text run, per query ("查询图片: Q" of the result block).
std::map<std::string, Hits> textHits(const std::string& out) {
  static const std::regex hit("^([0-9]+)\\. (.+) \\(相似度: (-?[0-9.]+(e[-+][0-9]+)?)\\)$");
  std::map<std::string, Hits> hits;
  std::string query;
  for (const std::string& line : testsupport::splitLines(out)) {
    std::smatch m;
    // The header prints a line of this form too, before any result. That does no harm: it only
    // sets the current query, and a map entry is made when a hit line follows. A query without
    // hits therefore has no entry here.
    if (line.rfind("查询图片: ", 0) == 0) {
      query = line.substr(std::string("查询图片: ").size());
    } else if (std::regex_match(line, m, hit)) {
      // Ranks must run 1, 2, 3 within each query, so the next rank is one more than the hits
      // already held.
      EXPECT_EQ(std::stoul(m[1]), hits[query].size() + 1) << line;
      hits[query].push_back({m[2], std::stod(m[3])});
    }
  }
  return hits;
}

std::map<std::string, Hits> jsonHits(const std::string& document) {
  const jsontest::Value json = jsontest::parse(document);
  EXPECT_EQ(json["schema"].text, "image-retrieval-search/1");
  std::map<std::string, Hits> hits;
  for (const jsontest::Value& query : json["queries"].items) {
    // The entry is made even when the hit list is empty, unlike in textHits().
    Hits& list = hits[query["path"].text];
    EXPECT_GT(query["total_ms"].number, 0) << query["path"].text;
    for (const jsontest::Value& hit : query["hits"].items) {
      EXPECT_EQ(hit["rank"].number, static_cast<double>(list.size() + 1));
      list.push_back({hit["path"].text, hit["similarity"].number});
    }
  }
  return hits;
}

// Each row after the header is one hit, and the query path in field 0 repeats over its hits. Meant
// for runs in which every query succeeded: a failed query's row has an empty similarity, on which
// std::stod throws.
std::map<std::string, Hits> csvHits(const std::string& document) {
  const std::vector<std::vector<std::string>> rows = jsontest::parseCsv(document);
  const std::vector<std::string> header = {"query", "read_ms", "prepare_ms", "inference_ms", "total_ms",
                                           "rank",  "path",    "similarity", "error"};
  EXPECT_EQ(rows.empty() ? std::vector<std::string>{} : rows[0], header);
  std::map<std::string, Hits> hits;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string>& fields = rows[i];
    if (fields.size() != header.size()) {
      // A fatal assertion cannot be used in a function that returns a value, so the bad row is
      // recorded as a failure and skipped before its fields are indexed.
      ADD_FAILURE() << "row " << i << " has " << fields.size() << " fields";
      continue;
    }
    Hits& list = hits[fields[0]];
    EXPECT_EQ(fields[5], std::to_string(list.size() + 1)) << fields[0];
    list.push_back({fields[6], std::stod(fields[7])});
  }
  return hits;
}

// Every similarity a document writes reads back as the very float: the text
// is what nine significant digits of the float it parses to give.
void expectEveryDigit(const std::vector<std::string>& similarities, const std::string& form) {
  // Without this check a document with no similarities would pass, as the loop would have nothing
  // to test.
  EXPECT_FALSE(similarities.empty()) << form;
  for (const std::string& text : similarities) {
    char reprinted[32];
    // Nine significant digits are enough to tell any two floats apart. The float nearest 0.1
    // prints as 0.100000001, so a document that wrote "0.1" for it fails, while "1" reprints as
    // "1" and passes.
    std::snprintf(reprinted, sizeof reprinted, "%.9g", static_cast<double>(std::strtof(text.c_str(), nullptr)));
    EXPECT_EQ(text, reprinted) << form << ": a similarity written with fewer digits than a float holds";
  }
}

std::vector<std::string> jsonSimilarityTexts(const std::string& document) {
  // Taken from the raw text, because a parsed number no longer shows how many digits were written.
  // The value runs up to the next comma, closing brace or white space.
  static const std::regex similarity("\"similarity\": ([^,}\\s]+)");
  std::vector<std::string> texts;
  for (auto it = std::sregex_iterator(document.begin(), document.end(), similarity); it != std::sregex_iterator(); ++it) {
    texts.push_back((*it)[1]);
  }
  return texts;
}

std::vector<std::string> csvSimilarityTexts(const std::string& document) {
  std::vector<std::string> texts;
  const std::vector<std::vector<std::string>> rows = jsontest::parseCsv(document);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // Field 7 is the similarity; it is empty in the row of a failed query, which is left out.
    if (rows[i].size() > 7 && !rows[i][7].empty()) texts.push_back(rows[i][7]);
  }
  return texts;
}

// The text form prints six significant digits, the documents every digit.
void expectSameHits(const std::map<std::string, Hits>& got, const std::map<std::string, Hits>& expected,
                    const std::string& form) {
  // Equal sizes here, together with each expected query being found below, mean that neither side
  // has a query the other lacks.
  ASSERT_EQ(got.size(), expected.size()) << form;
  for (const auto& [query, hits] : expected) {
    ASSERT_EQ(got.count(query), 1u) << form << ": no hits for " << query;
    const Hits& other = got.at(query);
    ASSERT_EQ(other.size(), hits.size()) << form << ": " << query;
    for (std::size_t j = 0; j < hits.size(); ++j) {
      EXPECT_EQ(other[j].path, hits[j].path) << form << ": " << query << " rank " << j + 1;
      // Six significant digits are off by at most half a unit in the sixth: 0.987654321 prints as
      // 0.987654, an error of about 3e-7. From 1 upward the allowance grows with the value; below
      // 1 it stays at 5e-6.
      EXPECT_NEAR(other[j].similarity, hits[j].similarity, 5e-6 * std::max(1.0, std::abs(hits[j].similarity)))
          << form << ": " << query << " rank " << j + 1;
    }
  }
}

TEST_F(RetrievalRun, ManyQueriesSearchAKeptDatabaseWithoutItsGalleryInEveryForm) {
  useModel(kClassifier);
  addPhotos({"fruits.jpg", "apple.jpg", "baboon.jpg", "orange.jpg", "board.jpg"});
  const Lines paths = gallery();
  ASSERT_EQ(paths.size(), 5u) << "the gallery scan did not find the images written";
  useQuery(paths[0]);
  ASSERT_EQ(run().exitCode, 0);
  // The gallery goes: the kept database is all the search needs.
  fs::rename(main + "/images", main + "/images.gone");
  const std::string shots = main + "/shots";
  fs::create_directories(shots + "/more");
  fs::copy_file(kPhotos + "/apple.jpg", shots + "/apple.jpg");
  fs::copy_file(kPhotos + "/butterfly.jpg", shots + "/more/butterfly.jpg");
  const Lines queries = {shots + "/apple.jpg", shots + "/more/butterfly.jpg", main + "/3.jpg"};

  // The reference: each query searched in a run of its own. The forms below must all give these
  // same hits.
  std::map<std::string, Hits> single;
  for (const std::string& query : queries) {
    const ProcessResult alone = run({"--keep-db", "--no-pause", "--top-k", "4", "--query", query});
    ASSERT_EQ(alone.exitCode, 0) << alone.err;
    // at() throws if the run printed no hits under this query's path, for example because it wrote
    // the path in another way.
    single[query] = textHits(alone.out).at(query);
    ASSERT_EQ(single[query].size(), 4u) << query;
  }

  // One folder, whose subfolder must be searched too, and one single file after the same option.
  const std::vector<std::string> many = {"--keep-db", "--no-pause", "--top-k", "4", "--queries", shots, main + "/3.jpg"};
  auto withForm = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = many;
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessResult result = run(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Both streams are checked, because a document on standard output moves the run's own lines to
    // standard error.
    EXPECT_EQ(result.out.find("正在扫描图库中的图片..."), std::string::npos) << "the gallery was scanned";
    EXPECT_EQ(result.err.find("正在扫描图库中的图片..."), std::string::npos) << "the gallery was scanned";
    return result;
  };

  const ProcessResult text = withForm({});
  EXPECT_EQ(errorLines(text.err), Lines{});
  EXPECT_EQ(testsupport::splitLines(text.out).back(), "图像检索完成！");
  expectSameHits(textHits(text.out), single, "text");

  // JSON and CSV on standard output: the document alone there, the run's
  // lines on standard error.
  const ProcessResult json = withForm({"--json", "-"});
  expectSameHits(jsonHits(json.out), single, "json");
  // Shows that the run's lines did move to standard error, and that all five records were found in
  // the kept database.
  EXPECT_NE(json.err.find("数据库已存在 5 条特征记录"), std::string::npos) << json.err;
  const ProcessResult csv = withForm({"--csv", "-"});
  expectSameHits(csvHits(csv.out), single, "csv");
  expectEveryDigit(jsonSimilarityTexts(json.out), "json");
  expectEveryDigit(csvSimilarityTexts(csv.out), "csv");

  // In files: the console as in a text run, each document in its file.
  const std::string jsonFile = main + "/results.json";
  const std::string csvFile = main + "/results.csv";
  const ProcessResult written = withForm({"--json", jsonFile, "--csv", csvFile});
  EXPECT_EQ(testsupport::splitLines(written.out).back(), "图像检索完成！");
  expectSameHits(textHits(written.out), single, "console beside the files");
  expectSameHits(jsonHits(testsupport::readWholeFile(jsonFile)), single, "json file");
  expectSameHits(csvHits(testsupport::readWholeFile(csvFile)), single, "csv file");
}

TEST_F(RetrievalRun, AQueryOfSeveralThatCannotBeReadIsReportedAndTheOthersAreSearched) {
  useModel(kClassifier);
  addPhotos({"fruits.jpg", "apple.jpg"});
  const Lines paths = gallery();
  ASSERT_EQ(paths.size(), 2u) << "the gallery scan did not find the images written";
  useQuery(paths[0]);
  ASSERT_EQ(run().exitCode, 0);
  const std::string broken = main + "/broken.jpg";
  std::ofstream(broken) << "not an image";
  const std::string file = main + "/results.json";

  const std::string csvFile = main + "/results.csv";
  const ProcessResult result =
      run({"--keep-db", "--no-pause", "--queries", broken, main + "/3.jpg", "--json", file, "--csv", csvFile});
  // One failed query makes the exit code 255 even though the other one is searched and written
  // out.
  EXPECT_EQ(result.exitCode, 255) << "a query was not searched";
  EXPECT_EQ(errorLines(result.err), Lines{"查询失败: " + broken + ": Could not load image: " + broken});
  const jsontest::Value json = jsontest::parse(testsupport::readWholeFile(file));
  const jsontest::Value& queries = json["queries"];
  ASSERT_EQ(queries.items.size(), 2u);
  // The failed query keeps its place in the document, with its reason and an empty hit list, so
  // the order still matches the command line.
  EXPECT_EQ(queries[0]["error"].text, "Could not load image: " + broken);
  EXPECT_EQ(queries[0]["hits"].items.size(), 0u);
  EXPECT_EQ(queries[1]["hits"].items.size(), 2u);
  EXPECT_EQ(queries[1]["hits"][0]["path"].text, paths[0]);
  // The failed query's CSV row has every column of the header, its reason
  // last; the other query one row per hit.
  const std::vector<std::vector<std::string>> rows = jsontest::parseCsv(testsupport::readWholeFile(csvFile));
  // The header, one row for the failed query and two for the hits of the other, which searches a
  // gallery of two images.
  ASSERT_EQ(rows.size(), 4u);
  for (const std::vector<std::string>& row : rows) EXPECT_EQ(row.size(), rows[0].size()) << row[0];
  EXPECT_EQ(rows[1], (std::vector<std::string>{broken, "", "", "", "", "", "", "", "Could not load image: " + broken}));
  EXPECT_EQ(rows[2][0], main + "/3.jpg");
  EXPECT_EQ(rows[2][8], "");
}

// The images of a --queries folder are searched in path order, whatever
// order the folder lists them in; class names may come from /dev/null.
TEST_F(RetrievalRun, AQueryFolderIsSearchedInPathOrder) {
  useModel(kClassifier);
  addPhotos({"fruits.jpg", "apple.jpg"});
  useQuery(kPhotos + "/apple.jpg");
  ASSERT_EQ(run().exitCode, 0);
  const std::string shots = main + "/shots";
  fs::create_directories(shots + "/m");
  // Made in an order far from the path order, so that a listing in the
  // order of making (or of hashing) shows.
  const Lines made = {shots + "/z.jpg", shots + "/m/q.jpg", shots + "/a.jpg", shots + "/y.jpg", shots + "/b.jpg",
                      shots + "/m/c.jpg", shots + "/x.jpg", shots + "/c.jpg"};
  for (const std::string& path : made) fs::copy_file(kPhotos + "/apple.jpg", path);
  // Plain string order puts the subfolder's files among the others: a, b, c, m/c, m/q, x, y, z.
  // Searching one folder completely before the next would not give this order.
  Lines sorted = made;
  std::sort(sorted.begin(), sorted.end());

  const ProcessResult result =
      run({"--keep-db", "--no-pause", "--classes", "/dev/null", "--queries", shots, "--json", "-"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  Lines searched;
  const jsontest::Value document = jsontest::parse(result.out);
  for (const jsontest::Value& query : document["queries"].items) searched.push_back(query["path"].text);
  EXPECT_EQ(searched, sorted);
}

TEST_F(RetrievalRun, QueriesAndOutputFilesThatCannotBeUsedStopTheRunFirst) {
  useModel(kClassifier);
  addPhotos({"fruits.jpg"});
  const Lines paths = gallery();
  ASSERT_EQ(paths.size(), 1u) << "the gallery scan did not find the image written";
  useQuery(paths[0]);
  ASSERT_EQ(run().exitCode, 0);
  const std::string db = main + "/image_features.db";
  // The runs below do not pass --keep-db, so unchanged bytes show that each stopped before it
  // touched the database.
  const std::string bytes = testsupport::readWholeFile(db);
  fs::create_directories(main + "/empty");
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--queries", main + "/nothing"}, "程序执行出错: 查询路径不存在: " + main + "/nothing"},
      {{"--queries", main + "/empty"}, "程序执行出错: 查询文件夹中没有图片: " + main + "/empty"},
      {{"--json", db}, "程序执行出错: an output may not be one of the inputs: " + db},
      {{"--csv", main + "/3.jpg"}, "程序执行出错: an output may not be one of the inputs: " + main + "/3.jpg"},
      {{"--json", main + "/no/such/folder.json"},
       "程序执行出错: cannot write " + main + "/no/such/folder.json: No such file or directory"},
      {{"--json", main + "/r.json", "--csv", main + "/./r.json"},
       "程序执行出错: two outputs name one file: " + main + "/r.json, " + main + "/./r.json"},
  };
  // The last case spells one file in two ways, with "/./" in the second, so comparing the output
  // paths as plain text would not catch it. The message repeats both as they were given.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--no-pause"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = run(args);
    EXPECT_EQ(result.exitCode, 255) << c.line;
    // The refusal must be the only line on standard error, apart from OpenCV's log.
    EXPECT_EQ(errorLines(result.err), Lines{c.line});
    EXPECT_EQ(testsupport::readWholeFile(db), bytes) << c.line << ": the database changed";
  }
}

}  // namespace
