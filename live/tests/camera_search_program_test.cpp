// The real camera-search program with --no-window on sources written here
// from gallery photos: an MJPG video and a PNG image sequence. The gallery
// is built by the program itself from a folder (--gallery) with the demo's
// descriptor network, so a frame showing a photo finds that photo first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/messages.h"
#include "features/feature_extractor.h"
#include "live/query_engine.h"
#include "live/tests/live_test_support.h"
#include "store/database_file.h"
#include "store/vec_manager.h"
#include "testsupport/file_watch.h"
#include "testsupport/temp_dir.h"
#include "testsupport/xvfb_display.h"

namespace fs = std::filesystem;
using namespace live_test;

namespace {

// Googletest builds a new fixture for each test, so each has its own temporary root and its own
// gallery, and the videos, databases and index files a test leaves there cannot reach another
// test.
class CameraSearchProgram : public testing::Test {
 protected:
  // The root is made canonical so that the expected paths hold no symbolic links or dots: the
  // tests compare them as text with the paths the program prints.
  CameraSearchProgram() : root(fs::canonical(dir.path()).string()) {
    // The order of these paths matters: tests write videos in this order and map a frame number
    // back to its photo by index.
    galleryPaths = makeGallery(root + "/gallery", kGalleryPhotos);
  }

  // The gallery built into `db` by the program, with --frames 1 on a short video.
  void buildDatabase(const std::string& model, const std::string& db) {
    // The program builds a gallery as part of a search, so this helper gives it the cheapest
    // source, one frame of the first photo. The file stays in the root, and the tests of read-only
    // access use this one.avi again as their source.
    const std::string video = root + "/one.avi";
    writeVideo(video, {galleryPaths[0]}, 1);
    auto built = runCameraSearch({"--model", model, "--gallery", root + "/gallery", "--db", db, "--source", video,
                                  "--no-window", "--frames", "1"});
    // ASSERT_EQ returns from the function it stands in, so this helper has to return void, and
    // after a failure the calling test goes on, already marked as failed.
    ASSERT_EQ(built.exitCode, 0) << built.err;
  }

  // Declared ahead of root and galleryPaths because members are built in declaration order and the
  // constructor reads dir.path() to set root. Destruction runs the other way round, so the
  // directory goes last.
  testsupport::TempDir dir;
  std::string root;
  std::vector<std::string> galleryPaths;
};

TEST_F(CameraSearchProgram, QuietBuildPrintsOneSummaryInPlaceOfThePerImageLines) {
  const std::string video = root + "/one.avi";
  writeVideo(video, {galleryPaths[0]}, 1);
  // Without --json the indexing lines go to standard output, so the checks below read built.out.
  // With "--json -" they go to standard error instead, as the video test checks.
  const auto built = runCameraSearch({"--model", kDescriptor, "--gallery", root + "/gallery", "--source", video,
                                      "--no-window", "--frames", "1", "--quiet"});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  EXPECT_EQ(built.out.find("] 已处理: "), std::string::npos) << built.out;
  EXPECT_EQ(built.out.find(msg::kTotalTime), std::string::npos) << built.out;
  // Every photo is expected to be indexed, so the count is the gallery's size and the failures are
  // 0. The newline put in front of it in the search below ties the summary to the start of a line.
  const std::string summary = "indexed: " + std::to_string(galleryPaths.size()) + " images, 0 failed, ";
  EXPECT_NE(built.out.find("\n" + summary), std::string::npos) << built.out;
  EXPECT_NE(built.out.find("; read median "), std::string::npos) << built.out;
}

TEST_F(CameraSearchProgram, VideoFileFindsThePhotoShownInEachFrame) {
  // Three frames for each photo: frames 0 to 2 show the first, frames 3 to 5 the second, and so
  // on.
  const int framesEach = 3;
  const std::string video = root + "/photos.avi";
  writeVideo(video, galleryPaths, framesEach);
  const int frameCount = framesEach * static_cast<int>(galleryPaths.size());

  auto result = runCameraSearch(
      {"--model", kDescriptor, "--gallery", root + "/gallery", "--source", video, "--no-window", "--json", "-"});

  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(fs::exists(root + "/gallery.db")) << "the default database lies beside the gallery";
  {
    store::VecManager built(root + "/gallery.db");
    std::optional<store::StoreMetadata> record;
    ASSERT_TRUE(built.readMetadata(record));
    ASSERT_TRUE(record.has_value()) << "the database built here knows its model";
    EXPECT_EQ(record->modelSize, static_cast<long long>(fs::file_size(kDescriptor)));
    // 112 is the length of the vectors this descriptor gives. The startup failure test meets the
    // same number when it searches the classifier's vectors, which are 45 long, with this model.
    EXPECT_EQ(record->vectorLength, 112);
    EXPECT_EQ(record->tableForm, "vec0");
  }
  const auto lines = testsupport::splitLines(result.out);
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 can match only at the very start, so this is a prefix test: 0 when the
  // line begins with the text, npos otherwise. The same form is used for prefixes in the other
  // tests.
  EXPECT_EQ(lines.front().rfind("{\"schema\": \"camera-search-lines/1\", \"program\": \"camera-search\", ", 0), 0u)
      << lines.front();
  EXPECT_NE(lines.front().find(", \"type\": \"start\", "), std::string::npos) << lines.front();
  // Starts at 1 because the first line opens with its schema and carries its type further in,
  // while the lines after it must open with the type.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("{\"type\": ", 0), 0u) << "not a JSON line: " << lines[i];
  }
  const auto queries = queryLines(result.out);
  // Fatal, since the loop below indexes the queries by frame number.
  ASSERT_EQ(queries.size(), static_cast<size_t>(frameCount)) << result.out;
  for (int n = 0; n < frameCount; ++n) {
    const QueryLine& q = queries[n];
    SCOPED_TRACE("frame " + std::to_string(n));
    EXPECT_EQ(q.frame, n);
    ASSERT_FALSE(q.hitPaths.empty());
    EXPECT_EQ(q.hitPaths.size(), 5u);
    // Integer division undoes the repetition in the video: with 3 frames each, frame 7 belongs to
    // photo 7 / 3 = 2.
    EXPECT_EQ(q.hitPaths[0], galleryPaths[n / framesEach]);
    EXPECT_GE(q.timeMs, 0);
    // The count is asserted before the time is read because at() throws for a stage that was not
    // reported.
    for (const char* stage : {"prepare", "inference", "search"}) {
      ASSERT_EQ(q.stages.count(stage), 1u) << stage;
      EXPECT_GE(q.stages.at(stage), 0) << stage;
    }
    EXPECT_EQ(q.stages.count("detect"), 0u) << "no detector, no detector stage";
  }
  ASSERT_FALSE(lines.empty());
  // Without --every each frame is a query, so both counters equal frameCount. The comma after each
  // number belongs to the prefix and keeps a count of 15 from matching 150.
  EXPECT_EQ(lines.back().rfind("{\"type\": \"summary\", \"frames_read\": " + std::to_string(frameCount) +
                                   ", \"queries_run\": " + std::to_string(frameCount) + ",",
                               0),
            0u)
      << lines.back();
  // The indexing went to standard error, with the retrieval run's lines.
  EXPECT_NE(result.err.find(msg::kRebuilding), std::string::npos);
  EXPECT_NE(result.err.find(msg::kDbSaved), std::string::npos);
}

