// The query worker and the window loop with a real engine (the demo's
// descriptor network, a real store on a temporary file, the project's
// detector-shaped network as a slow detector), a frame source drawn from
// gallery photos and a scripted display that records what it was shown.
#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <system_error>
#include <vector>

#include "live/live_loop.h"
#include "live/query_engine.h"
#include "live/query_worker.h"
#include "live/tests/live_test_support.h"
#include "testsupport/temp_dir.h"
#include "testsupport/thread_room.h"

namespace fs = std::filesystem;
using namespace live_test;

namespace {

// Builds a fresh photo gallery and feature store in a temporary folder for each test, then runs
// the query worker and the two loops against them. The worker tests submit frames, wait until the
// worker is idle and take the finished results, an order they rely on to see settled results. The
// loop tests pass in a camera, a worker and, for the window, a display, then check the returned
// outcome and what the callbacks collected. Frames are made from the gallery's own photos, so the
// path of a query's first hit tells which photo was searched for.
class LiveLoop : public testing::Test {
 protected:
  LiveLoop() : root(fs::canonical(dir.path()).string()) {
    gallery = makeGallery(root + "/gallery", kGalleryPhotos);
    features::FeatureExtractor extractor(kDescriptor, "");
    // This store object ends with the constructor; engine() later opens its own on the same g.db,
    // so the rows must be complete by then.
    store::VecManager store(root + "/g.db");
    store.createTable(112);
    features::ExtractionTimes ignored;
    for (const auto& path : gallery) store.insertFeature(extractor.extractFeatures(path, ignored), path);
  }

  // An engine over the gallery; with `slowDetector` every query first runs
  // the detector-shaped network (a few hundred milliseconds).
  live::QueryEngine engine(bool slowDetector, int thumbnailSide = 0) {
    // Left empty, the optional gives an engine that searches without a detector.
    std::optional<features::FeatureExtractor> detector;
    if (slowDetector) detector.emplace(kDetector, "");
    live::QuerySettings settings;
    // Fewer than the five gallery photos, so a full result has exactly three hits.
    settings.topK = 3;
    settings.thumbnailSide = thumbnailSide;
    settings.galleryDir = root + "/gallery";
    return live::QueryEngine(features::FeatureExtractor(kDescriptor, ""),
                             std::make_unique<store::VecManager>(root + "/g.db"), std::move(detector), settings);
  }

  // The index wraps round the gallery: with five photos, frameOf(5) is photo 0 again. It must not
  // be negative, as the remainder is taken unsigned.
  cv::Mat frameOf(int photo) const { return readPhoto(gallery[photo % gallery.size()], {320, 240}); }

