// The retrieval run keeping its database: the real image-retrieval program
// on small main directories, with real networks, real database files and
// real second processes (another run, a connection holding a lock, a child
// killed part-way).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gallery/gallery.h"
#include "indexing/file_facts.h"
#include "indexing/gallery_indexer.h"
#include "indexing/model_fingerprint.h"
#include "search/index_file.h"
#include "store/database_file.h"
#include "testsupport/raw_database.h"
#include "testsupport/run_process.h"
#include "testsupport/stream_capture.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using Lines = std::vector<std::string>;

extern char** environ;

namespace {

// Networks that the tests copy in as best.onnx. The two classifiers both give 45 numbers, so the
// vector length cannot tell them apart; the brightness network gives 4. The detector stands for
// the plain table form where a test covers both forms, the first classifier for vec0.
const std::string kClassifier = std::string(MODELS_DIR) + "/classifier45.onnx";
const std::string kOtherClassifier = std::string(MODELS_DIR) + "/classifier45_other.onnx";
const std::string kBrightness = std::string(MODELS_DIR) + "/brightness_sqrt.onnx";
const std::string kDetector = std::string(MODELS_DIR) + "/detector.onnx";
const std::string kPhotos = OPENCV_SAMPLE_DATA_DIR;

std::string readFile(const std::string& path) { return testsupport::readWholeFile(path); }

// Standard error without OpenCV's log lines.
Lines errorLines(const std::string& err) { return testsupport::withoutOpenCvLog(err); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// rfind with position 0 can only match at the start of the line, so this is a prefix test that
// does not search the rest of the line.
int countLinesStartingWith(const std::string& text, const std::string& prefix) {
  int n = 0;
  for (const auto& line : testsupport::splitLines(text)) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// A connection of the test's own, with sqlite-vec loaded.
using Database = testsupport::RawDatabase;

using Child = testsupport::BackgroundProcess;

// Gives each test its own main directory with a model, class names and an empty images folder. The
// query 3.jpg is not there yet: a test must call useQuery before a run that is meant to succeed,
// and add its own images. The program is run as a separate process on that directory, so tests
// judge it by exit code, output and the files it leaves.
class KeptDatabase : public testing::Test {
 protected:
  // The path is made canonical because the tests compare whole paths from the output and the
  // database as strings, and a link in the temporary path could make equal files look different.
  // `main` is built from `dir` and `db` from `main`, so the members must stay declared in that
  // order.
  KeptDatabase() : main(fs::canonical(dir.path()).string()), db(main + "/image_features.db") {
    fs::create_directories(main + "/images");
    std::ofstream(main + "/cls.names") << "box\nfruit\n";
    useModel(kClassifier);
  }

  // Overwriting lets a test change the network between two runs on the same database; without the
  // option the second copy would throw.
  void useModel(const std::string& model) { fs::copy_file(model, main + "/best.onnx", fs::copy_options::overwrite_existing); }

  // Copies a sample photo into the gallery, under `as` when it is given, which may name
  // subfolders. An existing target makes copy_file throw, so a test that loops over cases empties
  // the images folder first. The returned path is the one expected in the output and in the rows.
  std::string addPhoto(const std::string& name, const std::string& as = "") {
    const std::string target = main + "/images/" + (as.empty() ? name : as);
    fs::create_directories(fs::path(target).parent_path());
    fs::copy_file(kPhotos + "/" + name, target);
    return target;
  }

  // A flat-coloured image written here (B, G, R).
  std::string addFlat(const std::string& name, cv::Scalar colour) {
    // The matrix is 48 rows by 64 columns, so the image is 64 wide and 48 high. The extension in
    // `name` chooses the format; PNG keeps the colour exactly, where JPEG could shift it.
    const std::string target = main + "/images/" + name;
    cv::imwrite(target, cv::Mat(48, 64, CV_8UC3, colour));
    return target;
  }

  void useQuery(const std::string& source) { fs::copy_file(source, main + "/3.jpg", fs::copy_options::overwrite_existing); }

  // Without --no-pause every successful run would wait out the pause after its results, 100
  // seconds by default. The extra arguments come after the fixed ones.
  std::vector<std::string> command(std::vector<std::string> extra) const {
    std::vector<std::string> args = {IMAGE_RETRIEVAL_EXE, "--main-dir", main, "--no-pause"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  ProcessResult run(std::vector<std::string> extra = {}) { return testsupport::runProcess(command(extra)); }

  // The hits printed: path and similarity, in order.
  static std::vector<std::pair<std::string, double>> hits(const std::string& out) {
    // The path group is greedy and runs to the last similarity bracket, so a path with brackets of
    // its own is still read whole. nan and inf are accepted on purpose: a bad similarity then
    // appears as a hit and fails a check, instead of dropping out of the list unnoticed.
    static const std::regex hit("^[0-9]+\\. (.+) \\(相似度: (-?[0-9.]+(e[-+][0-9]+)?|nan|-nan|inf)\\)$");
    std::vector<std::pair<std::string, double>> result;
    for (const auto& line : testsupport::splitLines(out)) {
      std::smatch m;
      if (std::regex_match(line, m, hit)) result.emplace_back(m[1], std::stod(m[2]));
    }
    return result;
  }

  testsupport::TempDir dir;
  std::string main;
  std::string db;
};

TEST_F(KeptDatabase, VectorsWithANaNAreRefusedAndNeverRankFirst) {
  useModel(kBrightness);
  const std::string dark1 = addFlat("dark1.png", {20, 30, 40});
  const std::string apple = addPhoto("apple.jpg");
  const std::string dark2 = addFlat("dark2.png", {60, 50, 40});
  const std::string bright = addFlat("bright.png", {200, 210, 220});
  addPhoto("baboon.jpg");
  useQuery(apple);

  ProcessResult result = run({"--top-k", "10"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const Lines paths = gallery::findImageFiles(main + "/images");
  Lines expectedErr;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i] == dark1 || paths[i] == dark2) {
      expectedErr.push_back("处理失败 [" + std::to_string(i + 1) + "]: " + paths[i] + " (特征含非有限值)");
    }
  }
  EXPECT_EQ(errorLines(result.err), expectedErr);
  EXPECT_TRUE(contains(result.out, "成功处理图片数量: 3\n")) << result.out;
  EXPECT_TRUE(contains(result.out, "数据库记录数量: 3\n")) << result.out;
  const auto found = hits(result.out);
  ASSERT_EQ(found.size(), 3u) << result.out;
  EXPECT_EQ(found[0].first, apple);
  EXPECT_EQ(found[0].second, 1.0);
  for (std::size_t i = 1; i < found.size(); ++i) {
    EXPECT_LT(found[i].second, 1.0) << found[i].first;
    EXPECT_NE(found[i].first, dark1);
    EXPECT_NE(found[i].first, dark2);
  }

  // A query whose vector holds a NaN is an error naming it.
  useQuery(dark1);
  result = run({"--keep-db"});
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_EQ(errorLines(result.err), Lines{"查询图片特征含非有限值（NaN 或无穷大）: " + main + "/3.jpg"});
  EXPECT_FALSE(contains(result.out, "搜索结果"));
}

TEST_F(KeptDatabase, ASecondRunOnTheSameDatabaseStopsAtOnce) {
  for (int i = 0; i < 40; ++i) addPhoto(i % 2 == 0 ? "apple.jpg" : "baboon.jpg", "p" + std::to_string(i) + ".jpg");
  useQuery(kPhotos + "/apple.jpg");

  // The second run starts once the first holds the database (it has stored
  // a row) and is held still, so the first cannot be done before the second
  // tries, however loaded the machine.
  Child first(command({"--commit-every", "4"}));
  ASSERT_TRUE(first.waitForOutput("[1/40]")) << first.err();
  first.send(SIGSTOP);
  ProcessResult loser = run({"--commit-every", "4"});
  // The first run must be continued before wait(), which would otherwise block on a stopped
  // process. No ASSERT stands between the stop and this line, so a failed check cannot leave the
  // child stopped.
  first.send(SIGCONT);
  ProcessResult winner = first.wait();
  const std::string refusal = "数据库正被另一个运行使用: " + db + " (" + db + ".lock)";
  // The second stops before its header, before touching the file.
  EXPECT_EQ(winner.exitCode, 0) << winner.err;
  EXPECT_EQ(loser.exitCode, 255) << loser.out;
  EXPECT_EQ(errorLines(loser.err), Lines{refusal});
  EXPECT_FALSE(contains(loser.out, "KALDERON")) << loser.out;
  EXPECT_TRUE(contains(winner.out, "数据库记录数量: 40\n")) << winner.out;
  Database check(db);
  // Exactly 40 rows show that the refused run neither deleted the file under the first run nor
  // added rows of its own.
  EXPECT_EQ(check.value("SELECT COUNT(*) FROM image_features;"), "40");
  EXPECT_EQ(check.value("PRAGMA integrity_check;"), "ok");
}

// A typo in an option, a network that does not fit or an empty gallery
// stops the run before the database it would rebuild is touched; an input
// that cannot be read at all leaves no lock file either.
TEST_F(KeptDatabase, EveryInputIsCheckedBeforeTheDatabaseIsDeleted) {
  addPhoto("apple.jpg");
  addPhoto("baboon.jpg");
  useQuery(kPhotos + "/apple.jpg");
  ASSERT_EQ(run().exitCode, 0);
  const std::string before = readFile(db);
  fs::create_directories(main + "/empty");
  // `leavesNoLock` marks the inputs that must be rejected before the lock is taken. False makes no
  // demand: such a run may leave DB.lock behind, and the test does not look.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool leavesNoLock;
  } cases[] = {
      {"a missing model", {"--model", main + "/none.onnx"}, true},
      {"a model that does not take the input",
       {"--model", std::string(MODELS_DIR) + "/fixed_224.onnx", "--input-size", "640x640"}, false},
      {"a missing gallery", {"--gallery", main + "/none"}, false},
      {"an empty gallery", {"--gallery", main + "/empty"}, false},
      {"a missing query", {"--query", main + "/none.jpg"}, true},
      {"a missing --classes file", {"--classes", main + "/none.names"}, true},
  };
  for (const Case& c : cases) {
    // The earlier successful run can leave its lock file, which would spoil the check below. It is
    // removed once per case, so in the marked cases the first mode must leave none for the second
    // mode to pass as well.
    fs::remove(db + ".lock");
    for (const char* mode : {"", "--update"}) {
      std::vector<std::string> args = c.args;
      // An empty mode means the default run. It must not be pushed, or the program would receive
      // an empty string as an argument. The other mode loops in these tests do the same.
      if (*mode != '\0') args.push_back(mode);
      ProcessResult result = run(args);
      EXPECT_EQ(result.exitCode, 255) << c.name << " " << mode;
      EXPECT_EQ(readFile(db), before) << c.name << " " << mode;
      EXPECT_FALSE(contains(result.out, "正在初始化SQLite-Vec数据库")) << c.name << " " << mode;
      if (c.leavesNoLock) {
        EXPECT_FALSE(fs::exists(db + ".lock")) << c.name << " " << mode;
      }
    }
  }
}

// The lock belongs to the database file, not to its spelling: a second
// writer that reaches the same file through a link, or after DB.lock was
// deleted, stops, and the first run's rows are stored once.
TEST_F(KeptDatabase, TheLockGoesWithTheFileNotItsSpelling) {
  for (int i = 0; i < 40; ++i) addPhoto(i % 2 == 0 ? "apple.jpg" : "baboon.jpg", "p" + std::to_string(i) + ".jpg");
  useQuery(kPhotos + "/apple.jpg");
  const std::string link = main + "/link.db";
  // The database does not exist yet, so the link dangles until the first run has created its
  // target; creating a symlink does not require one.
  fs::create_symlink(db, link);
  // The refusals differ in the path in brackets, which is the file whose lock stopped the second
  // run. Through the link it is the lock file beside the real database. With the lock file gone it
  // is the database itself, so a lock on that file has to do the work.
  struct Case {
    const char* name;
    std::string secondPath;
    bool deleteLockFile;
    std::string refusal;
  } cases[] = {
      {"a link to the database", link, false, "数据库正被另一个运行使用: " + link + " (" + db + ".lock)"},
      {"the lock file deleted meanwhile", db, true, "数据库正被另一个运行使用: " + db + " (" + db + ")"},
  };
  for (const Case& c : cases) {
    fs::remove(db);
    Child first(command({"--db", db, "--commit-every", "4"}));
    ASSERT_TRUE(first.waitForOutput("[1/40]")) << c.name << first.err();
    first.send(SIGSTOP);  // held still, with its locks, while the second run tries
    // Deleting the file does not release the first run's lock, but that lock now belongs to a file
    // without a name. A second run would create a new DB.lock and obtain it at once, so the lock
    // file alone could not stop it.
    if (c.deleteLockFile) fs::remove(db + ".lock");
    ProcessResult second = run({"--db", c.secondPath, "--update"});
    first.send(SIGCONT);
    ProcessResult firstResult = first.wait();
    EXPECT_EQ(firstResult.exitCode, 0) << c.name << firstResult.err;
    EXPECT_EQ(second.exitCode, 255) << c.name << second.out;
    EXPECT_EQ(errorLines(second.err), Lines{c.refusal}) << c.name;
    Database check(db);
    EXPECT_EQ(check.value("SELECT COUNT(*) FROM image_features;"), "40") << c.name;
    // Comparing the distinct paths with the row count catches a gallery stored twice, which a
    // mixture of two writers could produce.
    EXPECT_EQ(check.value("SELECT COUNT(DISTINCT image_path) FROM image_features;"), "40") << c.name;
  }
  EXPECT_FALSE(fs::exists(link + ".lock")) << "one lock file, beside the file itself";
}

// A rebuild through a link rebuilds the file it names and leaves the link.
TEST_F(KeptDatabase, ARebuildThroughALinkKeepsTheLink) {
  addPhoto("apple.jpg");
  addPhoto("baboon.jpg");
  useQuery(kPhotos + "/apple.jpg");
  fs::create_directories(main + "/kept");
  const std::string target = main + "/kept/real.db";
  const std::string link = main + "/link.db";
  fs::create_symlink(target, link);
  // In the first pass the link points to a file that does not exist, and the program must create
  // it at the target. In the second pass a default run rebuilds over an existing database;
  // deleting the path as given would remove the link and put a plain file in its place.
  for (const char* pass : {"first build", "rebuild"}) {
    ProcessResult result = run({"--db", link});
    EXPECT_EQ(result.exitCode, 0) << pass << result.err;
    EXPECT_TRUE(fs::is_symlink(link)) << pass;
    EXPECT_EQ(fs::read_symlink(link), target) << pass;
    EXPECT_EQ(Database(target).value("SELECT COUNT(*) FROM image_features;"), "2") << pass;
    EXPECT_TRUE(fs::exists(target + ".lock")) << pass;
    EXPECT_FALSE(fs::exists(link + ".lock")) << pass;
  }
}

// A database in a folder the user may not write is searched read-only,
// with a line saying so; nothing is written there.
TEST_F(KeptDatabase, ADatabaseInAFolderTheUserMayNotWriteIsSearchedReadOnly) {
  // Only root may switch to another user through setpriv, and root itself could write to the
  // folder, so the read-only path cannot be reached in any other way here.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  addPhoto("apple.jpg");
  addPhoto("baboon.jpg");
  useQuery(kPhotos + "/apple.jpg");
  ASSERT_EQ(run().exitCode, 0);
  const std::string shelf = main + "/shelf";
  fs::create_directories(shelf);
  const std::string kept = shelf + "/kept.db";
  fs::copy_file(db, kept);
  // Mode 0755 on the temporary directory lets the other user pass through it to the program's
  // inputs. The shelf stays owned by root, so that user can read the database but create nothing
  // beside it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string before = readFile(kept);
  // The supplementary groups are dropped as well, since one kept from root could still grant write
  // access to the folder.
  std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  const std::vector<std::string> program = command({"--db", kept, "--keep-db"});
  args.insert(args.end(), program.begin(), program.end());
  ProcessResult result = testsupport::runProcess(args);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(errorLines(result.err), Lines{"数据库所在位置不可写（无法创建锁文件），以只读方式打开: " + kept});
  EXPECT_TRUE(contains(result.out, "数据库已存在 2 条特征记录\n")) << result.out;
  EXPECT_EQ(hits(result.out).at(0).first, main + "/images/apple.jpg");
  EXPECT_EQ(readFile(kept), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(shelf), fs::directory_iterator()), 1) << "no lock, no journal";
}

// A database inside the gallery folder is built there, kept and used by
// the next runs, and never scanned as an image.
TEST_F(KeptDatabase, ADatabaseInsideTheGalleryIsKeptNotRefused) {
  addPhoto("apple.jpg");
  addPhoto("baboon.jpg");
  useQuery(kPhotos + "/apple.jpg");
  const std::string inside = main + "/images/gallery.db";
  // The two empty modes are not a slip: the first run builds the database, and the second finds it
  // already lying in the gallery and must rebuild it. The kept and the updating run then use that
  // file.
  for (const char* mode : {"", "", "--keep-db", "--update"}) {
    std::vector<std::string> args = {"--db", inside};
    if (*mode != '\0') args.push_back(mode);
    ProcessResult result = run(args);
    EXPECT_EQ(result.exitCode, 0) << mode << result.err;
    // The gallery has two photos, so a count of three would mean that the database file had been
    // taken for an image.
    EXPECT_FALSE(contains(result.out, "找到 3 张图片")) << mode << ": the database is no image";
    EXPECT_EQ(Database(inside).value("SELECT COUNT(*) FROM image_features;"), "2") << mode;
  }
}

TEST_F(KeptDatabase, ADatabasePathNamingAnotherFileIsRefusedAndTheFileKept) {
  const std::string image = addPhoto("apple.jpg");
  const std::string empty = main + "/images/empty.jpg";
  // Creates a file of zero length. An empty file is otherwise acceptable as a database path, so
  // this case is refused only because the file belongs to the gallery.
  std::ofstream(empty).flush();
  useQuery(kPhotos + "/baboon.jpg");
  const std::string notes = main + "/notes.txt";
  std::ofstream(notes) << "gallery notes\n";
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"a text file", notes},
      {"the model", main + "/best.onnx"},
      {"the class names", main + "/cls.names"},
      {"the query", main + "/3.jpg"},
      {"a gallery image", image},
      {"an empty gallery file", empty},
  };
  // Every path is tried in all three modes, because the default run would delete the file while
  // the other two would open it. Unchanged bytes and no lock file show that the refusal comes
  // before either step.
  for (const Case& c : cases) {
    const std::string before = readFile(c.path);
    for (const char* mode : {"", "--keep-db", "--update"}) {
      std::vector<std::string> args = {"--db", c.path};
      if (*mode != '\0') args.push_back(mode);
      ProcessResult result = run(args);
      EXPECT_EQ(result.exitCode, 255) << c.name << " " << mode;
      EXPECT_EQ(errorLines(result.err), Lines{"not an SQLite database, left as it is: " + c.path}) << c.name << " " << mode;
      EXPECT_EQ(readFile(c.path), before) << c.name << " " << mode;
      EXPECT_FALSE(fs::exists(c.path + ".lock")) << c.name;
    }
  }
}