// Both engines, each building the gallery itself with or without reading
// ahead, find the same first hits: the photo each frame shows. ONNX
// Runtime's engine line goes to standard error, as every line but the JSON.
TEST_F(CameraSearchProgram, BothEnginesFindThePhotoShownInEachFrame) {
  // Two frames for each photo keep the video short, as the whole run, gallery build included, is
  // repeated for every case below.
  const int framesEach = 2;
  const std::string video = root + "/photos.avi";
  writeVideo(video, galleryPaths, framesEach);
  struct Case {
    std::vector<std::string> args;
    std::string engineLine;  // empty: none printed
  };
  // The stream and thread counts given as options must come back in the engine line, in the
  // singular or plural as they need: 1 stream x 2 threads, 3 streams x 1 thread. The opencv case
  // that gives neither option expects no such line, while the one that gives both does.
  const Case cases[] = {
      {{"--engine", "opencv", "--prefetch", "0"}, ""},
      {{"--engine", "onnxruntime", "--threads", "2", "--streams", "1"},
       "Inference engine: onnxruntime 1.30.0, 1 stream x 2 threads, "},
      {{"--engine", "onnxruntime", "--prefetch", "1", "--decode-threads", "2", "--streams", "3", "--threads", "1"},
       "Inference engine: onnxruntime 1.30.0, 3 streams x 1 thread, "},
      {{"--engine", "opencv", "--streams", "2", "--threads", "1"}, "Inference engine: opencv 4.6.0, 2 streams x 1 thread, "},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& arg : c.args) shown += " " + arg;
    SCOPED_TRACE(shown);
    // Each round names the same engine.db and passes --gallery, so it builds the database anew
    // over that of the round before. The check for the saved message at the end of the loop
    // confirms that each run did build it.
    std::vector<std::string> args = {"--model",           kDescriptor, "--gallery", root + "/gallery", "--db",
                                     root + "/engine.db", "--source",  video,       "--no-window",     "--json", "-"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = runCameraSearch(args);

    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto lines = testsupport::splitLines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("{\"schema\": \"camera-search-lines/1\", ", 0), 0u) << "no start line: " << lines.front();
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind("{\"type\": ", 0), 0u) << "not a JSON line: " << lines[i];
    }
    const auto queries = queryLines(result.out);
    // Fatal, because the loop takes its length from the queries: with too few of them it would
    // check less and still pass.
    ASSERT_EQ(queries.size(), framesEach * galleryPaths.size()) << result.out;
    for (size_t n = 0; n < queries.size(); ++n) {
      ASSERT_FALSE(queries[n].hitPaths.empty()) << "frame " << n;
      EXPECT_EQ(queries[n].hitPaths[0], galleryPaths[n / framesEach]) << "frame " << n;
    }
    // The empty expectation needs a branch of its own: as a prefix, an empty text would match any
    // line and prove nothing.
    if (c.engineLine.empty()) {
      EXPECT_EQ(result.err.find("Inference engine: "), std::string::npos) << result.err;
    } else {
      const auto errors = errorLines(result.err);
      // Only the front of the line is compared, up to the comma after the threads, because the
      // line goes on with text that is not fixed here.
      EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                             [&](const std::string& line) { return line.rfind(c.engineLine, 0) == 0; }),
                errors.end())
          << result.err;
    }
    EXPECT_NE(result.err.find(msg::kDbSaved), std::string::npos) << result.err;
  }
}

TEST_F(CameraSearchProgram, EveryNthFrameIsAQueryUpToTheFrameLimit) {
  const std::string video = root + "/photos.avi";
  writeVideo(video, galleryPaths, 2);
  // Built beforehand so that the search below can name it with --db and leave --gallery out, which
  // makes the program read the kept database instead of building one.
  buildDatabase(kDescriptor, root + "/g.db");

  auto result = runCameraSearch({"--model", kDescriptor, "--db", root + "/g.db", "--source", video, "--no-window",
                                 "--json", "-", "--every", "3", "--frames", "7"});

  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::vector<long long> frames;
  for (const auto& q : queryLines(result.out)) frames.push_back(q.frame);
  // --frames limits the frames read, not the queries run. Seven reads cover frames 0 to 6, and
  // with --every 3 those at 0, 3 and 6 are queries, so 7 reads give 3 queries.
  EXPECT_EQ(frames, (std::vector<long long>{0, 3, 6}));
  EXPECT_NE(result.out.find("\"frames_read\": 7, \"queries_run\": 3"), std::string::npos) << result.out;
}

TEST_F(CameraSearchProgram, ImageSequenceGivesOneBlockPerQuery) {
  fs::create_directories(root + "/seq");
  // Taken out of gallery order, so that hits which merely followed the gallery's order would not
  // pass.
  const std::vector<std::string> shown = {galleryPaths[3], galleryPaths[1]};
  for (size_t i = 0; i < shown.size(); ++i) {
    char name[32];
    // Gives 0000.png and 0001.png, the names that the %04d in the source pattern stands for when
    // counting starts at 0.
    std::snprintf(name, sizeof name, "/seq/%04zu.png", i);
    cv::imwrite(root + name, readPhoto(shown[i], {400, 300}));
  }
  buildDatabase(kDescriptor, root + "/g.db");

  auto result = runCameraSearch({"--model", kDescriptor, "--db", root + "/g.db", "--source", root + "/seq/%04d.png",
                                 "--no-window", "--top-k", "2"});

  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto lines = testsupport::splitLines(result.out);
  for (size_t i = 0; i < shown.size(); ++i) {
    // The heading carries the frame number, which for this sequence is also the index into shown.
    const std::string heading = std::string(msg::kLiveFrame) + std::to_string(i) + ": ";
    auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(heading, 0) == 0; });
    ASSERT_NE(at, lines.end()) << heading << "\n" << result.out;
    // With --top-k 2 a block is four lines: the heading, two hits and an empty line. All of at[1]
    // to at[3] are read below, so at + 3 must still lie inside the output.
    ASSERT_LT(at + 3, lines.end());
    EXPECT_EQ(at[1].rfind("1. " + shown[i] + " (相似度: ", 0), 0u) << at[1];
    EXPECT_EQ(at[2].rfind("2. ", 0), 0u) << at[2];
    EXPECT_EQ(at[3], "") << "a block ends with an empty line";
  }
  // std::find compares whole lines here, so nothing may follow the count of 2 frames read or,
  // below, of 2 queries run.
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(msg::kLiveFramesRead) + "2"), lines.end()) << result.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(msg::kLiveQueriesRun) + "2"), lines.end()) << result.out;
  EXPECT_NE(result.out.find("  query: median "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("  inference: median "), std::string::npos) << result.out;
}