  // Must stay declared before root, whose initialiser reads dir.path(); members are initialised in
  // the order of declaration.
  testsupport::TempDir dir;
  std::string root;
  std::vector<std::string> gallery;
};

TEST_F(LiveLoop, WorkerTakesTheNewestFrameNext) {
  live::QueryWorker worker(engine(true));
  std::vector<cv::Mat> frames;
  for (int n = 0; n <= 5; ++n) frames.push_back(frameOf(n));
  // Frames 1 to 5 are sent while frame 0 runs (sent before it was taken,
  // frame 1 could go first). Frame 0 takes a few hundred milliseconds, the
  // five sends microseconds; a round in which frame 0 still finished before
  // the last send (a machine stalled meanwhile) proves nothing and is run
  // again.
  for (int round = 0; round < 5; ++round) {
    worker.submit(0, frames[0]);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The deadline turns a worker that never takes frame 0 into a failed assertion instead of a
    // test that hangs.
    while (!worker.running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(worker.running()) << "frame 0 was not running";
    for (int n = 1; n <= 5; ++n) worker.submit(n, frames[n]);
    // An empty list here shows that frame 0 had not finished when the last frame was sent. If it
    // had, this call removes its result, and the second call below clears the rest, so the next
    // round starts with nothing left over.
    const bool sentWhileFrame0Ran = worker.takeFinished().empty();
    worker.waitIdle();
    const auto finished = worker.takeFinished();
    if (!sentWhileFrame0Ran) continue;

    ASSERT_EQ(finished.size(), 2u) << "frames 1 to 4 were replaced while they waited";
    EXPECT_EQ(finished[0].frameIndex, 0);
    EXPECT_EQ(finished[1].frameIndex, 5);
    // Photo 0 is also what frame 0 shows, so the path alone could not tell the two results apart;
    // the frame indices above do.
    EXPECT_EQ(finished[1].hits.at(0).path, gallery[0]) << "frame 5 shows photo 5 mod 5";
    EXPECT_EQ(worker.failure(), "");
    EXPECT_FALSE(worker.busy());
    return;
  }
  FAIL() << "in five rounds frame 0 never ran until the five frames after it were sent";
}

TEST_F(LiveLoop, QueryErrorIsKeptAndStopsTheWorker) {
  live::QueryWorker worker(engine(false));
  worker.submit(0, cv::Mat());  // OpenCV refuses an empty picture
  worker.waitIdle();
  EXPECT_NE(worker.failure(), "");
  EXPECT_TRUE(worker.takeFinished().empty());
  // Submitting after an error must still be harmless: waitIdle() has to return although this frame
  // is never run.
  worker.submit(1, frameOf(1));
  worker.waitIdle();
  EXPECT_TRUE(worker.takeFinished().empty()) << "no query runs after an error";
}

TEST_F(LiveLoop, AWorkerWhoseThreadCannotStartIsANamedFailure) {
  // Built before the thread limit is set, so that only the start of the worker meets it.
  live::QueryEngine queries = engine(false);
  try {
    const testsupport::ThreadRoom limit(0);
    live::QueryWorker worker(std::move(queries));
    ADD_FAILURE() << "no room for a thread, yet the worker's started";
  } catch (const std::system_error& e) {
    // The text after the last colon is the system's own message for the error code, which
    // std::system_error appends.
    EXPECT_EQ(std::string(e.what()),
              "could not start the live search's query thread (1 wanted, 0 started): Resource temporarily unavailable");
  }
}

TEST_F(LiveLoop, GreyAndFourChannelFramesAreQueriedInColour) {
  auto queries = engine(false);
  cv::Mat grey, withAlpha;
  cv::cvtColor(frameOf(1), grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(frameOf(1), withAlpha, cv::COLOR_BGR2BGRA);
  for (const cv::Mat& frame : {grey, withAlpha}) {
    SCOPED_TRACE(std::to_string(frame.channels()) + " channels");
    const live::QueryResult result = queries.run(0, frame);
    EXPECT_EQ(result.frame.channels(), 3);
    EXPECT_EQ(result.hits.size(), 3u);
  }
  // Adding and dropping an alpha channel leaves the colour values unchanged, so the same photo
  // must come first. The grey frame has lost its colour, and only its hit count is checked.
  EXPECT_EQ(queries.run(0, withAlpha).hits.at(0).path, gallery[1]) << "the alpha channel is dropped, nothing else";
}

// Frames drawn from the gallery photos, as many as asked.
class PhotoCamera {
 public:
  PhotoCamera(std::vector<cv::Mat> photos, int frames) : photos_(std::move(photos)), left_(frames) {}
  // Signals the end as cv::VideoCapture does, with an empty frame. With 10 frames asked for, reads
  // 1 to 10 give photos and read 11 and later ones give nothing.
  PhotoCamera& operator>>(cv::Mat& frame) {
    if (left_-- <= 0) {
      frame.release();
    } else {
      // Copies the pixels, so drawing on the frame cannot alter the stored photo. copyTo reuses a
      // buffer of the same size and type, so a caller that keeps a frame across reads needs its
      // own clone.
      photos_[next_++ % photos_.size()].copyTo(frame);
    }
    return *this;
  }
  void release() { released_ = true; }
  bool released() const { return released_; }

 private:
  std::vector<cv::Mat> photos_;
  int left_;
  std::size_t next_ = 0;
  bool released_ = false;
};

// Records every picture shown and answers waitKey from a script: the key
// at the number of the show it follows (1-based), -1 otherwise.
class ScriptedDisplay {
 public:
  explicit ScriptedDisplay(std::map<int, int> keys) : keys_(std::move(keys)) {}
  void show(const char* title, const cv::Mat& image) {
    titles_.insert(title);
    ++shows_;
    lastSize_ = image.size();
    // About 100 frames a second, as a camera would deliver them.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Ignores the delay, since show() does the sleeping. The key depends on the show count alone, so
  // a second call after the same show returns it again.
  int waitKey(int) {
    auto key = keys_.find(shows_);
    return key == keys_.end() ? -1 : key->second;
  }
  void destroyAllWindows() { destroyed_ = true; }

  int shows() const { return shows_; }
  const std::set<std::string>& titles() const { return titles_; }
  bool destroyed() const { return destroyed_; }
  cv::Size lastSize() const { return lastSize_; }

 private:
  std::map<int, int> keys_;
  std::set<std::string> titles_;
  int shows_ = 0;
  bool destroyed_ = false;
  cv::Size lastSize_;
};

TEST_F(LiveLoop, WindowShowsEveryFrameWhileQueriesRunAndFollowsTheKeys) {
  std::vector<cv::Mat> photos;
  for (int i = 0; i < 5; ++i) photos.push_back(frameOf(i));
  PhotoCamera camera(photos, 1000);
  // Freeze after show 20, unfreeze after 40, save after 60, and end after 90. The camera has 1000
  // frames, so only the q can end the loop this early.
  ScriptedDisplay display({{20, ' '}, {40, ' '}, {60, 's'}, {80, 'Q'}, {90, 'q'}});
  live::QueryWorker worker(engine(true, 200));
  live::LoopSettings settings;
  settings.withDetector = true;
  settings.saveDirectory = root + "/saved";
  std::vector<live::Note> notes;

  const auto outcome =
      live::runWindowLoop(camera, display, worker, settings, [&](const live::Note& note) { notes.push_back(note); });

  EXPECT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.stats.framesRead, 90) << "q after the 90th frame ends the loop; Q does not";
  EXPECT_EQ(display.shows(), 90) << "every frame read is shown";
  EXPECT_EQ(display.titles(), std::set<std::string>{"Camera Search"});
  EXPECT_GE(outcome.stats.queries.size(), 1u);
  EXPECT_LT(outcome.stats.queries.size(), 45u) << "the loop did not wait for each slow query";
  EXPECT_TRUE(camera.released());
  EXPECT_TRUE(display.destroyed());
  EXPECT_GT(display.lastSize().width, 320) << "the hits are beside the frame";
  // Freezing, unfreezing and saving give one note each; Q and q give none.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].line, msg::kLiveFrozen);
  EXPECT_EQ(notes[1].line, msg::kLiveUnfrozen);
  EXPECT_EQ(notes[2].line.rfind(msg::kLiveSaved, 0), 0u) << notes[2].line;
  EXPECT_FALSE(notes[2].failed);
  int saved = 0;
  // Each comparison adds 0 or 1. The iterator throws if the folder was never created, which also
  // fails the test.
  for (const auto& entry : fs::directory_iterator(root + "/saved")) saved += entry.path().extension() == ".png";
  EXPECT_EQ(saved, 1);
}

TEST_F(LiveLoop, ASaveThatFailsIsReportedAndTheLoopGoesOn) {
  // The temporary stream closes the file at the end of the statement. No folder can be created
  // below a regular file, whatever the user's permissions.
  std::ofstream(root + "/occupied") << "a file where the folder should be";
  PhotoCamera camera({frameOf(0)}, 30);
  ScriptedDisplay display({{5, 's'}});
  live::QueryWorker worker(engine(false, 200));
  live::LoopSettings settings;
  settings.saveDirectory = root + "/occupied/saved";
  std::vector<live::Note> notes;

  const auto outcome =
      live::runWindowLoop(camera, display, worker, settings, [&](const live::Note& note) { notes.push_back(note); });

  EXPECT_EQ(outcome.stats.framesRead, 30) << "the source ended the loop, not the failed save";
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].failed);
  // Searching backwards from position 0 makes this a prefix test; it stops at the bracket, leaving
  // the reason that follows unchecked.
  EXPECT_EQ(notes[0].line.rfind(
                std::string(msg::kLiveSaveFailed) + msg::kLiveCannotCreateDir + root + "/occupied/saved (", 0),
            0u)
      << notes[0].line;
}

TEST_F(LiveLoop, HeadlessLoopOnAFileQueriesEveryDueFrame) {
  std::vector<cv::Mat> photos;
  for (int i = 0; i < 5; ++i) photos.push_back(frameOf(i));
  PhotoCamera camera(photos, 10);
  live::QueryWorker worker(engine(false));
  live::LoopSettings settings;
  settings.every = 2;
  // Without waiting, a newer frame could replace one still queued, and the list of queried frames
  // would depend on timing.
  settings.waitForEachQuery = true;
  std::vector<long long> frames;
  std::vector<std::string> firstHits;

  const auto outcome = live::runHeadlessLoop(camera, worker, settings, [&](const live::QueryResult& r) {
    frames.push_back(r.frameIndex);
    firstHits.push_back(r.hits.at(0).path);
  });

  EXPECT_EQ(outcome.stats.framesRead, 10);
  EXPECT_EQ(frames, (std::vector<long long>{0, 2, 4, 6, 8}));
  // Photos repeat after five frames, so frames 6 and 8 show photos 1 and 3.
  EXPECT_EQ(firstHits, (std::vector<std::string>{gallery[0], gallery[2], gallery[4], gallery[1], gallery[3]}));
  EXPECT_TRUE(camera.released());
}

}  // namespace