TEST_F(KeptDatabase, AKeptDatabaseMustComeFromTheSameModel) {
  addPhoto("apple.jpg");
  addPhoto("baboon.jpg");
  useQuery(kPhotos + "/apple.jpg");
  ASSERT_EQ(run().exitCode, 0);
  Database(db).exec("SELECT 1;");
  const store::StoreMetadata built = indexing::describeModel(kClassifier);

  struct Case {
    const char* name;
    std::string model;
    int vectorLength;
  } others[] = {{"same vector length", kOtherClassifier, 45}, {"another vector length", kBrightness, 4}};
  for (const Case& c : others) {
    useModel(c.model);
    const store::StoreMetadata current = indexing::describeModel(c.model);
    for (const char* mode : {"--keep-db", "--update"}) {
      ProcessResult result = run({mode});
      EXPECT_EQ(result.exitCode, 255) << c.name << " " << mode;
      EXPECT_EQ(errorLines(result.err),
                Lines{"数据库由另一个模型建立: " + db + ": 数据库记录 sha256 " + built.modelSha256 + ", " +
                      std::to_string(built.modelSize) + " bytes; 当前模型 " + main + "/best.onnx sha256 " +
                      current.modelSha256 + ", " + std::to_string(current.modelSize) +
                      " bytes（用 --rebuild-if-model-changed 重建）"})
          << c.name << " " << mode;
    }
  }

  // Asked to, the run rebuilds for the new model and records it.
  useModel(kOtherClassifier);
  ProcessResult rebuilt = run({"--keep-db", "--rebuild-if-model-changed"});
  EXPECT_EQ(rebuilt.exitCode, 0) << rebuilt.err;
  EXPECT_TRUE(contains(rebuilt.out, "模型已更换，重建数据库: " + db + "\n"));
  EXPECT_TRUE(contains(rebuilt.out, "重新构建数据库...\n"));
  EXPECT_TRUE(contains(rebuilt.out, "数据库记录数量: 2\n"));
  Database check(db);
  EXPECT_EQ(check.value("SELECT value FROM database_info WHERE key='model_sha256';"),
            indexing::describeModel(kOtherClassifier).modelSha256);
  EXPECT_EQ(check.value("SELECT value FROM database_info WHERE key='vector_length';"), "45");
  EXPECT_EQ(check.value("SELECT value FROM database_info WHERE key='table_form';"), "vec0");
  EXPECT_EQ(check.value("SELECT value FROM database_info WHERE key='network_input';"), "1x3x640x640");
}