// Through the database's index (--index hnsw) the hits are those of the
// store's own search, similarities included: the index is built and saved
// when missing, loaded when it matches, and rebuilt with its line when it
// does not (a row added by hand, a truncated file).
TEST_F(CameraSearchProgram, TheIndexGivesTheStoresOwnHits) {
  fs::create_directories(root + "/seq");
  // Three photos out of gallery order; their positions here are the frame numbers of the sequence.
  const std::vector<std::string> shown = {galleryPaths[2], galleryPaths[0], galleryPaths[4]};
  for (size_t i = 0; i < shown.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/seq/%04zu.png", i);
    cv::imwrite(root + name, readPhoto(shown[i], {320, 240}));
  }
  const std::string db = root + "/g.db";
  buildDatabase(kDescriptor, db);
  // Runs the same search each time with only the index option changed, so two outputs can differ
  // only through the index or through a change made to the database in between.
  const auto search = [&](const std::string& index) {
    return runCameraSearch({"--model", kDescriptor, "--db", db, "--source", root + "/seq/%04d.png", "--no-window",
                            "--top-k", "5", "--index", index});
  };
  // The hit lines ("1. PATH (相似度: 0.9321)") of every query, in order.
  const auto hitLines = [](const std::string& out) {
    std::vector<std::string> hits;
    for (const std::string& line : testsupport::splitLines(out)) {
      // Accepts a single digit followed by a dot, which is enough for the ranks 1 to 5 asked for.
      // The size is tested before line[0] and line[1] are read, and the cast is needed because
      // isdigit is undefined for negative values, which the bytes of non-ASCII text can give where
      // char is signed.
      if (line.size() > 3 && std::isdigit(static_cast<unsigned char>(line[0])) && line[1] == '.') hits.push_back(line);
    }
    return hits;
  };
  const auto exact = search("none");
  ASSERT_EQ(exact.exitCode, 0) << exact.err;
  const std::vector<std::string> expected = hitLines(exact.out);
  // Three frames with --top-k 5 give 15 lines. The count is fatal because the next line indexes
  // into them.
  ASSERT_EQ(expected.size(), 15u) << exact.out;
  // Each frame owns five lines in a row, so the first hits stand at positions 0, 5 and 10.
  for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(expected[i * 5].rfind("1. " + shown[i] + " (", 0), 0u);
  EXPECT_FALSE(fs::exists(db + ".hnsw")) << "the store's own search makes no index";

  const std::string rows = std::to_string(galleryPaths.size());
  // The features lie in a vec0 virtual table, which the plain sqlite3 shell can use only with this
  // extension loaded. The path is passed to .load without its last three characters, as SQLite's
  // loader tries the platform's suffix, .so on Linux, by itself.
  const std::string extension = SQLITE_VEC_LIBRARY_PATH;
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string line;
    bool changesHits = false;  // the store's own hits are taken again first
  };
  // The cases share one database and depend on their order. The first leaves the index file that
  // the second loads, the third adds a row so that the file's row count no longer fits, and the
  // last cuts the file to a third of its size.
  const Case cases[] = {
      {"no index yet", [] {}, "Index g.db.hnsw does not exist; building it from " + rows + " rows (m 16)"},
      {"the saved index", [] {}, "Index g.db.hnsw loaded (" + rows + " rows, m 16)"},
      {"a row added with the sqlite3 shell", [&] {
         // The first row's vector again under another path: its twin ranks
         // right behind it, in both searches alike.
         const auto shell = testsupport::runProcess(
             {"/usr/bin/sqlite3", db, ".load " + extension.substr(0, extension.size() - 3),
              "INSERT INTO image_features(id, image_path, feature_vector) SELECT 1000, image_path || '.twin', "
              "feature_vector FROM image_features WHERE id = 1;"});
         ASSERT_EQ(shell.exitCode, 0) << shell.err;
       }, "Index g.db.hnsw holds " + rows + " rows, the database " + std::to_string(galleryPaths.size() + 1), true},
      {"a truncated file", [&] { fs::resize_file(db + ".hnsw", fs::file_size(db + ".hnsw") / 3); },
       "Index g.db.hnsw is truncated; building it from "},
  };
  // The reference hits for the database as it stands now. They change only with the case that adds
  // a row.
  std::vector<std::string> exactNow = expected;
  for (const Case& c : cases) {
    // The change has to come first: a reference taken before it would lack the added row and
    // differ from the indexed hits.
    c.before();
    if (c.changesHits) {
      const auto again = search("none");
      ASSERT_EQ(again.exitCode, 0) << again.err;
      exactNow = hitLines(again.out);
    }
    const auto indexed = search("hnsw");
    ASSERT_EQ(indexed.exitCode, 0) << c.name << "\n" << indexed.err;
    EXPECT_NE(indexed.out.find("\n" + c.line), std::string::npos) << c.name << "\n" << indexed.out;
    // The lines are compared as whole text, so rank, path and printed similarity must agree, not
    // just the set of photos found.
    EXPECT_EQ(hitLines(indexed.out), exactNow) << c.name << "\n" << indexed.out;
  }
  // Guards the case with the added row: had the twin never ranked among the hits, the equality
  // above would say nothing about it.
  EXPECT_NE(exactNow, expected) << "the row added by hand is among the hits";
}

// A database that camera-search reads is not rebuilt under it: the
// retrieval run, which would delete it first, finds it in use and stops.
TEST_F(CameraSearchProgram, ADatabaseBeingReadIsNotRebuiltUnderIt) {
  const std::string video = root + "/long.avi";
  // Sixty frames for each photo keep the reader at work while the other program starts and is
  // refused. It is killed at the end and need not reach the last frame.
  writeVideo(video, galleryPaths, 60);
  buildDatabase(kDescriptor, root + "/g.db");
  const std::string before = testsupport::readWholeFile(root + "/g.db");

  testsupport::BackgroundProcess reader({CAMERA_SEARCH_PROGRAM, "--model", kDescriptor, "--db", root + "/g.db",
                                         "--source", video, "--no-window", "--json", "-"});
  // A first query line shows that the reader is past its startup and is searching the database, so
  // the run started next meets a database in use and not one about to be opened.
  ASSERT_TRUE(reader.waitForOutput("{\"type\": \"query\"")) << reader.err();
  const auto writer = testsupport::runProcess({IMAGE_RETRIEVAL_PROGRAM, "--model", kDescriptor, "--gallery",
                                               root + "/gallery", "--query", galleryPaths[0], "--db", root + "/g.db",
                                               "--no-pause"});
  // Only the low 8 bits of an exit status reach the parent, so an exit with -1 is seen as 255 here
  // and in the other tests.
  EXPECT_EQ(writer.exitCode, 255) << writer.err;
  // The message must name the database and, in brackets, the lock file beside it, which has the
  // database's name with .lock added.
  EXPECT_NE(writer.err.find("数据库正被另一个运行使用: " + root + "/g.db (" + root + "/g.db.lock)"), std::string::npos)
      << writer.err;
  EXPECT_EQ(testsupport::readWholeFile(root + "/g.db"), before) << "the database is left as it was";
  // The reader is ended only after the bytes have been compared, so the comparison still falls
  // within the time in which it was started and not yet stopped.
  reader.killHard();
}

