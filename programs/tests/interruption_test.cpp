// Ctrl-C (SIGINT) and SIGTERM sent to real programs part-way: each stops at
// its next image or frame, removes the temporary files it made, says it was
// interrupted and ends with 128 + the signal; what a run is meant to keep
// (committed rows, camera-search's summary) is kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The sample photos serve both as gallery content and as the frames of the camera-search video;
// the folder itself is only read, and each case works on copies below its own temporary root.
const std::string kPhotos = OPENCV_SAMPLE_DATA_DIR;
const std::string kClassifier = std::string(MODELS_DIR) + "/classifier45.onnx";
const std::string kDetector = std::string(MODELS_DIR) + "/detector.onnx";
const std::string kDescriptor = std::string(MODELS_DIR) + "/demo_descriptor.onnx";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Waits until `ready` holds; false after `limit`.
bool waitUntil(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // The steady clock is used so that a change of the system time cannot shorten or stretch the
  // limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds returns true without a
  // sleep, and one that turns true during the last sleep still counts.
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// fs::is_empty throws on a missing folder, so a program that removed the folder itself fails the
// test too.
bool isEmptyFolder(const fs::path& folder) { return fs::is_empty(folder); }

std::string listing(const fs::path& folder) {
  std::string names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) names += entry.path().string() + "\n";
  return names;
}

// Empty text gives "", so a program that said nothing fails the comparison with its expected line
// instead of reading past the end.
std::string lastLine(const std::string& text) {
  const auto lines = testsupport::splitLines(text);
  return lines.empty() ? "" : lines.back();
}

// `count` copies of real photos in `folder`, in `labels` sub-folders when
// given (named l0, l1, ...).
void fillGallery(const fs::path& folder, int count, int labels = 0) {
  // Four photos are cycled by i % 4. With labels = 4 the sub-folder follows the same cycle, so a
  // label holds copies of a single photo: i = 5 gives l1/p5.jpg, a copy of baboon.jpg.
  const char* names[] = {"apple.jpg", "baboon.jpg", "fruits.jpg", "orange.jpg"};
  for (int i = 0; i < count; ++i) {
    const fs::path sub = labels > 0 ? folder / ("l" + std::to_string(i % labels)) : folder;
    fs::create_directories(sub);
    // copy_file refuses an existing target; the running number in the name keeps the copies apart
    // even when they share one folder.
    fs::copy_file(kPhotos + "/" + names[i % 4], sub / ("p" + std::to_string(i) + ".jpg"));
  }
}

// Returns the first column of the first row as text. "?" means the statement could not be prepared
// or gave no row, and "NULL" an SQL NULL, so callers can tell a failed query from a real value.
std::string query(const std::string& db, const std::string& sql) {
  sqlite3* connection = nullptr;
  // Opened read-only so that looking at the result cannot create a missing database.
  sqlite3_open_v2(db.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::string value = "?";
  if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    // The text belongs to the statement and is gone once it is finalized, so it is copied into a
    // string first.
    value = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
  }
  sqlite3_finalize(stmt);
  sqlite3_close(connection);
  return value;
}

// One program to interrupt. The test calls prepare before the start, polls ready while the child
// runs, and calls check last, after the exit code, the last error line and the temporary folder
// have been examined.
struct Case {
  const char* name;
  int signal;
  // Makes the fixture in `root`, returns the command line.
  std::function<std::vector<std::string>(const fs::path& root)> prepare;
  // True once the program is far enough in to be interrupted.
  std::function<bool(const fs::path& root, testsupport::BackgroundProcess& child)> ready;
  // Checks what the program left, after it ended.
  std::function<void(const fs::path& root, const testsupport::ProcessResult& result)> check;
  const char* program;
};