TEST_F(KeptDatabase, AKeptDatabaseMustComeFromTheSamePreprocessing) {
  addPhoto("apple.jpg");
  addPhoto("baboon.jpg");
  useQuery(kPhotos + "/apple.jpg");
  ASSERT_EQ(run().exitCode, 0);
  Database built(db);
  EXPECT_EQ(built.value("SELECT value FROM database_info WHERE key='preprocessing';"),
            "stretch, RGB, mean 0,0,0, std 255,255,255");
  EXPECT_EQ(built.value("SELECT value FROM database_info WHERE key='decode';"), "full");
  EXPECT_EQ(built.value("SELECT value FROM database_info WHERE key='pooling';"), "none");
  const std::string recorded = "1x3x640x640, stretch, RGB, mean 0,0,0, std 255,255,255";

  // Each refusal names the options that would match the database.
  struct Case {
    std::vector<std::string> options;
    std::string current;
    std::string matching;
  } others[] = {
      {{"--mean", "1,2,3"}, "1x3x640x640, stretch, RGB, mean 1,2,3, std 255,255,255", "--mean 0,0,0"},
      {{"--std", "127.5,127.5,127.5"}, "1x3x640x640, stretch, RGB, mean 0,0,0, std 127.5,127.5,127.5",
       "--std 255,255,255"},
      {{"--resize", "letterbox"}, "1x3x640x640, letterbox, RGB, mean 0,0,0, std 255,255,255", "--resize stretch"},
      {{"--bgr"}, "1x3x640x640, stretch, BGR, mean 0,0,0, std 255,255,255", "without --bgr"},
      {{"--normalize"}, "1x3x640x640, stretch, RGB, mean 0,0,0, std 255,255,255, pooling none, L2",
       "without --normalize"},
      {{"--decode", "reduced"}, "1x3x640x640, stretch, RGB, mean 0,0,0, std 255,255,255, decode reduced",
       "--decode full"},
  };
  for (const Case& c : others) {
    for (const char* mode : {"--keep-db", "--update"}) {
      std::vector<std::string> args = c.options;
      args.push_back(mode);
      ProcessResult result = run(args);
      EXPECT_EQ(result.exitCode, 255) << c.current << " " << mode;
      EXPECT_EQ(errorLines(result.err),
                Lines{"数据库由另一种预处理建立: " + db + ": 数据库记录 " + recorded + "; 当前预处理 " + c.current +
                      (c.matching.empty() ? "（用 --rebuild-if-model-changed 重建）"
                                          : "（与数据库相符的选项: " + c.matching +
                                                "，或不给出这些选项；或用 --rebuild-if-model-changed 重建）")})
          << c.current << " " << mode;
    }
  }
  // The same preprocessing spelt out is the same.
  EXPECT_EQ(run({"--keep-db", "--mean", "0,0,0", "--resize", "stretch", "--decode", "full"}).exitCode, 0);

  // Asked to, the run rebuilds with the new preprocessing and records it.
  ProcessResult rebuilt = run({"--keep-db", "--rebuild-if-model-changed", "--bgr"});
  EXPECT_EQ(rebuilt.exitCode, 0) << rebuilt.err;
  EXPECT_TRUE(contains(rebuilt.out, "预处理已更换，重建数据库: " + db + "\n"));
  EXPECT_TRUE(contains(rebuilt.out, "数据库记录数量: 2\n"));
  EXPECT_EQ(Database(db).value("SELECT value FROM database_info WHERE key='preprocessing';"),
            "stretch, BGR, mean 0,0,0, std 255,255,255");
}

// The decoding is recorded beside the preprocessing: a database made with
// reduced decoding is refused for an update in full, is updated and kept
// reduced when --decode is left out, and one whose record predates the field
// counts as decoded in full.
TEST_F(KeptDatabase, ADatabaseIsUpdatedOnlyWithTheDecodingItWasMadeWith) {
  addPhoto("apple.jpg");
  addPhoto("baboon.jpg");
  useQuery(kPhotos + "/apple.jpg");
  ASSERT_EQ(run({"--decode", "reduced"}).exitCode, 0);
  EXPECT_EQ(Database(db).value("SELECT value FROM database_info WHERE key='decode';"), "reduced");
  const std::string full = "1x3x640x640, stretch, RGB, mean 0,0,0, std 255,255,255";
  const std::string reduced = full + ", decode reduced";
  const std::string before = testsupport::readWholeFile(db);
  ProcessResult refused = run({"--update", "--decode", "full"});
  EXPECT_EQ(refused.exitCode, 255);
  EXPECT_EQ(errorLines(refused.err), Lines{"数据库由另一种预处理建立: " + db + ": 数据库记录 " + reduced + "; 当前预处理 " +
                                           full + "（与数据库相符的选项: --decode reduced，或不给出这些选项；或用 "
                                           "--rebuild-if-model-changed 重建）"});
  EXPECT_EQ(testsupport::readWholeFile(db), before) << "the refused update changed the database";
  EXPECT_EQ(run({"--update", "--decode", "reduced"}).exitCode, 0);
  // Left out, the decoding is the recorded one, for a kept and an updated
  // database alike (a new photo is decoded the same way).
  EXPECT_EQ(run({"--keep-db"}).exitCode, 0);
  addPhoto("fruits.jpg");
  ProcessResult updated = run({"--update"});
  EXPECT_EQ(updated.exitCode, 0) << updated.err;
  EXPECT_EQ(Database(db).value("SELECT value FROM database_info WHERE key='decode';"), "reduced");

  // An older record: no decoding recorded stands for full.
  ASSERT_EQ(run().exitCode, 0);
  Database(db).exec("DELETE FROM database_info WHERE key='decode';");
  EXPECT_EQ(run({"--update"}).exitCode, 0);
  refused = run({"--update", "--decode", "reduced"});
  EXPECT_EQ(refused.exitCode, 255);
  EXPECT_EQ(errorLines(refused.err), Lines{"数据库由另一种预处理建立: " + db + ": 数据库记录 " + full + "; 当前预处理 " +
                                           reduced + "（与数据库相符的选项: --decode full，或不给出这些选项；或用 "
                                           "--rebuild-if-model-changed 重建）"});
}

// A network declared 1x3x240x320 is fed 320 wide and 240 high, and records
// it so; --input-size is width x height.
TEST_F(KeptDatabase, ANonSquareNetworkIsRecordedWidthByHeight) {
  addPhoto("apple.jpg");
  addPhoto("baboon.jpg");
  useQuery(kPhotos + "/apple.jpg");
  useModel(std::string(MODELS_DIR) + "/fixed_320x240.onnx");
  ProcessResult built = run();
  ASSERT_EQ(built.exitCode, 0) << built.err;
  EXPECT_EQ(Database(db).value("SELECT value FROM database_info WHERE key='network_input';"), "1x3x240x320");
  EXPECT_EQ(run({"--input-size", "320x240"}).exitCode, 0);
  EXPECT_EQ(Database(db).value("SELECT value FROM database_info WHERE key='network_input';"), "1x3x240x320");
  ProcessResult turned = run({"--input-size", "240x320"});
  EXPECT_EQ(turned.exitCode, 255) << "240 wide and 320 high does not fit";
  EXPECT_NE(turned.err.find("1x3x320x240"), std::string::npos) << turned.err;
}

TEST_F(KeptDatabase, AKeptDatabaseFeedsTheNetworkAsItWasMade) {
  useModel(std::string(MODELS_DIR) + "/dynamic_input.onnx");
  addPhoto("apple.jpg");
  addPhoto("baboon.jpg");
  addPhoto("fruits.jpg");
  useQuery(kPhotos + "/orange.jpg");
  const std::string contract = "224x224, center-crop, RGB, mean 123.675,116.28,103.53, std 58.395,57.12,57.375";
  ProcessResult built = run({"--input-size", "224x224", "--resize", "center-crop", "--mean", "123.675,116.28,103.53",
                             "--std", "58.395,57.12,57.375"});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  EXPECT_TRUE(contains(built.out, "Network input: 224x224, center-crop (option), RGB (default), mean "
                                  "123.675,116.28,103.53, std 58.395,57.12,57.375 (option)\n"))
      << built.out;
  const auto builtHits = hits(built.out);
  ASSERT_EQ(builtHits.size(), 3u);

  // Without options the database's contract is used, and the line says so.
  for (const char* mode : {"--keep-db", "--update"}) {
    ProcessResult kept = run({mode});
    EXPECT_EQ(kept.exitCode, 0) << mode << ": " << kept.err;
    EXPECT_TRUE(contains(kept.out, "Network input: " + contract + " (database)\n")) << mode << ": " << kept.out;
    EXPECT_EQ(hits(kept.out), builtHits) << mode;
  }
  // An option that agrees is taken as given; one that contradicts is refused
  // naming both and the option that matches.
  ProcessResult agreeing = run({"--keep-db", "--input-size", "224x224"});
  EXPECT_EQ(agreeing.exitCode, 0) << agreeing.err;
  EXPECT_TRUE(contains(agreeing.out, "Network input: 224x224 (option), center-crop, RGB, mean 123.675,116.28,103.53, "
                                     "std 58.395,57.12,57.375 (database)\n"))
      << agreeing.out;
  ProcessResult contradicting = run({"--keep-db", "--input-size", "320x320"});
  EXPECT_EQ(contradicting.exitCode, 255);
  EXPECT_EQ(errorLines(contradicting.err),
            Lines{"数据库由另一种预处理建立: " + db + ": 数据库记录 1x3x224x224, center-crop, RGB, mean "
                  "123.675,116.28,103.53, std 58.395,57.12,57.375; 当前预处理 1x3x320x320, center-crop, RGB, mean "
                  "123.675,116.28,103.53, std 58.395,57.12,57.375（与数据库相符的选项: --input-size 224x224，"
                  "或不给出这些选项；或用 --rebuild-if-model-changed 重建）"});
  // A rebuild starts from the network's own defaults again.
  ProcessResult rebuilt = run();
  EXPECT_EQ(rebuilt.exitCode, 0) << rebuilt.err;
  EXPECT_FALSE(contains(rebuilt.out, "Network input: ")) << rebuilt.out;
  EXPECT_EQ(Database(db).value("SELECT value FROM database_info WHERE key='network_input';"), "1x3x640x640");
}