// Failures before the first frame: each names what failed and with which
// file, on the last line of standard error, and exits with -1.
TEST_F(CameraSearchProgram, StartupFailuresNameTheFileAndExitMinusOne) {
  const std::string video = root + "/photos.avi";
  writeVideo(video, galleryPaths, 1);
  // Built with the classifier, so the cases that run the classifier have a matching database and
  // fail at the one thing they break. The last case reads the same file with the descriptor to set
  // vectors of length 45 against a model that gives 112.
  buildDatabase(kClassifier, root + "/classifier.db");
  { std::ofstream(root + "/garbage.onnx") << "not a network"; }
  { std::ofstream(root + "/notes.txt") << "keep me"; }
  // A copy, because one case names this file as the database to rebuild: if the refusal ever
  // stopped working, the shared model would be the one destroyed.
  fs::copy_file(kDescriptor, root + "/model.onnx");
  const std::string modelBytes = testsupport::readWholeFile(root + "/model.onnx");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string lastErrorLine;  // a prefix of it
  };
  // Most cases break a single thing. The detector case names a missing classes file as well, and
  // the detector is what gets reported. The two cases with --gallery point the rebuild at an
  // existing file that is no database, once a text file and once the very model in use.
  const std::vector<Case> cases = {
      {"missing source",
       {"--model", kClassifier, "--db", root + "/classifier.db", "--source", root + "/none.avi"},
       "camera-search" + std::string(msg::kCannotOpenSource) + root + "/none.avi"},
      {"missing model",
       {"--model", root + "/none.onnx", "--db", root + "/classifier.db", "--source", video},
       msg::kLiveCannotLoadModel + root + "/none.onnx: "},
      {"model that is not a network",
       {"--model", root + "/garbage.onnx", "--db", root + "/classifier.db", "--source", video},
       msg::kLiveCannotLoadModel + root + "/garbage.onnx: "},
      {"model that ONNX Runtime cannot load",
       {"--model", root + "/garbage.onnx", "--db", root + "/classifier.db", "--source", video, "--engine",
        "onnxruntime"},
       msg::kLiveCannotLoadModel + root + "/garbage.onnx: ONNX Runtime cannot load the network " + root +
           "/garbage.onnx: "},
      {"model that cannot take the input",
       {"--model", std::string(MODELS_DIR) + "/fixed_224.onnx", "--db", root + "/classifier.db", "--source", video,
        "--input-size", "640x640"},
       msg::kLiveCannotLoadModel + std::string(MODELS_DIR) + "/fixed_224.onnx: The model " + MODELS_DIR +
           "/fixed_224.onnx does not fit the bench's input (one 1x3x640x640 float blob): its input is images "
           "1x3x224x224"},
      {"detector that is not a network",
       {"--model", kClassifier, "--db", root + "/classifier.db", "--source", video, "--detector",
        root + "/garbage.onnx", "--classes", root + "/none.names"},
       msg::kLiveCannotLoadDetector + root + "/garbage.onnx: "},
      {"missing database",
       {"--model", kDescriptor, "--db", root + "/none.db", "--source", video},
       msg::kLiveDatabaseMissing + root + "/none.db"},
      {"a database to rebuild that is a text file",
       {"--model", kDescriptor, "--gallery", root + "/gallery", "--db", root + "/notes.txt", "--source", video},
       "not an SQLite database, left as it is: " + root + "/notes.txt"},
      {"a database to rebuild that is the model",
       {"--model", root + "/model.onnx", "--gallery", root + "/gallery", "--db", root + "/model.onnx", "--source",
        video},
       "not an SQLite database, left as it is: " + root + "/model.onnx"},
      {"vectors of another length",
       {"--model", kDescriptor, "--db", root + "/classifier.db", "--source", video},
       msg::kLiveDimensionDatabase + root + "/classifier.db" + msg::kLiveDimensionHolds + "45" +
           msg::kLiveDimensionModel + kDescriptor + msg::kLiveDimensionGives + "112" + msg::kLiveDimensionEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // Added to every case so that none of them depends on a display being there.
    args.push_back("--no-window");
    auto result = runCameraSearch(args);
    EXPECT_EQ(result.exitCode, 255) << "-1 as the shell sees it";
    const auto errors = errorLines(result.err);
    ASSERT_FALSE(errors.empty()) << result.err;
    // The last line alone is compared, and only by its beginning, since a library's own wording
    // may follow the file name and other lines may come before.
    EXPECT_EQ(errors.back().rfind(c.lastErrorLine, 0), 0u) << errors.back();
    EXPECT_EQ(result.out.find("{\"type\": \"query\""), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(root + "/none.db")) << "a missing database is not created";
  // This file and the model copy were both named as databases to rebuild, so the refusal has to
  // come before anything in them is deleted or overwritten.
  EXPECT_EQ(testsupport::readWholeFile(root + "/notes.txt"), "keep me");
  EXPECT_EQ(testsupport::readWholeFile(root + "/model.onnx"), modelBytes);
}

TEST_F(CameraSearchProgram, WithoutCameraSaysWhatCameraCheckSaysAndExitsMinusOne) {
  if (fs::exists("/dev/video0") || fs::exists("/dev/video1")) GTEST_SKIP() << "this machine has a camera";
  // The round with the window needs a display: without one the program would stop at the refusal
  // that WindowWithoutDisplayIsRefused checks and would not get to the camera.
  testsupport::TestDisplay display;
  for (bool window : {true, false}) {
    SCOPED_TRACE(window ? "with the window" : "--no-window");
    // The database is checked first; the camera is tried only with a sound one.
    if (!fs::exists(root + "/g.db")) buildDatabase(kDescriptor, root + "/g.db");
    // No --source is given, which leaves the program with its default source, the camera.
    std::vector<std::string> args = {"--model", kDescriptor, "--db", root + "/g.db"};
    if (!window) args.push_back("--no-window");
    auto result = runCameraSearch(args);
    EXPECT_EQ(result.exitCode, 255);
    const auto out = testsupport::splitLines(result.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), msg::kCamera0Failed);
    // Counted as well as compared with the last line, so a message printed twice fails. The two
    // messages go to different streams: this one ends standard output, the one about all cameras
    // ends standard error.
    EXPECT_EQ(std::count(out.begin(), out.end(), msg::kCamera0Failed), 1) << result.out;
    const auto errors = testsupport::splitLines(result.err);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), msg::kAllCamerasFailed), 1) << result.err;
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), msg::kAllCamerasFailed);
  }
}