TEST(Interruption, ProgramsStopCleanUpAndSaySo) {
  const Case cases[] = {
      {"image-retrieval commits its open batch", SIGINT,
       [](const fs::path& root) {
         // 80 images against --commit-every 1000: no batch fills up before the signal, so rows
         // found afterwards come from the commit made while stopping.
         fillGallery(root / "main" / "images", 80);
         fs::copy_file(kClassifier, root / "main" / "best.onnx");
         std::ofstream(root / "main" / "cls.names") << "a\n";
         fs::copy_file(kPhotos + "/apple.jpg", root / "main" / "3.jpg");
         return std::vector<std::string>{IMAGE_RETRIEVAL_PROGRAM, "--main-dir", (root / "main").string(),
                                         "--no-pause", "--commit-every", "1000", "--prefetch", "0"};
       },
       [](const fs::path&, testsupport::BackgroundProcess& child) { return contains(child.out(), "[6/80]"); },
       [](const fs::path& root, const testsupport::ProcessResult& result) {
         const std::string db = (root / "main" / "image_features.db").string();
         // vec0's own row table, and the facts written in the same transactions.
         const std::string rows = query(db, "SELECT COUNT(*) FROM image_features_rowids;");
         // "?" would make std::stoi throw. The ASSERT leaves this lambda only, and the test goes
         // on with the next case.
         ASSERT_NE(rows, "?");
         // "[6/80]" was seen before the signal, so at least 6 rows are due; fewer than 80 shows
         // that the run was really cut short.
         EXPECT_GE(std::stoi(rows), 6) << "the open batch was committed";
         EXPECT_LT(std::stoi(rows), 80);
         EXPECT_EQ(query(db, "SELECT COUNT(*) FROM gallery_files;"), rows);
         EXPECT_EQ(query(db, "PRAGMA integrity_check;"), "ok");
         // Neither the message that the database was saved nor the search results may appear, as
         // both belong to a run that got to its end.
         EXPECT_FALSE(contains(result.out, "数据库保存完成"));
         EXPECT_FALSE(contains(result.out, "搜索结果"));
       },
       "image-retrieval"},
      {"retrieval-eval removes its temporary database", SIGINT,
       [](const fs::path& root) {
         fillGallery(root / "gallery", 400, 4);
         // No --db is given, so the database is looked for below root/tmp, which is also where the
         // shared check wants nothing left.
         return std::vector<std::string>{RETRIEVAL_EVAL_PROGRAM, "--model", kDetector, "--gallery",
                                         (root / "gallery").string(), "--baselines", "none", "--prefetch", "0"};
       },
       [](const fs::path& root, testsupport::BackgroundProcess&) {
         for (const auto& entry : fs::recursive_directory_iterator(root / "tmp")) {
           // An empty file does not count: the signal should come when the database already has
           // content to clean up.
           if (entry.path().extension() == ".db" && fs::file_size(entry.path()) > 0) return true;
         }
         return false;
       },
       [](const fs::path&, const testsupport::ProcessResult&) {}, "retrieval-eval"},
      {"index-bench removes its temporary gallery", SIGTERM,
       [](const fs::path&) {
         return std::vector<std::string>{INDEX_BENCH_PROGRAM, "--images", "400", "--kilopixels", "300", "--model",
                                         kDetector, "--engines", "opencv", "--threads", "1"};
       },
       [](const fs::path&, testsupport::BackgroundProcess& child) { return contains(child.err(), "prefetch off"); },
       [](const fs::path&, const testsupport::ProcessResult&) {}, "index-bench"},
      {"store-bench removes its databases and gallery", SIGINT,
       [](const fs::path& root) {
         // This folder lies outside root/tmp, so the shared check does not see it and the case
         // checks it itself. The folder was there before the run and has to stay; only its content
         // must go.
         fs::create_directories(root / "bench");
         // The large image count keeps the gallery being written long after p100.png, the file
         // that ready waits for, has appeared.
         return std::vector<std::string>{STORE_BENCH_PROGRAM, "--work-dir", (root / "bench").string(), "--section", "update",
                                         "--images", "200000"};
       },
       [](const fs::path& root, testsupport::BackgroundProcess&) {
         return fs::exists(root / "bench" / "bench-gallery" / "p100.png");
       },
       [](const fs::path& root, const testsupport::ProcessResult&) {
         EXPECT_TRUE(isEmptyFolder(root / "bench")) << listing(root / "bench");
       },
       "store-bench"},
      {"camera-search writes its summary", SIGINT,
       [](const fs::path& root) {
         fillGallery(root / "gallery", 4);
         const std::string video = (root / "long.avi").string();
         cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30, cv::Size(320, 240));
         const cv::Mat photo = cv::imread(kPhotos + "/apple.jpg");
         cv::Mat frame;
         // The writer was opened for 320x240 and takes frames of that size only.
         cv::resize(photo, frame, cv::Size(320, 240));
         // 3000 frames leave plenty to read after "frame 3". The writer is destroyed when this
         // lambda returns, which completes the file before the program opens it.
         for (int i = 0; i < 3000; ++i) writer << frame;
         return std::vector<std::string>{CAMERA_SEARCH_PROGRAM, "--model", kDescriptor, "--gallery",
                                         (root / "gallery").string(), "--db", (root / "g.db").string(),
                                         "--source", video, "--no-window", "--every", "1"};
       },
       [](const fs::path&, testsupport::BackgroundProcess& child) { return contains(child.out(), "frame 3"); },
       [](const fs::path&, const testsupport::ProcessResult& result) {
         // Shows the last 2000 characters at most. The size is compared first because the
         // subtraction is unsigned: 1500 - 2000 would wrap round and substr would throw.
         EXPECT_TRUE(contains(result.out, "frames read: ")) << result.out.substr(result.out.size() > 2000 ? result.out.size() - 2000 : 0);
         EXPECT_TRUE(contains(result.out, "queries run: "));
       },
       "camera-search"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    // Made before prepare and the start, since the program is pointed at it through TMPDIR and one
    // ready function walks it.
    fs::create_directories(root / "tmp");
    // The program's temporary files land in root/tmp (env execs the program
    // in its own place, so the signal reaches the program itself).
    std::vector<std::string> command = {"/usr/bin/env", "TMPDIR=" + (root / "tmp").string()};
    const std::vector<std::string> program = c.prepare(root);
    command.insert(command.end(), program.begin(), program.end());
    testsupport::BackgroundProcess child(command);
    // If the program never gets far enough, or ends too early, this fails after 60 seconds and
    // ends the whole test, with the output so far in the message.
    ASSERT_TRUE(waitUntil([&] { return c.ready(root, child); })) << c.name << "\n" << child.out() << child.err();
    child.send(c.signal);
    const testsupport::ProcessResult result = child.wait();

    // SIGINT is 2 and SIGTERM 15, so the codes are 130 and 143.
    EXPECT_EQ(result.exitCode, 128 + c.signal) << c.name << "\n" << result.err;
    // Only the last line is compared, as progress and log lines may come before it.
    EXPECT_EQ(lastLine(result.err),
              std::string(c.program) + ": interrupted by " + (c.signal == SIGINT ? "SIGINT" : "SIGTERM"))
        << c.name << "\n" << result.err;
    EXPECT_TRUE(isEmptyFolder(root / "tmp")) << c.name << "\n" << listing(root / "tmp");
    c.check(root, result);
  }
}