TEST_F(KeptDatabase, ANetworkCarryingItsContractIsFedByItWithoutOptions) {
  addPhoto("apple.jpg");
  addPhoto("baboon.jpg");
  useQuery(kPhotos + "/orange.jpg");
  useModel(std::string(MODELS_DIR) + "/contract_declared.onnx");
  // The plain run prints the lines it always printed, and feeds the network
  // as its file says; with any option the line says what it feeds and why.
  ProcessResult plain = run();
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_FALSE(contains(plain.out, "Network input: ")) << plain.out;
  ProcessResult result = run({"--top-k", "2"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "Network input: 224x224, center-crop, BGR, mean 123.675,116.28,103.53, "
                                   "std 58.395,57.12,57.375 (network file)\n"))
      << result.out;
  Database built(db);
  EXPECT_EQ(built.value("SELECT value FROM database_info WHERE key='network_input';"), "1x3x224x224");
  EXPECT_EQ(built.value("SELECT value FROM database_info WHERE key='preprocessing';"),
            "center-crop, BGR, mean 123.675,116.28,103.53, std 58.395,57.12,57.375");
  // An option still wins over the file.
  ProcessResult given = run({"--input-size", "96x64"});
  EXPECT_EQ(given.exitCode, 0) << given.err;
  EXPECT_TRUE(contains(given.out, "Network input: 96x64 (option), center-crop, BGR, mean 123.675,116.28,103.53, "
                                  "std 58.395,57.12,57.375 (network file)\n"))
      << given.out;

  // A property with a bad value ends the run with one line naming it and the file.
  useModel(std::string(MODELS_DIR) + "/contract_bad_std.onnx");
  ProcessResult bad = run();
  EXPECT_EQ(bad.exitCode, 255);
  EXPECT_EQ(errorLines(bad.err), Lines{"程序执行出错: " + main + "/best.onnx: metadata property std is \"58,0,57\", "
                                       "not three numbers R,G,B, each above 0"});
}

// A feature-map network pooled one way: the record names the pooling, and
// another pooling is refused naming both, as other preprocessing is.
TEST_F(KeptDatabase, APooledDatabaseIsRefusedForAnotherPooling) {
  useModel(std::string(MODELS_DIR) + "/dynamic_batch.onnx");  // batch x 12 x 20 x 20
  addPhoto("apple.jpg");
  addPhoto("baboon.jpg");
  useQuery(kPhotos + "/apple.jpg");
  ASSERT_EQ(run({"--pooling", "gem"}).exitCode, 0);
  Database built(db);
  EXPECT_EQ(built.value("SELECT value FROM database_info WHERE key='pooling';"), "gem:3");
  EXPECT_EQ(built.value("SELECT value FROM database_info WHERE key='vector_length';"), "12");

  const std::string input = "1x3x640x640, stretch, RGB, mean 0,0,0, std 255,255,255";
  for (const char* mode : {"--keep-db", "--update"}) {
    ProcessResult other = run({"--pooling", "avg", mode});
    EXPECT_EQ(other.exitCode, 255) << mode;
    EXPECT_EQ(errorLines(other.err), Lines{"数据库由另一种预处理建立: " + db + ": 数据库记录 " + input +
                                           ", pooling gem:3; 当前预处理 " + input +
                                           ", pooling avg（与数据库相符的选项: --pooling gem:3，或不给出这些选项；或用 "
                                           "--rebuild-if-model-changed 重建）"})
        << mode;
    EXPECT_EQ(run({"--pooling", "gem:3", mode}).exitCode, 0) << mode;
    // Left out, the pooling is the recorded one.
    ProcessResult recorded = run({mode});
    EXPECT_EQ(recorded.exitCode, 0) << mode << "\n" << recorded.err;
  }
}

TEST_F(KeptDatabase, PoolingAVectorOutputIsRefusedWithOneLine) {
  addPhoto("apple.jpg");
  useQuery(kPhotos + "/apple.jpg");
  ProcessResult refused = run({"--pooling", "max"});
  EXPECT_EQ(refused.exitCode, 255);
  const Lines lines = errorLines(refused.err);
  ASSERT_EQ(lines.size(), 1u) << refused.err;
  EXPECT_TRUE(contains(lines[0], "--pooling max needs feature-map outputs (N x C x H x W), and output 0 is 1x45"))
      << lines[0];
  EXPECT_FALSE(fs::exists(db));
}

TEST_F(KeptDatabase, AnOlderDatabaseIsKeptWithAWarningButNotAcrossVectorLengths) {
  addPhoto("apple.jpg");
  addPhoto("baboon.jpg");
  useQuery(kPhotos + "/apple.jpg");
  ASSERT_EQ(run().exitCode, 0);
  // Dropping both tables leaves the feature rows alone, which is how a database without any model
  // record looks to the program.
  Database(db).exec("DROP TABLE database_info; DROP TABLE gallery_files;");

  ProcessResult kept = run({"--keep-db"});
  EXPECT_EQ(kept.exitCode, 0) << kept.err;
  EXPECT_EQ(errorLines(kept.err), Lines{"警告: 数据库没有模型记录（旧版数据库），按原样使用: " + db});
  EXPECT_TRUE(contains(kept.out, "数据库已存在 2 条特征记录\n"));

  // With no recorded hash, the vector length is the only thing left to compare. The stored vectors
  // have 45 numbers and this network gives 4, so the run first warns as before and then stops.
  useModel(kBrightness);
  ProcessResult other = run({"--keep-db"});
  EXPECT_EQ(other.exitCode, 255);
  EXPECT_EQ(errorLines(other.err), (Lines{"警告: 数据库没有模型记录（旧版数据库），按原样使用: " + db,
                                          "数据库的向量长度与模型不同: 数据库 45, 模型 4: " + db}));
  EXPECT_FALSE(contains(other.out, "搜索结果"));
}