TEST_F(CameraSearchProgram, WindowWithoutDisplayIsRefused) {
  const std::string video = root + "/photos.avi";
  writeVideo(video, galleryPaths, 1);
  // Both variables are emptied so that neither X11 nor Wayland is found, whatever session the
  // tests run in. The database named here does not exist either, yet the single error expected is
  // about the display, so that check comes first.
  auto result = runCameraSearch({"--model", kDescriptor, "--db", root + "/none.db", "--source", video},
                                {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_EQ(errorLines(result.err), std::vector<std::string>{msg::kLiveNoDisplay});
}

// The detector's best box is the query. The candidate-table network gives
// the same boxes for any picture; its best one (row 7 of the table in
// make_small_networks.py: centre 320,320, size 100x100, confidence 0.98)
// lands on 270,202 100x75 in a 640x480 frame. The frame holds one photo in
// that box and another everywhere else.
TEST_F(CameraSearchProgram, DetectorBoxCropIsTheQuery) {
  // Across, nothing is scaled: 320 - 50 = 270. Down, the factor is 480 / 640 = 0.75, so the height
  // is 75 and the centre lies at 240; 240 - 37.5 = 202.5 is cut to 202.
  const cv::Rect best(270, 202, 100, 75);
  cv::Mat frame = readPhoto(galleryPaths[2], {640, 480});
  // frame(best) is a view that shares the frame's pixels, so the copy lands in the frame itself.
  // The photo is read at the box's own size to fit the view exactly.
  readPhoto(galleryPaths[4], best.size()).copyTo(frame(best));
  fs::create_directories(root + "/seq");
  // PNG stores the pixels without loss, so the program sees the same picture that was put together
  // here.
  cv::imwrite(root + "/seq/0000.png", frame);
  { std::ofstream(root + "/classes.names") << "zero\none\ntwo\nthree\n"; }
  buildDatabase(kDescriptor, root + "/g.db");
  // Shared by the run without a detector and the runs with one, so a different first hit can come
  // only from the options added later.
  const std::vector<std::string> common = {"--model",      kDescriptor,   "--db",
                                           root + "/g.db", "--source",    root + "/seq/%04d.png",
                                           "--no-window",  "--json", "-"};

  // The reference run: with no detector the large background photo wins. Only against this does
  // the later change of the first hit show that the crop was searched.
  auto whole = runCameraSearch(common);
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  const auto wholeQueries = queryLines(whole.out);
  ASSERT_EQ(wholeQueries.size(), 1u) << whole.out;
  EXPECT_EQ(wholeQueries[0].hitPaths.at(0), galleryPaths[2]) << "the whole frame shows the background photo";

  // The detector runs on the engine the feature network runs on.
  for (const char* engine : {"opencv", "onnxruntime"}) {
    SCOPED_TRACE(engine);
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--detector", kCandidateTable, "--classes", root + "/classes.names", "--engine", engine});
    auto cropped = runCameraSearch(args);
    ASSERT_EQ(cropped.exitCode, 0) << cropped.err;
    const auto croppedQueries = queryLines(cropped.out);
    ASSERT_EQ(croppedQueries.size(), 1u) << cropped.out;
    const QueryLine& q = croppedQueries[0];
    ASSERT_TRUE(q.queryRegion.has_value()) << cropped.out;
    EXPECT_EQ(*q.queryRegion, best);
    EXPECT_GT(q.boxes, 1);
    // Class numbers count from 0, so class 2 takes the third line of classes.names, which is
    // "two".
    EXPECT_NE(
        cropped.out.find("{\"x\": 270, \"y\": 202, \"width\": 100, \"height\": 75, \"class\": 2, \"label\": \"two\""),
        std::string::npos)
        << "the best box comes first, with its class name";
    EXPECT_EQ(q.hitPaths.at(0), galleryPaths[4]) << "the crop shows the photo in the box";
    ASSERT_EQ(q.stages.count("detect"), 1u);
    EXPECT_GE(q.stages.at("detect"), 0);
  }
}

// The project's detector-shaped network on real photos: the boxes are those
// the extractor's own decoding gives for the same frame, and the query
// region is the best of them at least 2 pixels wide and high (on home.jpg
// the best box is clipped to a zero-width line), or the whole frame when
// there is none (fruits.jpg).
TEST_F(CameraSearchProgram, DetectorShapedNetworkBoxesAreTheExtractorsOwn) {
  { std::ofstream(root + "/classes.names") << ""; }
  buildDatabase(kDescriptor, root + "/g.db");
  // Runs the same detector inside the test, so the expected boxes come from the decoding code
  // itself and not from fixed numbers that would have to change with the network.
  features::FeatureExtractor detector(kDetector, "");
  for (const char* photo : {"home.jpg", "fruits.jpg"}) {
    SCOPED_TRACE(photo);
    // Each photo gets a folder of its own, since both are stored as 0000.png and one sequence must
    // hold a single frame.
    const std::string seq = root + "/seq-" + photo;
    fs::create_directories(seq);
    const cv::Mat frame = readPhoto(kPhotos + "/" + photo, {640, 480});
    cv::imwrite(seq + "/0000.png", frame);
    const auto records = detector.extractRoiFeatures(frame);
    // Starts as the whole frame and is replaced only when a usable box turns up, which gives the
    // expected region for a picture without one.
    cv::Rect expected(0, 0, 640, 480);
    for (const auto& record : records) {
      const cv::Rect box = live::recordToRect(record, frame.size());
      // The records are taken in the order they come, best first, so the first box that is large
      // enough settles the region and the loop stops. A box 0 or 1 pixel wide is passed over, not
      // widened.
      if (box.width >= 2 && box.height >= 2) {
        expected = box;
        break;
      }
    }

    auto result =
        runCameraSearch({"--model", kDescriptor, "--db", root + "/g.db", "--source", seq + "/%04d.png", "--no-window",
                         "--json", "-", "--detector", kDetector, "--classes", root + "/classes.names"});

    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto queries = queryLines(result.out);
    ASSERT_EQ(queries.size(), 1u) << result.out;
    // All records count here, including those too thin to become the query region.
    EXPECT_EQ(queries[0].boxes, static_cast<int>(records.size()));
    ASSERT_TRUE(queries[0].queryRegion.has_value());
    EXPECT_EQ(*queries[0].queryRegion, expected);
  }
}

// --score-threshold and --nms-threshold reach the detector's decoding: on
// the detector-shaped network and home.jpg the boxes are those the
// extractor's own decoding keeps with the same thresholds, and the settings
// change how many there are.
TEST_F(CameraSearchProgram, DetectorThresholdsDecideWhichBoxesComeOut) {
  { std::ofstream(root + "/classes.names") << ""; }
  buildDatabase(kDescriptor, root + "/g.db");
  features::FeatureExtractor detector(kDetector, "");
  const std::string seq = root + "/seq";
  fs::create_directories(seq);
  const cv::Mat frame = readPhoto(kPhotos + "/home.jpg", {640, 480});
  cv::imwrite(seq + "/0000.png", frame);
  struct Case {
    std::vector<std::string> options;
    features::DetectionThresholds thresholds;
  };
  // The case without options expects 0.5 and 0.4, so it also pins the program's defaults. A
  // threshold left out of the options keeps its default: "--score-threshold 0.3" alone still goes
  // with 0.4 for the other.
  const std::vector<Case> cases = {
      {{}, {0.5f, 0.4f}},
      {{"--score-threshold", "0.3"}, {0.3f, 0.4f}},
      {{"--score-threshold", "0.7"}, {0.7f, 0.4f}},
      {{"--score-threshold", "0.3", "--nms-threshold", "0.05"}, {0.3f, 0.05f}},
  };
  // If every setting kept the same number of boxes, the comparisons in the loop would pass even
  // with the options ignored. The set holds only distinct counts, and at least three are wanted
  // from the four cases.
  std::set<int> counts;
  for (const Case& c : cases) {
    SCOPED_TRACE(testsupport::joinLines(c.options));
    std::vector<std::string> args = {"--model",    kDescriptor, "--db",       root + "/g.db",
                                     "--source",   seq + "/%04d.png", "--no-window", "--json", "-",
                                     "--detector", kDetector,   "--classes",  root + "/classes.names"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto result = runCameraSearch(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto queries = queryLines(result.out);
    ASSERT_EQ(queries.size(), 1u) << result.out;
    // Decodes the same frame with the thresholds the options stand for. Only the number of boxes
    // is compared, not where they lie.
    const auto expected = detector.extractRoiFeatures(frame, c.thresholds);
    EXPECT_EQ(queries[0].boxes, static_cast<int>(expected.size()));
    counts.insert(queries[0].boxes);
  }
  EXPECT_GE(counts.size(), 3u) << "the thresholds change the boxes";
}

// retrieval-eval --keep-db --db leaves the model's equal-error threshold in
// the database's record; camera-search takes it as its default, says where
// it came from, and gives each hit its product (the folder retrieval-eval
// reads as the label) and verdict. A threshold recorded for another model
// file is not taken; --threshold always wins.
TEST_F(CameraSearchProgram, TheThresholdComesFromTheDatabaseRetrievalEvalWrote) {
  const std::string labelled = root + "/labelled";
  // Two pictures for each of three products, a photo and a brighter copy. An equal-error threshold
  // needs both kinds of pairs, those of the same product and those of different ones.
  for (int p = 0; p < 3; ++p) {
    const std::string folder = labelled + "/product-" + std::to_string(p);
    fs::create_directories(folder);
    const cv::Mat photo = readPhoto(galleryPaths[p], {320, 240});
    cv::imwrite(folder + "/front.png", photo);
    cv::Mat brighter;
    // The -1 keeps the pixel type, and each value gains 30. For 8-bit pixels the sum saturates:
    // 240 becomes 255 and does not wrap round to 14.
    photo.convertTo(brighter, -1, 1.0, 30);
    cv::imwrite(folder + "/bright.png", brighter);
  }
  const std::string db = root + "/evaluated.db";
  // timeout ends the evaluation after 120 seconds with an exit code of its own, so a hang fails
  // the assertion below instead of stalling the tests.
  auto evaluated = testsupport::runProcess({"/usr/bin/timeout", "120", RETRIEVAL_EVAL_PROGRAM, "--model", kDescriptor,
                                            "--gallery", labelled, "--db", db, "--keep-db", "--baselines", "none"});
  ASSERT_EQ(evaluated.exitCode, 0) << evaluated.err;
  std::optional<store::StoreMetadata> record;
  {
    // Scoped so that this store is gone before camera-search opens the same file; the record is
    // declared outside because the rest of the test compares against it.
    store::VecManager store(db);
    ASSERT_TRUE(store.readMetadata(record));
  }
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(record->sameProductThreshold.has_value());
  EXPECT_EQ(record->thresholdModelSha256, record->modelSha256) << "the evaluated model is the indexed one";
  EXPECT_EQ(record->thresholdModelSize, static_cast<long long>(fs::file_size(kDescriptor)));
  EXPECT_EQ(record->galleryDir, labelled);
  char recorded[32];
  // Four decimals, as both programs print the threshold, so the same text can be looked for in the
  // output of each.
  std::snprintf(recorded, sizeof recorded, "%.4f", *record->sameProductThreshold);
  EXPECT_NE(evaluated.out.find("same-product threshold recorded in " + db + ": " + recorded), std::string::npos)
      << evaluated.out;

  fs::create_directories(root + "/seq");
  cv::imwrite(root + "/seq/0000.png", cv::imread(labelled + "/product-1/front.png"));
  const std::vector<std::string> search = {"--model", kDescriptor, "--db", db, "--source", root + "/seq/%04d.png",
                                           "--no-window", "--json", "-"};
  auto taken = runCameraSearch(search);
  ASSERT_EQ(taken.exitCode, 0) << taken.err;
  EXPECT_NE(taken.err.find(std::string("threshold: ") + recorded + msg::kLiveThresholdRecorded), std::string::npos)
      << taken.err;
  auto queries = queryLines(taken.out);
  ASSERT_EQ(queries.size(), 1u) << taken.out;
  EXPECT_EQ(queries[0].products.at(0), "product-1");
  EXPECT_EQ(queries[0].sameProduct.at(0), "true") << "the frame is the gallery's own photo";
  for (std::size_t i = 0; i < queries[0].similarities.size(); ++i) {
    // The verdict follows the full recorded value, not its four-decimal text, and a similarity
    // equal to the threshold counts as the same product.
    EXPECT_EQ(queries[0].sameProduct[i], queries[0].similarities[i] >= *record->sameProductThreshold ? "true" : "false")
        << "hit " << i;
  }

  std::vector<std::string> given = search;
  // Even the gallery's own photo is expected to fall short of 1.5, so its verdict turning from
  // true to false shows that the given value replaced the recorded one.
  given.insert(given.end(), {"--threshold", "1.5"});
  auto overridden = runCameraSearch(given);
  ASSERT_EQ(overridden.exitCode, 0) << overridden.err;
  EXPECT_NE(overridden.err.find("threshold: 1.5000 (--threshold)"), std::string::npos) << overridden.err;
  queries = queryLines(overridden.out);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].sameProduct.at(0), "false");

  {
    store::VecManager store(db);
    store::StoreMetadata otherModel = *record;
    // A SHA-256 has 64 hex digits, so this value is well formed but differs from the model's. The
    // recorded model size is left as it was, so the digest alone has to tell the two models apart.
    otherModel.thresholdModelSha256 = std::string(64, 'f');
    ASSERT_TRUE(store.writeMetadata(otherModel));
  }
  auto refused = runCameraSearch(search);
  // A threshold that belongs to another model is no error: the search runs and exits with 0, says
  // what it left aside, and gives hits with an empty verdict.
  ASSERT_EQ(refused.exitCode, 0) << refused.err;
  EXPECT_NE(refused.err.find(std::string("threshold: ") + msg::kLiveThresholdOtherModel + recorded +
                             msg::kLiveThresholdOtherModelEnd),
            std::string::npos)
      << refused.err;
  queries = queryLines(refused.out);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].sameProduct.at(0), "") << "no verdict without a threshold";

  // A record that is no similarity, for this very model, is ignored with a
  // line, as --threshold would refuse it.
  {
    store::VecManager store(db);
    // Puts the original record back, so the digest matches the model again and only the value
    // edited below can be the reason for ignoring it.
    ASSERT_TRUE(store.writeMetadata(*record));
  }
  // Covers text that is no number, an empty value, a number with something after it (0.5x), one
  // too large for a double (1e999), infinity, not-a-number, and 2, a plain number that is still
  // not accepted.
  for (const char* text : {"nan", "abc", "", "1e999", "-inf", "2", "0.5x"}) {
    // Written through the sqlite3 shell because the record's field holds a number, so
    // writeMetadata could not store text such as abc.
    const testsupport::ProcessResult edited = testsupport::runProcess(
        {"/usr/bin/sqlite3", db,
         std::string("UPDATE database_info SET value = '") + text + "' WHERE key = 'same_product_threshold';"});
    ASSERT_EQ(edited.exitCode, 0) << edited.err;
    auto ignored = runCameraSearch(search);
    // An unusable record must not stop the search either; it costs only the verdicts.
    ASSERT_EQ(ignored.exitCode, 0) << text << ": " << ignored.err;
    EXPECT_NE(ignored.err.find(std::string("threshold: ") + msg::kLiveThresholdUnusable), std::string::npos)
        << "record \"" << text << "\": " << ignored.err;
    queries = queryLines(ignored.out);
    ASSERT_EQ(queries.size(), 1u) << text;
    EXPECT_EQ(queries[0].sameProduct.at(0), "") << "record \"" << text << "\": no verdict";
  }
}

}  // namespace