// A reader that stops early (`... | head -n 1`): the program is not killed
// by SIGPIPE with its temporary files left behind; it stops, cleans up and
// says standard output could not be written, exit -1.
TEST(Interruption, AReaderThatStopsEarlyLeavesNoTemporaryFiles) {
  const struct {
    const char* name;
    std::function<std::vector<std::string>(const fs::path& root)> prepare;
    const char* program;
  } cases[] = {
      {"retrieval-eval and its temporary database",
       [](const fs::path& root) {
         fillGallery(root / "gallery", 400, 4);
         return std::vector<std::string>{RETRIEVAL_EVAL_PROGRAM, "--model", kDetector, "--gallery",
                                         (root / "gallery").string(), "--baselines", "none", "--prefetch", "0"};
       },
       "retrieval-eval"},
      {"store-bench and its journal",
       [](const fs::path& root) {
         // The work folder is put inside root/tmp here, so that the one search for leftovers below
         // covers both programs.
         fs::create_directories(root / "tmp" / "bench");
         return std::vector<std::string>{STORE_BENCH_PROGRAM, "--work-dir", (root / "tmp" / "bench").string(),
                                         "--section", "journal"};
       },
       "store-bench"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "tmp");
    // The word "bash" after the script becomes $0 and the rest "$@", so paths need no quoting. A
    // pipeline's status is that of head; PIPESTATUS[0], a bash array, gives the program's own.
    std::vector<std::string> command = {"/bin/bash", "-c",
                                        "\"$@\" | head -n 1 > /dev/null; exit ${PIPESTATUS[0]}", "bash",
                                        "/usr/bin/env", "TMPDIR=" + (root / "tmp").string()};
    const std::vector<std::string> program = c.prepare(root);
    command.insert(command.end(), program.begin(), program.end());
    const testsupport::ProcessResult result = testsupport::runProcess(command);

    // An exit of -1 arrives as 255, since only the low 8 bits are kept.
    EXPECT_EQ(result.exitCode, 255) << c.name << "\n" << result.err;
    // Standard error is not part of the pipe, so the program can still report there after head has
    // gone.
    EXPECT_EQ(lastLine(result.err), std::string(c.program) +
                                        ": cannot write standard output: its reader closed it (SIGPIPE), the run "
                                        "stopped")
        << c.name << "\n" << result.err;
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(root / "tmp")) {
      // Folders are passed over because prepare itself made tmp/bench, which may stay; a plain
      // test for an empty folder would fail on it.
      if (!entry.is_directory()) left.push_back(entry.path().string());
    }
    // Comparing with an empty list, not just its size, makes a failure print the paths left
    // behind.
    EXPECT_EQ(left, std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