TEST_F(KeptDatabase, ADamagedDatabaseIsReportedNotSearched) {
  for (const char* name : {"apple.jpg", "baboon.jpg", "fruits.jpg", "orange.jpg"}) addPhoto(name);
  useQuery(kPhotos + "/apple.jpg");
  ASSERT_EQ(run().exitCode, 0);
  // The page size is asked of the database rather than assumed, so that the damage below covers
  // one whole page wherever the default differs.
  const auto pageSize = std::stoul(Database(db).value("PRAGMA page_size;"));
  const auto pages = fs::file_size(db) / pageSize;
  // The third page must exist and not be the last; otherwise the write below could lengthen the
  // file instead of damaging it.
  ASSERT_GE(pages, 4u);
  {
    // Zero the third page (a b-tree page of the schema's tables).
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite counts pages from 1, so page three starts after two whole pages: with 4096-byte
    // pages, at offset 8192.
    file.seekp(static_cast<std::streamoff>(2 * pageSize));
    const std::string zeros(pageSize, '\0');
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  for (const char* mode : {"--keep-db", "--update"}) {
    ProcessResult result = run({mode});
    EXPECT_EQ(result.exitCode, 255) << mode;
    const Lines err = errorLines(result.err);
    ASSERT_EQ(err.size(), 1u) << result.err;
    // Either message is accepted, because the damage may show in a check of the file or only when
    // a table is first read. There must still be exactly one line, and it must name the database.
    EXPECT_TRUE(err[0].rfind("数据库已损坏: " + db + ": ", 0) == 0 || err[0].rfind("读取数据库失败: " + db + ": ", 0) == 0)
        << err[0];
    EXPECT_FALSE(contains(result.out, "搜索结果")) << mode;
  }
  // The default run rebuilds a damaged database.
  ProcessResult fresh = run();
  EXPECT_EQ(fresh.exitCode, 0) << fresh.err;
  EXPECT_EQ(Database(db).value("PRAGMA integrity_check;"), "ok");
}

// The longest run of consecutive pages of `bytes` (a database of pages of
// `pageSize`) that are overflow pages of a zero-filled blob: each holds only
// the number of the page after it. Their middle page's number (1-based).
std::size_t middleOfLongestZeroChain(const std::string& bytes, std::size_t pageSize) {
  const auto chained = [&](std::size_t index) {
    const unsigned char* page = reinterpret_cast<const unsigned char*>(bytes.data()) + index * pageSize;
    const std::size_t next = (std::size_t{page[0]} << 24) | (std::size_t{page[1]} << 16) | (std::size_t{page[2]} << 8) | page[3];
    return next == index + 2 && std::all_of(page + 4, page + pageSize, [](unsigned char b) { return b == 0; });
  };
  std::size_t bestFirst = 0, bestLength = 0;
  for (std::size_t first = 0; first < bytes.size() / pageSize;) {
    std::size_t length = 0;
    while (first + length < bytes.size() / pageSize && chained(first + length)) ++length;
    if (length > bestLength) {
      bestFirst = first;
      bestLength = length;
    }
    first += length + 1;
  }
  return bestLength == 0 ? 0 : bestFirst + bestLength / 2 + 1;
}

// With a saved index a kept database's start-up reads neither the vectors
// nor most pages, and the damage check reads the file beside it: a page of
// the stored vectors cut from their chain (which only the check reads) is
// still reported, and no hit is printed.
TEST_F(KeptDatabase, ADamagedPageTheIndexedStartUpNeverReadsIsReportedBeforeAnyHit) {
  for (const char* name : {"apple.jpg", "baboon.jpg", "fruits.jpg", "orange.jpg"}) addPhoto(name);
  useQuery(kPhotos + "/apple.jpg");
  ASSERT_EQ(run({"--index", "hnsw"}).exitCode, 0);
  ASSERT_TRUE(fs::exists(db + ".hnsw"));
  const auto pageSize = std::stoul(Database(db).value("PRAGMA page_size;"));
  const std::size_t page = middleOfLongestZeroChain(readFile(db), pageSize);
  ASSERT_GT(page, 0u);
  {
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>((page - 1) * pageSize));
    const std::string zeros(4, '\0');
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  ASSERT_NE(Database(db).value("PRAGMA quick_check;"), "ok");
  for (const std::vector<std::string>& mode : {std::vector<std::string>{"--keep-db", "--index", "hnsw"},
                                               std::vector<std::string>{"--keep-db", "--index", "hnsw", "--index-only"},
                                               std::vector<std::string>{"--update", "--index", "hnsw"}}) {
    ProcessResult result = run(mode);
    EXPECT_EQ(result.exitCode, 255) << mode[0] << mode.back();
    const Lines err = errorLines(result.err);
    ASSERT_EQ(err.size(), 1u) << result.err;
    EXPECT_EQ(err[0].rfind("数据库已损坏: " + db + ": ", 0), 0u) << err[0];
    EXPECT_TRUE(hits(result.out).empty()) << result.out;
    EXPECT_FALSE(contains(result.out, "indexed, no search")) << result.out;
  }
}

TEST_F(KeptDatabase, ADatabaseLockedByAnotherConnectionIsAClearError) {
  addPhoto("apple.jpg");
  useQuery(kPhotos + "/apple.jpg");
  ASSERT_EQ(run().exitCode, 0);
  const std::string before = readFile(db);
  // The default run would delete the file, so its message says that it was not deleted. The other
  // two modes only read at that point and report a failed read. All three must pass on SQLite's
  // own reason.
  struct Case {
    const char* mode;
    std::string expected;
  } cases[] = {
      {"", "数据库被另一个连接锁定，未删除: " + db + ": database is locked"},
      {"--keep-db", "读取数据库失败: " + db + ": database is locked"},
      {"--update", "读取数据库失败: " + db + ": database is locked"},
  };
  Database holder(db);
  // An exclusive transaction keeps other connections from reading as well as writing in SQLite's
  // rollback-journal mode, which is why even --keep-db cannot proceed. It stays open over all the
  // cases.
  holder.exec("BEGIN EXCLUSIVE;");
  for (const Case& c : cases) {
    ProcessResult result = run(*c.mode != '\0' ? std::vector<std::string>{c.mode} : std::vector<std::string>{});
    EXPECT_EQ(result.exitCode, 255) << c.mode;
    EXPECT_EQ(errorLines(result.err), Lines{c.expected}) << c.mode;
    EXPECT_FALSE(contains(result.out, "没有成功提取任何图片特征")) << c.mode;
  }
  // Nothing was written in the transaction, so after the rollback the bytes must match the copy
  // taken before, unless one of the refused runs changed the file.
  holder.exec("ROLLBACK;");
  EXPECT_EQ(readFile(db), before);
}

// A lock held for a moment (about a second, inside the five-second busy
// timeout) is waited out: taken before the run starts, released a second
// after the run has begun loading its network, so the run meets it at the
// database and goes on once it is gone.
TEST_F(KeptDatabase, ABriefLockOfAnotherConnectionIsWaitedOut) {
  addPhoto("apple.jpg");
  addPhoto("baboon.jpg");
  useQuery(kPhotos + "/apple.jpg");
  ASSERT_EQ(run().exitCode, 0);
  for (const char* mode : {"", "--keep-db", "--update"}) {
    // The holder is opened anew for each mode, because the default run replaces the database and a
    // connection from an earlier round could hold a lock on a file no longer in use.
    Database holder(db);
    holder.exec("BEGIN EXCLUSIVE;");
    Child child(command(*mode != '\0' ? std::vector<std::string>{mode} : std::vector<std::string>{}));
    // The result is kept and asserted only after the rollback. An ASSERT here would leave the test
    // while the child is still waiting at the lock.
    const bool started = child.waitForOutput("正在初始化KALDERON特征提取器...");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    holder.exec("ROLLBACK;");
    ASSERT_TRUE(started) << mode << child.err();
    const ProcessResult result = child.wait();
    EXPECT_EQ(result.exitCode, 0) << mode << result.err;
    EXPECT_EQ(errorLines(result.err), Lines{}) << mode;
    EXPECT_TRUE(contains(result.out, "图像检索完成！")) << mode << result.out;
  }
}

// The hand-made table accepts only blobs shorter than 10 bytes, while 45 floats take 180, so each
// insert must fail. This reaches the path where the database refuses a row although the disk and
// the file are in order.
TEST_F(KeptDatabase, RowsTheDatabaseRefusesAreReportedWithTheReason) {
  const std::string apple = addPhoto("apple.jpg");
  useQuery(apple);
  {
    // An older plain table whose own constraint refuses every 45-float vector.
    Database(db).exec("CREATE TABLE image_features (id INTEGER PRIMARY KEY, image_path TEXT UNIQUE NOT NULL, "
                      "feature_vector BLOB NOT NULL CHECK (length(feature_vector) < 10));");
  }
  // The table is empty, so --keep-db has no rows to search and the run indexes the gallery into
  // the existing table, where the constraint then applies.
  ProcessResult result = run({"--keep-db"});
  EXPECT_EQ(result.exitCode, 255);
  const std::string reason = "CHECK constraint failed: length(feature_vector) < 10";
  // Two lines are expected: one ties the reason to the image, the other names the database and
  // ends the indexing.
  EXPECT_EQ(errorLines(result.err), (Lines{"处理失败 [1]: " + apple + " (写入数据库失败: " + reason + ")",
                                           "数据库无法写入，索引中止: " + db + ": " + reason}));
  EXPECT_FALSE(contains(result.out, "数据库保存完成"));
}

TEST_F(KeptDatabase, ADiskThatFillsUpEndsTheRunWithTheReason) {
  const std::string small = main + "/small";
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=360k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "): needs root";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};

  // A new database takes about 270 KiB (vec0 reserves a chunk of 1024
  // vectors); long paths make each row large, so the rest fills part-way.
  const std::string deep = std::string(40, 'd') + "/" + std::string(40, 'e') + "/" + std::string(40, 'f');
  for (int i = 0; i < 120; ++i) {
    addPhoto(i % 2 == 0 ? "apple.jpg" : "baboon.jpg", deep + "/photo-with-a-long-name-" + std::to_string(i) + ".jpg");
  }
  useQuery(kPhotos + "/apple.jpg");
  ProcessResult result = run({"--db", small + "/f.db", "--commit-every", "1"});
  EXPECT_EQ(result.exitCode, 255) << result.out;
  EXPECT_TRUE(contains(result.err, "database or disk is full")) << result.err;
  EXPECT_TRUE(contains(result.err, "数据库无法写入，索引中止: " + small + "/f.db: database or disk is full")) << result.err;
  EXPECT_GT(countLinesStartingWith(result.out, "["), 1) << "the disk filled part-way";
  EXPECT_FALSE(contains(result.out, "数据库保存完成"));
  EXPECT_FALSE(contains(result.out, "搜索结果"));
  EXPECT_FALSE(contains(result.err, "没有成功提取任何图片特征"));

  // The run stops at the row whose write was refused: no image after it is
  // read, the refused row (its insert, or the commit of the last row shown)
  // is the only failure, and the count printed is what the file holds.
  static const std::regex shown("^\\[([0-9]+)/120\\] 已处理: ");
  static const std::regex refused("^处理失败 \\[([0-9]+)\\]: .* \\(写入数据库失败: database or disk is full\\)$");
  int lastShown = 0;
  for (const std::string& line : testsupport::splitLines(result.out)) {
    std::smatch m;
    if (std::regex_search(line, m, shown)) lastShown = std::stoi(m[1]);
  }
  std::vector<int> failedRows;
  for (const std::string& line : errorLines(result.err)) {
    std::smatch m;
    if (std::regex_match(line, m, refused)) failedRows.push_back(std::stoi(m[1]));
    EXPECT_EQ(line.rfind("处理失败 [", 0) == 0, std::regex_match(line, refused)) << line;
  }
  const bool commitRefused = contains(result.err, "数据库无法写入，最后一批未保存: " + small + "/f.db");
  EXPECT_EQ(failedRows, commitRefused ? std::vector<int>{} : std::vector<int>{lastShown + 1}) << result.err;
  const int committed = std::stoi(Database(small + "/f.db").value("SELECT COUNT(*) FROM image_features;"));
  EXPECT_EQ(committed, commitRefused ? lastShown - 1 : lastShown) << result.err;
  EXPECT_TRUE(contains(result.out, "成功处理图片数量: " + std::to_string(committed) + "\n")) << result.out;
}

TEST_F(KeptDatabase, AKilledRunLosesAtMostItsOpenBatch) {
  for (int i = 0; i < 40; ++i) addPhoto(i % 2 == 0 ? "apple.jpg" : "baboon.jpg", "p" + std::to_string(i) + ".jpg");
  useQuery(kPhotos + "/apple.jpg");
  // One network instance, and four indexing side by side (their vectors
  // stored in list order by one thread).
  const std::vector<std::string> settings[] = {{"--streams", "1"}, {"--streams", "4", "--engine", "onnxruntime"},
                                               {"--streams", "4", "--prefetch", "0"}};
  for (const std::vector<std::string>& extra : settings) {
    // A label for the failure messages, made from the number of streams and the next option when
    // there is one: "1", "4 --engine" and "4 --prefetch".
    const std::string what = extra.size() > 2 ? extra[1] + " " + extra[2] : extra[1];
    fs::remove(db);
    std::vector<std::string> args = {"--commit-every", "8"};
    args.insert(args.end(), extra.begin(), extra.end());
    {
      Child child(command(args));
      // With batches of eight, the line for image 21 comes after the commits of images 1 to 8 and
      // 9 to 16, while the third batch is normally still open. The child may get further before
      // the kill arrives, hence a range and not a fixed number below.
      ASSERT_TRUE(child.waitForOutput("[21/40]")) << what << child.out();
      child.killHard();
    }
    {
      // Opening the file after the kill also tests recovery: SQLite rolls back an unfinished
      // transaction from the journal when the database is next read.
      Database check(db);
      EXPECT_EQ(check.value("PRAGMA integrity_check;"), "ok") << what;
      const int rows = std::stoi(check.value("SELECT COUNT(*) FROM image_features;"));
      EXPECT_GE(rows, 16) << what;  // two batches of eight were committed before [21/40]
      EXPECT_LE(rows, 40) << what;
      EXPECT_EQ(check.value("SELECT COUNT(*) FROM gallery_files;"), std::to_string(rows)) << what;
      // The feature row and the file record of an image must be saved together, with the same id
      // and path. A vector without its record could not be matched to its file by the next update.
      EXPECT_EQ(check.value("SELECT COUNT(*) FROM image_features f JOIN gallery_files g "
                            "ON g.id = f.id AND g.path = f.image_path;"),
                std::to_string(rows))
          << what;
      EXPECT_EQ(check.value("SELECT value FROM database_info WHERE key='vector_length';"), "45") << what;
    }
    const int before = std::stoi(Database(db).value("SELECT COUNT(*) FROM image_features;"));
    std::vector<std::string> updateArgs = {"--update"};
    updateArgs.insert(updateArgs.end(), extra.begin(), extra.end());
    ProcessResult update = run(updateArgs);
    EXPECT_EQ(update.exitCode, 0) << what << update.err;
    // The update must fill exactly the gap. If 16 rows survived the kill, it reports 24 added and
    // 16 unchanged, and the total is 40 again.
    EXPECT_TRUE(contains(update.out, "更新结果: 新增 " + std::to_string(40 - before) + ", 更新 0, 删除 0, 未变 " +
                                         std::to_string(before) + ", 失败 0\n"))
        << what << update.out;
    EXPECT_EQ(Database(db).value("SELECT COUNT(*) FROM image_features;"), "40") << what;
  }
}

// Rows by path: id.
std::map<std::string, std::string> idsByPath(const std::string& db) {
  std::map<std::string, std::string> ids;
  for (const auto& row : Database(db).rows("SELECT image_path, id FROM image_features;")) ids[row[0]] = row[1];
  return ids;
}