namespace {

// A search of a kept database only reads it: it takes the database's locks
// shared, so it runs beside another reader holding them (another
// camera-search, a kept image-retrieval), and it never opens the file for
// writing. A database whose table holds no rows is refused by name.
TEST_F(CameraSearchProgram, ASearchOnlyReadsTheDatabaseBesideOtherReaders) {
  const std::string db = root + "/g.db";
  buildDatabase(kDescriptor, db);
  // The video that buildDatabase() has just left in the root, one frame of the first photo.
  const std::string video = root + "/one.avi";
  const std::string before = testsupport::readWholeFile(db);
  {
    // Together the two shared locks play another reader, one with the default target and one on
    // the database file itself. They are held for the whole run below, so a search that asked for
    // exclusive access would be refused.
    const store::DatabaseLock reader(store::resolvedDatabasePath(db), store::DatabaseLock::Mode::Shared);
    const store::DatabaseLock readerFile(store::resolvedDatabasePath(db), store::DatabaseLock::Mode::Shared,
                                         store::DatabaseLock::On::DatabaseFile);
    // With either lock not held, the run below would have no reader beside it and its success
    // would prove nothing.
    ASSERT_TRUE(reader.held() && readerFile.held());
    // Set up before the program starts so that its first access is counted. It watches how the
    // file is closed, which also shows a handle opened for writing that wrote nothing and so left
    // the bytes equal.
    testsupport::FileCloseWatch watch(db);
    auto result = runCameraSearch({"--model", kDescriptor, "--db", db, "--source", video, "--no-window", "--json", "-"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto queries = queryLines(result.out);
    ASSERT_FALSE(queries.empty()) << result.out;
    EXPECT_EQ(queries[0].hitPaths.at(0), galleryPaths[0]);
    EXPECT_EQ(watch.closedAfterWriting(), 0) << "the database was opened for writing";
    // Shows that the watch does see this file; without it, a watch that noticed nothing would also
    // report 0 writers.
    EXPECT_GT(watch.closedAfterReading(), 0);
  }
  EXPECT_EQ(testsupport::readWholeFile(db), before);

  const std::string empty = root + "/empty.db";
  {
    store::VecManager store(empty);
    // The table is made for vectors of length 112, as the descriptor gives them, so the refusal is
    // about the missing rows and not about the length.
    ASSERT_TRUE(store.createTable(112));
  }
  auto result = runCameraSearch({"--model", kDescriptor, "--db", empty, "--source", video, "--no-window"});
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_EQ(errorLines(result.err), std::vector<std::string>{msg::kLiveDatabaseEmpty + empty}) << result.err;
}

// The database and the model are checked before the source is opened: a
// database of another model, even one of the same vector length, or a
// missing one, is named, and no camera or file is tried. The database is
// left byte for byte.
TEST_F(CameraSearchProgram, TheDatabaseIsCheckedAgainstTheModelBeforeTheSource) {
  buildDatabase(kClassifier, root + "/classifier.db");
  const std::string db = root + "/classifier.db";
  // Read once before the cases and compared after each of them, so a change is reported under the
  // case that made it.
  const std::string before = testsupport::readWholeFile(db);
  const std::string other = std::string(MODELS_DIR) + "/classifier45_other.onnx";
  // Two of the cases also name a source that does not exist, and the third names none, which means
  // the camera. An error about the database or the classes file therefore shows that it was
  // checked before the source.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string errorStart;
  } cases[] = {
      {"another model of the same vector length", {"--model", other, "--db", db, "--source", root + "/none.avi"},
       "camera-search: the database " + db + " was built by another model: it records sha256 "},
      {"a missing database before the default camera", {"--model", kClassifier, "--db", root + "/none.db"},
       msg::kLiveDatabaseMissing + root + "/none.db"},
      {"a missing --classes file",
       {"--model", kClassifier, "--db", db, "--detector", kDetector, "--classes", root + "/none.names", "--source",
        root + "/none.avi"},
       msg::kLiveClassesMissing + root + "/none.names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--no-window");
    auto result = runCameraSearch(args);
    EXPECT_EQ(result.exitCode, 255);
    const auto errors = errorLines(result.err);
    // Exactly one error line is allowed, so a complaint about the missing source may not follow
    // the first one.
    ASSERT_EQ(errors.size(), 1u) << result.err;
    EXPECT_EQ(errors[0].rfind(c.errorStart, 0), 0u) << errors[0];
    EXPECT_EQ(result.out.find(msg::kCamera0Failed), std::string::npos) << "no camera tried";
    EXPECT_EQ(testsupport::readWholeFile(db), before);
  }
}

// An image sequence whose images differ in size is read file by file: each
// frame finds the photo it shows (the video reader gave the first frame
// again for every later one).
// The hit lines of the text blocks ("1. path (相似度: s) ..."), in order.
std::vector<std::string> hitLines(const std::string& out) {
  std::vector<std::string> hits;
  for (const std::string& line : testsupport::splitLines(out)) {
    // A line must begin with a digit and hold both ". " and the word for similarity, which keeps
    // out other lines that happen to begin with a number. Only the first character has to be a
    // digit, so ranks of two digits are taken too.
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) && line.find(". ") != std::string::npos &&
        line.find("相似度") != std::string::npos) {
      hits.push_back(line);
    }
  }
  return hits;
}

TEST_F(CameraSearchProgram, ASearchedDatabaseFeedsTheNetworkAsItWasMade) {
  const std::string model = std::string(MODELS_DIR) + "/dynamic_input.onnx";
  const std::string db = root + "/made.db";
  const std::string video = root + "/two.avi";
  writeVideo(video, {galleryPaths[0], galleryPaths[2]}, 1);
  // These options are given to the build only. The search that follows leaves them out and has to
  // take the same settings from the database's record.
  const std::vector<std::string> contract = {"--input-size", "224x224", "--mean", "123.675,116.28,103.53",
                                             "--std",        "58.395,57.12,57.375"};
  std::vector<std::string> build = {"--model", model, "--gallery", root + "/gallery", "--db", db, "--source", video,
                                    "--no-window"};
  build.insert(build.end(), contract.begin(), contract.end());
  const auto built = runCameraSearch(build);
  ASSERT_EQ(built.exitCode, 0) << built.err;
  // Two frames with the default of 5 hits each. A fixed count keeps the later comparison from
  // passing on two empty lists.
  ASSERT_EQ(hitLines(built.out).size(), 10u) << built.out;

  const std::vector<std::string> search = {"--model", model, "--db", db, "--source", video, "--no-window"};
  const auto searched = runCameraSearch(search);
  ASSERT_EQ(searched.exitCode, 0) << searched.err;
  // The word in brackets at the end tells where the settings came from, here the database and not
  // the command line.
  EXPECT_NE(searched.out.find("Network input: 224x224, stretch, RGB, mean 123.675,116.28,103.53, "
                              "std 58.395,57.12,57.375 (database)\n"),
            std::string::npos)
      << searched.out;
  // The lines hold the similarities too, so the search must feed the network just as the build
  // did; finding the same photos would not be enough.
  EXPECT_EQ(hitLines(searched.out), hitLines(built.out));

  std::vector<std::string> contradicting = search;
  // Only the size is contradicted. The expected message still shows the recorded mean and std for
  // this run, so options that are not given are filled in from the database before the two are
  // compared.
  contradicting.insert(contradicting.end(), {"--input-size", "320x320"});
  const auto refused = runCameraSearch(contradicting);
  EXPECT_EQ(refused.exitCode, 255);
  EXPECT_EQ(errorLines(refused.err),
            std::vector<std::string>{"camera-search: the database " + db +
                                     " holds vectors made with other preprocessing: the database records 1x3x224x224, "
                                     "stretch, RGB, mean 123.675,116.28,103.53, std 58.395,57.12,57.375, this run "
                                     "feeds 1x3x320x320, stretch, RGB, mean 123.675,116.28,103.53, std "
                                     "58.395,57.12,57.375; to match it: --input-size 224x224, or leave those options "
                                     "out"});
}