TEST_F(KeptDatabase, UpdateDoesOnlyTheDifference) {
  struct Case {
    const char* form;
    std::string model;
  } cases[] = {{"vec0", kClassifier}, {"plain", kDetector}};
  for (const Case& c : cases) {
    // Both the folder and the database are cleared between the two table forms. addPhoto does not
    // overwrite, and the ids checked below must start afresh.
    fs::remove_all(main + "/images");
    fs::remove(db);
    useModel(c.model);
    const std::string kept = addPhoto("apple.jpg");
    const std::string touched = addPhoto("baboon.jpg");
    const std::string gone = addPhoto("fruits.jpg");
    useQuery(kPhotos + "/orange.jpg");
    ASSERT_EQ(run().exitCode, 0) << c.form;
    const auto idsBefore = idsByPath(db);

    const std::string added1 = addPhoto("orange.jpg");
    const std::string added2 = addPhoto("butterfly.jpg", "sub/butterfly.jpg");
    // Only the time stamp moves; the bytes stay the same. The file must still count as changed and
    // be extracted again, which is the one update in the expected summary.
    fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::seconds(5));
    fs::remove(gone);

    ProcessResult result = run({"--update", "--top-k", "10"});
    EXPECT_EQ(result.exitCode, 0) << c.form << result.err;
    EXPECT_EQ(errorLines(result.err), Lines{}) << c.form;
    EXPECT_TRUE(contains(result.out, "增量更新数据库...\n")) << c.form;
    EXPECT_TRUE(contains(result.out, "更新结果: 新增 2, 更新 1, 删除 1, 未变 1, 失败 0\n")) << c.form << result.out;
    // Three images read for the gallery, one for the query.
    EXPECT_EQ(countLinesStartingWith(result.out, "总耗时: "), 4) << c.form;

    const auto idsAfter = idsByPath(db);
    EXPECT_EQ(idsAfter.size(), 4u) << c.form;
    EXPECT_EQ(idsAfter.at(kept), idsBefore.at(kept)) << c.form;
    // A changed file gets its new vector under its old id, so anything that refers to the row by
    // id remains valid.
    EXPECT_EQ(idsAfter.at(touched), idsBefore.at(touched)) << c.form;
    EXPECT_EQ(idsAfter.count(gone), 0u) << c.form;
    // The three photos of the first build take ids 1 to 3. New files must get higher ones, so the
    // id of the deleted photo does not come back with another image behind it.
    EXPECT_GT(std::stoi(idsAfter.at(added1)), 3) << c.form;
    EXPECT_GT(std::stoi(idsAfter.at(added2)), 3) << c.form;
    EXPECT_EQ(Database(db).value("SELECT COUNT(*) FROM gallery_files;"), "4") << c.form;

    const auto found = hits(result.out);
    ASSERT_EQ(found.size(), 4u) << c.form << result.out;
    // The query is a copy of the photo just added, so it ranks first only if the update stored its
    // vector before the search.
    EXPECT_EQ(found[0].first, added1) << c.form;
    for (const auto& hit : found) EXPECT_NE(hit.first, gone) << c.form;
  }
}