TEST_F(CameraSearchProgram, AnImageSequenceOfMixedSizesFindsEachFramesPhoto) {
  fs::create_directories(root + "/mixed");
  // Four different sizes, the last with another aspect ratio, so no image can be taken for one of
  // the same shape as the frame before it.
  const std::vector<cv::Size> sizes = {{400, 300}, {640, 480}, {320, 240}, {500, 500}};
  for (size_t i = 0; i < sizes.size(); ++i) {
    char name[32];
    // Numbered from 001, unlike the other sequences, so the first file is not number 0. The
    // queries still start with the first photo, as the loop below checks.
    std::snprintf(name, sizeof name, "/mixed/%03zu.png", i + 1);
    cv::imwrite(root + name, readPhoto(galleryPaths[i], sizes[i]));
  }
  buildDatabase(kDescriptor, root + "/g.db");
  auto result = runCameraSearch({"--model", kDescriptor, "--db", root + "/g.db", "--source",
                                 root + "/mixed/%03d.png", "--no-window", "--json", "-"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto queries = queryLines(result.out);
  ASSERT_EQ(queries.size(), sizes.size()) << result.out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_FALSE(queries[i].hitPaths.empty());
    EXPECT_EQ(queries[i].hitPaths[0], galleryPaths[i]) << "frame " << i;
  }

  // A pattern that is not one integer conversion is refused, naming it.
  auto bad = runCameraSearch({"--model", kDescriptor, "--db", root + "/g.db", "--source", root + "/mixed/%s.png",
                              "--no-window"});
  EXPECT_EQ(bad.exitCode, 255);
  EXPECT_EQ(errorLines(bad.err), std::vector<std::string>{msg::kLiveBadPattern + root + "/mixed/%s.png"});
}

// A database in a folder the user may not write is read read-only, with a
// line saying so, and searched.
TEST_F(CameraSearchProgram, ADatabaseInAFolderTheUserMayNotWriteIsSearchedReadOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  buildDatabase(kDescriptor, root + "/g.db");
  fs::create_directories(root + "/shelf");
  const std::string kept = root + "/shelf/g.db";
  // Copied into a folder of its own, where the count at the end sees only what the search itself
  // leaves and nothing from the build.
  fs::copy_file(root + "/g.db", kept);
  const std::string video = root + "/one.avi";
  // Amounts to mode 0755: the other user can enter and list the temporary directory and so reach
  // the database and the video, but cannot create files there.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string before = testsupport::readWholeFile(kept);
  // Dropping the supplementary groups matters as much as changing the user, because a group kept
  // from root could still grant access.
  auto result = testsupport::runProcess({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                         CAMERA_SEARCH_PROGRAM, "--model", kDescriptor, "--db", kept, "--source",
                                         video, "--no-window", "--json", "-"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto errors = errorLines(result.err);
  // The notice must be a line of its own that ends with the database's path, as std::find compares
  // whole lines.
  EXPECT_NE(std::find(errors.begin(), errors.end(), msg::kLiveDatabaseReadOnly + kept), errors.end()) << result.err;
  const auto queries = queryLines(result.out);
  ASSERT_FALSE(queries.empty()) << result.out;
  EXPECT_EQ(queries[0].hitPaths.at(0), galleryPaths[0]);
  EXPECT_EQ(testsupport::readWholeFile(kept), before);
  // Counts the entries of the folder: the database alone may be there, so no lock file, journal or
  // index was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root + "/shelf"), fs::directory_iterator()), 1) << "nothing written";
}

}  // namespace