TEST_F(KeptDatabase, AnUnchangedGalleryIsUpdatedWithoutReadingAnImage) {
  // 2,000 real files, and the database a finished run leaves for them,
  // written here through the store so that no image has to be extracted.
  fs::create_directories(main + "/images/many");
  const cv::Mat pixel(4, 4, CV_8UC3, cv::Scalar(10, 200, 30));
  std::vector<std::string> files;
  for (int i = 0; i < 2000; ++i) {
    files.push_back(main + "/images/many/f" + std::to_string(i) + ".png");
    cv::imwrite(files.back(), pixel);
  }
  useQuery(kPhotos + "/apple.jpg");
  {
    testsupport::StreamCapture quiet(std::cout);
    store::VecManager store(db);
    std::mt19937 random(5);
    std::normal_distribution<float> normal;
    ASSERT_TRUE(store.beginBatch());
    store.createTable(45);
    for (const std::string& path : gallery::findImageFiles(main + "/images")) {
      FeatureVector v(45);
      for (float& x : v) x = normal(random);
      ASSERT_TRUE(store.insertFeature(v, path));
      ASSERT_TRUE(store.recordFile(path, store.lastInsertedId(), *indexing::readFileFacts(path)));
    }
    store::StoreMetadata record = indexing::describeModel(kClassifier);
    record.vectorLength = 45;
    record.tableForm = "vec0";
    ASSERT_TRUE(store.writeMetadata(record));
    ASSERT_TRUE(store.commitBatch());
  }

  ProcessResult result = run({"--update"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(errorLines(result.err), Lines{});
  EXPECT_TRUE(contains(result.out, "更新结果: 新增 0, 更新 0, 删除 0, 未变 2000, 失败 0\n")) << result.out;
  EXPECT_EQ(countLinesStartingWith(result.out, "总耗时: "), 1) << "only the query is read";
  EXPECT_EQ(countLinesStartingWith(result.out, "["), 0);
}

// The scan and --update facing what they cannot read: a self-looping link
// and a folder closed to the user who runs the update (0700, another owner).
class UnreadableGallery : public KeptDatabase {
 protected:
  // True when the unprivileged user can run the program at all (the build
  // may lie in a folder closed to it).
  bool unprivilegedCanRun() {
    // Two things are needed: the program must start and the model folder must be readable for that
    // user. The plain --version call would not reveal a closed model folder, so a separate read
    // test is made.
    return testsupport::runProcess(testsupport::asUnprivileged({IMAGE_RETRIEVAL_EXE, "--version"})).exitCode == 0 &&
           testsupport::runProcess(testsupport::asUnprivileged({"/usr/bin/test", "-r", kClassifier})).exitCode == 0;
  }

  // The tree handed to the unprivileged user, `closed` left to root with
  // mode 0700 (when not root: mode 0000).
  void closeFolder(const std::string& closed) {
    fs::permissions(dir.path(), fs::perms(0755));
    // The whole tree is handed over first and the closed part taken back afterwards; in the other
    // order the closed folder would be given away again.
    testsupport::giveToUnprivileged(main);
    if (geteuid() == 0) {
      // lchown changes a link itself and not the file it points to, so nothing outside the tree
      // can change owner.
      for (const auto& entry : fs::recursive_directory_iterator(closed)) lchown(entry.path().c_str(), 0, 0);
      lchown(closed.c_str(), 0, 0);
      fs::permissions(closed, fs::perms(0700));
    } else {
      // Without root the owner cannot be changed, so the folder is closed to its own owner by
      // removing every permission.
      fs::permissions(closed, fs::perms::none);
    }
  }

  ProcessResult runUnprivileged(std::vector<std::string> extra) {
    return testsupport::runProcess(testsupport::asUnprivileged(command(extra)));
  }

  // Gives the owner access to each folder again so that the temporary directory can be removed.
  // This body runs before the base class's members are destroyed, while the tree still exists. A
  // folder is opened up in the loop body, before the iterator steps down into it, so nested closed
  // folders are reached too. Errors are ignored because a destructor must not throw.
  ~UnreadableGallery() override {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(main, ignored)) {
      if (entry.is_directory(ignored)) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
};

// Returns the first line that holds the path in square brackets. An empty string means there is
// none, which then shows up as a mismatch in the caller's comparison.
std::string lineNaming(const Lines& lines, const std::string& path) {
  for (const std::string& line : lines) {
    if (contains(line, "[" + path + "]")) return line;
  }
  return "";
}

TEST_F(UnreadableGallery, ALinkLoopIsSkippedAndTheRestIndexed) {
  // Link names the directory lists before and after images alike: the walk
  // used to end at the loop, wherever it came.
  addPhoto("apple.jpg", "a.jpg");
  for (const char* name : {"self0.jpg", "self1", "m.jpg.loop", "zz-self.png"}) {
    // The target is relative to the link's own folder, so each link points to itself and resolving
    // it fails with too many levels. Two names end like images and two do not, so the scan must
    // cope whether or not the extension would interest it.
    fs::create_symlink(name, main + "/images/" + name);
  }
  addPhoto("baboon.jpg", "sub/b.jpg");
  addPhoto("fruits.jpg", "z.jpg");
  addPhoto("orange.jpg", "sub/deeper/o.jpg");
  useQuery(kPhotos + "/apple.jpg");

  const ProcessResult result = run();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "找到 4 张图片\n")) << result.out;
  EXPECT_TRUE(contains(result.out, "成功处理图片数量: 4\n")) << result.out;
  const Lines errors = errorLines(result.err);
  // One line for each link and nothing else: the loops are reported, yet the exit code stays 0 and
  // the four real photos around them, also those in subfolders, are indexed.
  EXPECT_EQ(errors.size(), 4u) << result.err;
  for (const char* name : {"self0.jpg", "self1", "m.jpg.loop", "zz-self.png"}) {
    EXPECT_EQ(lineNaming(errors, main + "/images/" + name),
              "Error reading directory: filesystem error: status: Too many levels of symbolic links [" + main +
                  "/images/" + name + "]")
        << result.err;
  }
}

TEST_F(UnreadableGallery, UpdateKeepsTheRowsUnderAFolderItCannotRead) {
  addPhoto("apple.jpg", "a.jpg");
  const std::string hidden1 = addPhoto("baboon.jpg", "closed/b.jpg");
  const std::string hidden2 = addPhoto("orange.jpg", "closed/inner/o.jpg");
  addPhoto("fruits.jpg", "z.jpg");
  useQuery(kPhotos + "/apple.jpg");
  // This run, made while the folder is still open, stores all four photos; the update that follows
  // can see only two of them.
  ASSERT_EQ(run().exitCode, 0);
  const auto idsBefore = idsByPath(db);
  ASSERT_EQ(idsBefore.size(), 4u);
  if (!unprivilegedCanRun()) GTEST_SKIP() << "the unprivileged user cannot run the program from this build folder";
  closeFolder(main + "/images/closed");

  const ProcessResult result = runUnprivileged({"--update", "--top-k", "10"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(errorLines(result.err),
            Lines{"Error reading directory: filesystem error: recursive directory iterator cannot open directory: "
                  "Permission denied [" + main + "/images/closed]"});
  EXPECT_TRUE(contains(result.out, "找到 2 张图片\n")) << result.out;
  // The two hidden photos are counted as not checked, apart from the deleted ones. A file that
  // could not be looked for must not be taken for one that is gone, or a passing permission
  // problem would empty the database.
  EXPECT_TRUE(contains(result.out, "更新结果: 新增 0, 更新 0, 删除 0, 未变 2, 失败 0, 未能检查 2\n")) << result.out;
  EXPECT_EQ(idsByPath(db), idsBefore);
}

// The gallery named otherwise than by the run that built the database.
TEST_F(KeptDatabase, UpdateUnderAnotherSpellingOfTheGalleryChangesNothing) {
  addPhoto("apple.jpg", "a.jpg");
  addPhoto("baboon.jpg", "sub/b.jpg");
  useQuery(kPhotos + "/apple.jpg");
  ASSERT_EQ(run().exitCode, 0);
  const auto idsBefore = idsByPath(db);
  fs::create_directory_symlink(main + "/images", main + "/linked");
  // The relative spellings are resolved against the working directory, which is set to the main
  // directory for this run. The last one goes through a link. If the paths were compared as typed,
  // each of these would delete both rows and add them again.
  const std::string spellings[] = {"./images", "images//", "images/../images/", main + "//images/.", "linked"};
  for (const std::string& gallery : spellings) {
    const ProcessResult result = testsupport::runProcess(command({"--update", "--gallery", gallery}), {}, main);
    EXPECT_EQ(result.exitCode, 0) << gallery << result.err;
    EXPECT_TRUE(contains(result.out, "更新结果: 新增 0, 更新 0, 删除 0, 未变 2, 失败 0\n")) << gallery << result.out;
    // Equal ids and paths show that the rows were left alone. Deleting and inserting them again
    // could give the same count under other ids.
    EXPECT_EQ(idsByPath(db), idsBefore) << gallery;
  }
}

// A stored file that can no longer be read loses its row: the old vector
// would still be listed, though no image stands behind it any more.
TEST_F(UnreadableGallery, AFileThatCanNoLongerBeReadLosesItsRow) {
  struct Case {
    const char* name;
    bool unprivileged;  // run as a user the file is closed to
  } cases[] = {{"overwritten with text", false}, {"closed to the user", true}};
  for (const Case& c : cases) {
    if (c.unprivileged && !unprivilegedCanRun()) {
      // The case is passed over with a message instead of GTEST_SKIP, which would mark the whole
      // test as skipped although its first case has run.
      std::cout << "skipped: " << c.name << " (the unprivileged user cannot run the program here)\n";
      continue;
    }
    fs::remove_all(main + "/images");
    fs::remove(db);
    const std::string kept = addPhoto("apple.jpg", "a.jpg");
    const std::string lost = addPhoto("baboon.jpg", "b.jpg");
    useQuery(kPhotos + "/baboon.jpg");
    ASSERT_EQ(run().exitCode, 0) << c.name;
    if (c.unprivileged) {
      fs::permissions(dir.path(), fs::perms(0755));
      // Only this one file is closed; its folder stays readable. The scan therefore still lists
      // the photo and the failure comes when it is opened, unlike the closed folder in the test
      // above. Changing owner and mode does not alter the modification time, yet the row must go.
      testsupport::giveToUnprivileged(main);
      if (geteuid() == 0) lchown(lost.c_str(), 0, 0);
      fs::permissions(lost, fs::perms::owner_read | fs::perms::owner_write);
      if (geteuid() != 0) fs::permissions(lost, fs::perms::none);
    } else {
      const auto facts = fs::last_write_time(lost);
      std::ofstream(lost, std::ios::trunc) << "no image any more";
      // Moving the time on by three seconds makes the change visible even on a file system with
      // coarse time stamps.
      fs::last_write_time(lost, facts + std::chrono::seconds(3));
    }

    const ProcessResult result =
        c.unprivileged ? runUnprivileged({"--update", "--top-k", "10"}) : run({"--update", "--top-k", "10"});
    EXPECT_EQ(result.exitCode, 0) << c.name << result.err;
    const Lines errors = errorLines(result.err);
    ASSERT_EQ(errors.size(), 1u) << c.name << result.err;
    // The number counts the images this update has to extract, not their place in the gallery:
    // b.jpg is the second file in path order but the first one processed.
    EXPECT_EQ(errors[0].rfind("处理失败 [1]: " + lost + " (", 0), 0u) << errors[0];
    // The lost row is counted under failed and not under deleted, because the file is still in the
    // gallery.
    EXPECT_TRUE(contains(result.out, "更新结果: 新增 0, 更新 0, 删除 0, 未变 1, 失败 1\n")) << c.name << result.out;
    const auto ids = idsByPath(db);
    EXPECT_EQ(ids.count(lost), 0u) << c.name;
    EXPECT_EQ(ids.count(kept), 1u) << c.name;
    EXPECT_EQ(Database(db).value("SELECT COUNT(*) FROM gallery_files;"), "1") << c.name;
    const auto found = hits(result.out);
    ASSERT_EQ(found.size(), 1u) << c.name << result.out;
    // The query shows the same photo as the lost file, so its old vector would have ranked first
    // had the row remained.
    EXPECT_EQ(found[0].first, kept) << c.name;
  }
}


// The index file beside the database: built by the first run, followed
// through an update (added, changed and deleted files), loaded by a kept
// run, rebuilt with its reason when it is cut; its hits are those of the
// store's own search, similarities included.
TEST_F(KeptDatabase, TheIndexFollowsTheDatabase) {
  struct Case {
    const char* form;
    std::string model;
  } cases[] = {{"vec0", kClassifier}, {"plain", kDetector}};
  const std::string index = db + ".hnsw";
  for (const Case& c : cases) {
    fs::remove_all(main + "/images");
    fs::remove(db);
    // The index of the previous table form goes as well; otherwise the first run below could not
    // report that no index exists.
    fs::remove(index);
    useModel(c.model);
    addPhoto("apple.jpg");
    const std::string changed = addPhoto("baboon.jpg");
    const std::string gone = addPhoto("fruits.jpg");
    useQuery(kPhotos + "/orange.jpg");
    ProcessResult result = run({"--index", "hnsw"});
    ASSERT_EQ(result.exitCode, 0) << c.form << result.err;
    EXPECT_TRUE(contains(result.out, "Index image_features.db.hnsw does not exist; building it from 3 rows (m 16)\n"))
        << c.form << result.out;
    EXPECT_TRUE(contains(result.out, "Searching with the index (3 rows, ef 64), re-ranked by the store\n")) << c.form;
    ASSERT_TRUE(fs::exists(index)) << c.form;

    const std::string added = addPhoto("orange.jpg");
    // The changed file now shows another photo.
    fs::copy_file(kPhotos + "/HappyFish.jpg", changed, fs::copy_options::overwrite_existing);
    // Copying already sets a new time, but it might fall within the resolution of the recorded
    // one; five more seconds settle it.
    fs::last_write_time(changed, fs::last_write_time(changed) + std::chrono::seconds(5));
    fs::remove(gone);
    result = run({"--update", "--index", "hnsw", "--top-k", "10"});
    ASSERT_EQ(result.exitCode, 0) << c.form << result.err;
    // Three rows, one added and one deleted, leave three. The replaced photo keeps its path and
    // only its vector changes in the index.
    EXPECT_TRUE(contains(result.out, "Index image_features.db.hnsw updated: 1 added, 1 replaced, 1 deleted; 3 rows\n"))
        << c.form << result.out;
    // The same hits could come from an index built anew, so the output must also show that the
    // existing file was followed.
    EXPECT_FALSE(contains(result.out, "building it")) << c.form << result.out;
    const auto withIndex = hits(result.out);
    ASSERT_EQ(withIndex.size(), 3u) << c.form << result.out;
    EXPECT_EQ(withIndex[0].first, added) << c.form;
    for (const auto& hit : withIndex) EXPECT_NE(hit.first, gone) << c.form;
    // The store's own search gives the same lines.
    const ProcessResult plain = run({"--keep-db", "--index", "none", "--top-k", "10"});
    // Paths and printed similarities are compared exactly. That can hold because the index only
    // proposes candidates and the store computes the final ranking.
    EXPECT_EQ(hits(plain.out), withIndex) << c.form;

    // A kept run loads the updated file and finds the changed file's new vector.
    useQuery(kPhotos + "/HappyFish.jpg");
    result = run({"--keep-db", "--index", "hnsw", "--top-k", "1"});
    ASSERT_EQ(result.exitCode, 0) << c.form << result.err;
    EXPECT_TRUE(contains(result.out, "Index image_features.db.hnsw loaded (3 rows, m 16)\n")) << c.form << result.out;
    ASSERT_EQ(hits(result.out).size(), 1u) << c.form;
    EXPECT_EQ(hits(result.out)[0].first, changed) << c.form;
    EXPECT_NEAR(hits(result.out)[0].second, 1.0, 1e-5) << c.form;

    // A file cut short is never used: rebuilt, with its reason.
    fs::resize_file(index, fs::file_size(index) - 10);
    result = run({"--keep-db", "--index", "hnsw", "--top-k", "1"});
    ASSERT_EQ(result.exitCode, 0) << c.form << result.err;
    EXPECT_TRUE(contains(result.out, "Index image_features.db.hnsw is truncated; building it from 3 rows (m 16)\n"))
        << c.form << result.out;
    EXPECT_EQ(hits(result.out)[0].first, changed) << c.form;
  }
}

// A kept search writes nothing, so it takes the database's locks shared:
// it runs beside a reader that holds them (camera-search --db, another kept
// search), while a rebuild is still kept away, and so is a kept run that
// finds an empty table and must build it.
TEST_F(KeptDatabase, AKeptSearchSharesTheDatabaseWithOtherReaders) {
  addPhoto("apple.jpg");
  addPhoto("baboon.jpg");
  useQuery(kPhotos + "/apple.jpg");
  ASSERT_EQ(run().exitCode, 0);
  const std::string before = readFile(db);
  {
    const store::DatabaseLock reader(store::resolvedDatabasePath(db), store::DatabaseLock::Mode::Shared);
    const store::DatabaseLock readerFile(store::resolvedDatabasePath(db), store::DatabaseLock::Mode::Shared,
                                         store::DatabaseLock::On::DatabaseFile);
    ASSERT_TRUE(reader.held() && readerFile.held());
    const ProcessResult kept = run({"--keep-db"});
    EXPECT_EQ(kept.exitCode, 0) << kept.err;
    EXPECT_EQ(hits(kept.out).at(0).first, main + "/images/apple.jpg");
    const ProcessResult rebuild = run();
    EXPECT_EQ(rebuild.exitCode, 255);
    EXPECT_TRUE(contains(rebuild.err, db)) << rebuild.err;
  }
  EXPECT_EQ(readFile(db), before);

  // An empty table: the kept run must build it, and waits for no reader.
  Database(db).exec("DELETE FROM image_features; DELETE FROM gallery_files;");
  const std::string emptied = readFile(db);
  {
    const store::DatabaseLock reader(store::resolvedDatabasePath(db), store::DatabaseLock::Mode::Shared);
    const ProcessResult building = run({"--keep-db"});
    EXPECT_EQ(building.exitCode, 255);
    EXPECT_TRUE(contains(building.err, "数据库正被另一个运行使用: " + db)) << building.err;
    EXPECT_EQ(readFile(db), emptied);
  }
  EXPECT_EQ(run({"--keep-db"}).exitCode, 0) << "alone, it builds the table";
  EXPECT_EQ(Database(db).value("SELECT COUNT(*) FROM image_features;"), "2");
}

// A saved index is on the disk before it takes its name: the new file is
// flushed, then renamed over DB.hnsw, then the folder is flushed, so a crash
// leaves the old index or the whole new one, never an empty file under the
// name. Watched with strace, which names each descriptor's file.
TEST_F(KeptDatabase, ASavedIndexReachesTheDiskBeforeItsName) {
  addPhoto("apple.jpg");
  addPhoto("baboon.jpg");
  useQuery(kPhotos + "/apple.jpg");
  const std::string log = main + "/calls.log";
  std::vector<std::string> args = {"/usr/bin/strace", "-f", "-y", "-o", log, "-e",
                                   "trace=fsync,fdatasync,rename,renameat,renameat2"};
  const std::vector<std::string> program = command({"--index", "hnsw"});
  args.insert(args.end(), program.begin(), program.end());
  const ProcessResult result = testsupport::runProcess(args);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string index = db + ".hnsw";
  long flushed = -1, renamed = -1, folderFlushed = -1;
  long number = 0;
  for (const std::string& line : testsupport::splitLines(readFile(log))) {
    ++number;
    const bool sync = contains(line, "fsync(") || contains(line, "fdatasync(");
    if (sync && contains(line, "<" + index + ".saving-") && flushed < 0) flushed = number;
    if (contains(line, "rename") && contains(line, ".hnsw.saving-") && contains(line, "\"" + index + "\"")) renamed = number;
    if (sync && renamed > 0 && contains(line, "<" + main + ">")) folderFlushed = number;
  }
  ASSERT_GT(renamed, 0) << readFile(log);
  EXPECT_GT(flushed, 0) << "the new index file is never flushed\n" << readFile(log);
  EXPECT_LT(flushed, renamed) << readFile(log);
  EXPECT_GT(folderFlushed, renamed) << readFile(log);
}

// A database damaged in ways PRAGMA quick_check passes stops the search with
// the store's read failure naming the file, never a crash and never a hit
// without a path: a column of the vector extension's table of ids renamed
// in the schema (the extension then hands SQLite a statement that failed to
// prepare), and every stored path emptied in the extension's own table.
TEST_F(KeptDatabase, DamageQuickCheckPassesStopsTheSearchNamingTheDatabase) {
  addPhoto("apple.jpg");
  addPhoto("baboon.jpg");
  useQuery(kPhotos + "/apple.jpg");
  ASSERT_EQ(run().exitCode, 0);
  const std::string sound = readFile(db);
  struct Case {
    const char* name;
    const char* sql;
    std::vector<std::string> run;
    const char* reason;  // "": the extension's own text
  };
  const char* renamed =
      "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'chunk_offset', 'chunk_offsat') "
      "WHERE name = 'image_features_rowids';";
  const char* emptied = "UPDATE image_features_metadatachunks00 SET data = zeroblob(length(data));";
  const char* noPath = "a stored row has no image path (the database is damaged)";
  const Case cases[] = {
      {"a column of the table of ids renamed", renamed, {"--keep-db"}, ""},
      {"every path emptied", emptied, {"--keep-db"}, noPath},
      {"every path emptied, searched with the index", emptied, {"--keep-db", "--index", "hnsw"}, noPath},
  };
  for (const Case& c : cases) {
    std::ofstream(db, std::ios::binary | std::ios::trunc) << sound;
    fs::remove(db + ".hnsw");
    Database(db).exec(c.sql);
    EXPECT_EQ(Database(db).value("PRAGMA quick_check;"), "ok") << c.name;
    const ProcessResult result = run(c.run);
    EXPECT_EQ(result.exitCode, 255) << c.name << result.err;
    const std::string failure = "读取数据库失败: " + db + ": " + c.reason;
    EXPECT_TRUE(contains(result.err, failure)) << c.name << result.err;
    EXPECT_TRUE(hits(result.out).empty()) << c.name << result.out;
  }
}

// An index file damaged anywhere, or another copy's, is never used: the run
// says why, builds the index again from the store, and prints the store's
// own hits, exit 0. Bytes of the file (m 16, d floats a vector): the
// header's row count at 24 and vector length at 16, the graph's element
// count at 272, the rows from 352, each 132 bytes of links (a count, then
// ids), 4 d of vector, 8 of label.
TEST_F(KeptDatabase, ADamagedOrForeignIndexIsRebuiltAndNeverUsed) {
  for (const char* name : {"apple.jpg", "baboon.jpg", "fruits.jpg", "orange.jpg", "HappyFish.jpg"}) addPhoto(name);
  const std::string baboon = main + "/images/baboon.jpg";
  useQuery(kPhotos + "/baboon.jpg");
  const std::string index = db + ".hnsw";
  ProcessResult result = run({"--index", "hnsw", "--top-k", "3"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto expected = hits(run({"--keep-db", "--index", "none", "--top-k", "3"}).out);
  ASSERT_EQ(expected.size(), 3u);
  ASSERT_EQ(expected[0].first, baboon);

  const auto put32 = [](std::string& bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
  };
  // As a writer that meant the bytes would: both checksums over them anew
  // (the body's at 56, the header's over bytes 0-247 at 248).
  const auto renewChecksums = [](std::string& bytes) {
    search::IndexChecksum body;
    body.add(bytes.data() + 256, bytes.size() - 256);
    const std::uint64_t bodyValue = body.value();
    std::memcpy(bytes.data() + 56, &bodyValue, sizeof bodyValue);
    search::IndexChecksum header;
    header.add(bytes.data(), 248);
    const std::uint64_t headerValue = header.value();
    std::memcpy(bytes.data() + 248, &headerValue, sizeof headerValue);
  };
  const auto rowBytes = [](const std::string& bytes) {
    std::uint32_t floats = 0;
    std::memcpy(&floats, bytes.data() + 16, sizeof floats);
    return 132 + 4 * static_cast<std::size_t>(floats) + 8;
  };
  const auto writeIndex = [&](const std::string& bytes) {
    std::ofstream(index, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  const std::string copy = main + "/copy.db";

  struct Case {
    const char* name;
    std::function<void(std::string& bytes)> damage;
    const char* reason;
    std::vector<std::string> run;
  };
  const std::vector<std::string> keep = {"--keep-db", "--index", "hnsw", "--top-k", "3"};
  const Case cases[] = {
      {"cut short", [](std::string& b) { b.resize(b.size() - 10); }, "is truncated", keep},
      {"a bit of the header's row count", [](std::string& b) { b[24] ^= 0x01; }, "is damaged", keep},
      {"a bit of a neighbour id", [](std::string& b) { b[352 + 4] ^= 0x02; }, "is damaged", keep},
      {"a bit of every stored vector", [&](std::string& b) {
         for (std::size_t row = 0; row < 5; ++row) b[352 + row * rowBytes(b) + 132 + 3] ^= 0x40;
       }, "is damaged", keep},
      {"a bit of the element count", [](std::string& b) { b[272] ^= 0x40; }, "is damaged", keep},
      {"a link to the next row's id, checksums renewed", [&](std::string& b) {
         put32(b, 352 + 4, 5);
         renewChecksums(b);
       }, "is damaged", keep},
      {"the same, in an update", [&](std::string& b) {
         put32(b, 352 + 4, 5);
         renewChecksums(b);
       }, "is damaged", {"--update", "--index", "hnsw", "--top-k", "3"}},
      // Two copies of the database, each updated once: the photo changed
      // in the copy and back in this one. The copy's index, whose graph
      // holds the other photo's vector, is refused here.
      {"a copy's index", [&](std::string& b) {
         fs::copy_file(db, copy);
         fs::copy_file(index, copy + ".hnsw");
         const auto touched = fs::last_write_time(baboon);
         fs::copy_file(kPhotos + "/butterfly.jpg", baboon, fs::copy_options::overwrite_existing);
         fs::last_write_time(baboon, touched + std::chrono::seconds(5));
         ASSERT_EQ(run({"--update", "--db", copy, "--index", "hnsw"}).exitCode, 0);
         fs::copy_file(kPhotos + "/baboon.jpg", baboon, fs::copy_options::overwrite_existing);
         fs::last_write_time(baboon, touched + std::chrono::seconds(10));
         ASSERT_EQ(run({"--update", "--index", "hnsw"}).exitCode, 0);
         b = readFile(copy + ".hnsw");
       }, "is older than the database's last change", keep},
  };
  for (const Case& c : cases) {
    std::string bytes = readFile(index);
    c.damage(bytes);
    writeIndex(bytes);
    result = run(c.run);
    EXPECT_EQ(result.exitCode, 0) << c.name << result.err;
    EXPECT_TRUE(contains(result.out, std::string("Index image_features.db.hnsw ") + c.reason +
                                         "; building it from 5 rows (m 16)\n"))
        << c.name << result.out;
    EXPECT_EQ(hits(result.out), expected) << c.name << result.out;
    // What it saved is sound: the next run loads it.
    result = run(keep);
    EXPECT_TRUE(contains(result.out, "Index image_features.db.hnsw loaded (5 rows, m 16)\n")) << c.name << result.out;
    EXPECT_EQ(hits(result.out), expected) << c.name;
  }
}

// Below the row count at which auto takes the index, nothing changes: no
// file, no line, the store's own search.
TEST_F(KeptDatabase, TheDefaultMakesNoIndexForASmallGallery) {
  addPhoto("apple.jpg");
  addPhoto("baboon.jpg");
  useQuery(kPhotos + "/orange.jpg");
  const ProcessResult result = run();
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_FALSE(fs::exists(db + ".hnsw"));
  EXPECT_FALSE(contains(result.out, "Index "));
  EXPECT_TRUE(contains(result.out, "使用sqlite-vec扩展进行向量搜索\n"));
  const ProcessResult memory = run({"--keep-db", "--index", "memory"});
  ASSERT_EQ(memory.exitCode, 0) << memory.err;
  EXPECT_TRUE(contains(memory.out, "Searching in memory (2 rows, ")) << memory.out;
  // The sizes are asserted first because the loop indexes both lists by the same position.
  ASSERT_EQ(hits(memory.out).size(), hits(result.out).size());
  for (std::size_t i = 0; i < hits(result.out).size(); ++i) {
    EXPECT_EQ(hits(memory.out)[i].first, hits(result.out)[i].first);
    // The in-memory search does its own arithmetic, so the last digits may differ from the
    // store's; the order of the hits may not.
    EXPECT_NEAR(hits(memory.out)[i].second, hits(result.out)[i].second, 1e-5);
  }
}

}  // namespace
