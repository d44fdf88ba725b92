// Frames shown per second and queries per second of the live search on a
// video file written here from opencv-doc photos, at one thread and at all
// of OpenCV's threads, for a fast query (the demo's descriptor network) and
// a slow one (the detector-shaped network first, then the descriptor).
// The window loop is paced to the file's 30 frames a second, as the program
// plays a file; its display draws the real window picture but shows it
// nowhere, so no X server is needed. The headless row reads as fast as the
// queries allow (what --no-window does on a file). Prints figures only.
#include "benchmarks/camera_search_bench/camera_search_bench.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/program_cli.h"
#include "common/messages.h"
#include "live/live_loop.h"
#include "common/statistics.h"
#include "live/live_report.h"
#include "live/query_engine.h"
#include "live/query_worker.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// One constant serves as the file's frame rate, turns seconds into frame counts and paces the
// window loop, so the recording and its playback stay in step.
constexpr double kVideoFps = 30;
constexpr int kMinimumDisplayFps = 20;
// The video and the gallery are both built from these photos, so the scene on screen has its
// source image among the stored vectors.
const std::vector<std::string> kPhotos = {"fruits.jpg",   "baboon.jpg", "building.jpg", "starry_night.jpg",
                                          "smarties.png", "home.jpg",   "orange.jpg",   "apple.jpg"};

struct Options {
  std::string modelsDir = MODELS_DIR;
  std::string photosDir = OPENCV_SAMPLE_DATA_DIR;
  std::string workDir = (fs::temp_directory_path() / "camera-search-bench").string();
  double seconds = 5;
};

// Counts what it is given to show; the picture is composed as for the window.
struct CountingDisplay {
  // The frame is only counted. With waitKey below returning -1, which is cv::waitKey's answer for
  // "no key pressed", no key press can end a run early.
  void show(const char*, const cv::Mat&) { ++shown; }
  int waitKey(int) { return -1; }
  void destroyAllWindows() {}
  long long shown = 0;
};

// Throws, naming the file, when one of the bench's photos cannot be read.
void checkPhotos(const Options& options) {
  // cv::imread returns an empty image instead of throwing, so each photo is tested here; otherwise
  // writeVideo would fail inside cv::resize without naming the file.
  for (const std::string& name : kPhotos) {
    const std::string path = options.photosDir + "/" + name;
    if (cv::imread(path, cv::IMREAD_COLOR).empty()) throw std::runtime_error(msg::kBenchCannotReadNamedPhoto + path);
  }
}

void writeVideo(const Options& options, const std::string& path, int frames) {
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), kVideoFps, cv::Size(640, 480));
  if (!writer.isOpened()) throw std::runtime_error("cannot write " + path);
  for (int i = 0; i < frames; ++i) {
    // Each photo stays for 15 frames, half a second at 30 fps: frames 0 to 14 show the first, 15
    // to 29 the second, and frame 120 starts again with the first.
    cv::Mat photo = cv::imread(options.photosDir + "/" + kPhotos[(i / 15) % kPhotos.size()], cv::IMREAD_COLOR);
    // The writer was opened for 640x480 and needs frames of exactly that size, so the photo is
    // stretched to fit without keeping its aspect ratio.
    cv::resize(photo, photo, cv::Size(640, 480));
    writer << photo;
  }
}

void buildGallery(const Options& options, const std::string& db) {
  // Rows left by an earlier bench in the same work folder would otherwise be searched as well;
  // removing a file that does not exist is no error.
  fs::remove(db);
  features::FeatureExtractor extractor(options.modelsDir + "/demo_descriptor.onnx", "");
  store::VecManager store(db);
  store.createTable(112);
  features::ExtractionTimes ignored;
  for (const auto& name : kPhotos) {
    const std::string path = options.photosDir + "/" + name;
    store.insertFeature(extractor.extractFeatures(path, ignored), path);
  }
}

// The callers build the engine, with its networks and its own handle on the database, before they
// start their clock, so that setup stays out of the figures. The detector is loaded only for the
// slow query; otherwise the optional stays empty.
live::QueryEngine makeEngine(const Options& options, const std::string& db, bool slow, int thumbnails) {
  std::optional<features::FeatureExtractor> detector;
  if (slow) detector.emplace(options.modelsDir + "/detector.onnx", "");
  live::QuerySettings settings;
  settings.topK = 5;
  settings.thumbnailSide = thumbnails;
  return live::QueryEngine(features::FeatureExtractor(options.modelsDir + "/demo_descriptor.onnx", ""),
                           std::make_unique<store::VecManager>(db), std::move(detector), settings);
}

// A headless run leaves `shown` at 0, and printRow then prints "-" in the fps column instead of a
// rate.
struct Row {
  double seconds = 0;
  long long frames = 0;
  long long shown = 0;
  live::LiveStats stats;
};

Row runWindow(const Options& options, const std::string& video, const std::string& db, bool slow) {
  cv::VideoCapture cap(video);
  // The thumbnail side comes from the layout for a 640x480 frame and 5 hits; both numbers must
  // match the video's size and makeEngine's topK.
  live::QueryWorker worker(makeEngine(options, db, slow, live::viewLayout({640, 480}, 5).side));
  CountingDisplay display;
  live::LoopSettings settings;
  settings.withDetector = slow;
  // With the default 5 seconds this is 150 frames. The file holds 30 more than that, so the frame
  // limit ends the run and not the end of the video.
  settings.maxFrames = static_cast<long long>(options.seconds * kVideoFps);
  settings.frameInterval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / kVideoFps));
  const auto start = Clock::now();
  auto outcome = live::runWindowLoop(cap, display, worker, settings, [](const live::Note&) {});
  Row row;
  // The clock is read as soon as the loop returns, before the worker and the capture are destroyed
  // at the end of the function.
  row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  row.frames = outcome.stats.framesRead;
  row.shown = display.shown;
  row.stats = outcome.stats;
  return row;
}

Row runHeadless(const Options& options, const std::string& video, const std::string& db, bool slow) {
  cv::VideoCapture cap(video);
  live::QueryWorker worker(makeEngine(options, db, slow, 0));
  live::LoopSettings settings;
  settings.withDetector = slow;
  settings.waitForEachQuery = true;
  // The limit is a fixed frame count, not a length in seconds. With --seconds below 2 the file has
  // fewer than 90 frames, so a fast run ends with the file; the rate still holds because it is
  // divided by the measured time.
  settings.maxFrames = slow ? 20 : 90;
  const auto start = Clock::now();
  auto outcome = live::runHeadlessLoop(cap, worker, settings, [](const live::QueryResult&) {});
  Row row;
  row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  row.frames = outcome.stats.framesRead;
  row.stats = outcome.stats;
  return row;
}

// Takes the whole time of each query, detector included when there is one, and returns the 50th
// percentile, so a few slow first queries weigh little.
double medianQuery(const live::LiveStats& stats) {
  std::vector<double> totals;
  for (const auto& t : stats.queries) totals.push_back(t.total);
  return stats::percentile(totals, 50);
}

void printRow(const char* mode, int threads, const char* query, const Row& row, bool window) {
  // Both rates divide by the run's wall time: 150 frames shown in 5.0 s print as 30.0 fps,
  // whatever number of queries finished meanwhile.
  const double queriesPerSecond = row.stats.queries.size() / row.seconds;
  char fps[32] = "-";
  if (window) std::snprintf(fps, sizeof fps, "%.1f", row.shown / row.seconds);
  std::printf("%-9s %7d  %-19s %8s %10.1f %10.2f %12.1f\n", mode, threads, query, fps, queriesPerSecond, row.seconds,
              medianQuery(row.stats));
}

}  // namespace

namespace camerasearchbench {

int runBench(const Options& options);

int run(int argc, char** argv) {
  return cli::guardedMain("camera-search-bench", [&] {
    Options options;
    CLI::App app{"Frames shown and queries per second of the live search on a video file", "camera-search-bench"};
    using namespace cli::group;
    app.add_option("--models-dir", options.modelsDir,
                   "Folder of the generated networks (default: the build's models folder)")
        ->type_name("DIR")
        ->check(cli::notEmpty())
        ->group(kInputs);
    app.add_option("--photos", options.photosDir, "Folder of the photos")
        ->type_name("DIR")
        ->check(cli::notEmpty())
        ->capture_default_str()
        ->group(kInputs);
    app.add_option("--work-dir", options.workDir, "Folder for the video and the database, made when missing")
        ->type_name("DIR")
        ->check(cli::notEmpty())
        ->capture_default_str()
        ->group(kOutputs);
    app.add_option("--seconds", options.seconds, "Length of each window run in seconds, a decimal")
        ->type_name("SECONDS")
        ->check(cli::numberAbove(0))
        ->capture_default_str()
        ->group(kMeasuring);
    cli::addVersionFlag(app);
    cli::setExamples(app, {"camera-search-bench", "camera-search-bench --seconds 10 --work-dir /tmp/bench"});
    // A filled result ends the program with that exit code; an empty one means the options are set
    // and the bench goes on.
    if (auto done = cli::parse(app, argc, argv)) return *done;
    return runBench(options);
  });
}

int runBench(const Options& options) {

  checkPhotos(options);
  cli::makeWorkDir(options.workDir);
  const std::string video = options.workDir + "/bench.avi";
  const std::string db = options.workDir + "/bench.db";
  // One second of frames beyond the longest window run, so 180 frames for the default 5 seconds.
  writeVideo(options, video, static_cast<int>(options.seconds * kVideoFps) + 30);
  // The store's own lines (std::cout) are dropped; the figures go out through printf.
  const cli::QuietStdout quiet;
  buildGallery(options, db);

  const int allThreads = cv::getNumberOfCPUs();
  std::printf("camera-search bench: 640x480 MJPG video at %.0f fps, %zu gallery photos, top-5, OpenCV %s, %d CPUs\n",
              kVideoFps, kPhotos.size(), CV_VERSION, allThreads);
  std::printf("window: paced to the file, composed but not shown; headless: reading waits for each query\n\n");
  std::printf("%-9s %7s  %-19s %8s %10s %10s %12s\n", "mode", "threads", "query", "fps", "queries/s", "seconds",
              "median ms");
  bool slowKeptUp = true;
  // The start values lie beyond real figures, so the first slow row replaces them through min and
  // max.
  double slowestDisplay = 1e9, slowQuery = 0;
  for (int threads : {1, allThreads}) {
    // OpenCV's thread count is one setting for the whole process, so it is changed between runs
    // and holds for the four rows that follow.
    cv::setNumThreads(threads);
    for (bool slow : {false, true}) {
      const char* query = slow ? "detector+descriptor" : "descriptor";
      const Row window = runWindow(options, video, db, slow);
      printRow("window", threads, query, window, true);
      // Only the slow window rows decide the closing line, and both thread counts must pass: 29.8
      // and 19.5 fps report 19.5 and "did NOT keep". The verdict is printed and does not change
      // the exit code.
      if (slow) {
        const double fps = window.shown / window.seconds;
        slowestDisplay = std::min(slowestDisplay, fps);
        slowQuery = std::max(slowQuery, medianQuery(window.stats));
        slowKeptUp = slowKeptUp && fps >= kMinimumDisplayFps;
      }
      printRow("headless", threads, query, runHeadless(options, video, db, slow), false);
    }
  }
  std::printf("\nwhile the slow query ran (median up to %.0f ms) the display showed at least %.1f fps: %s %d fps\n",
              slowQuery, slowestDisplay, slowKeptUp ? "kept" : "did NOT keep", kMinimumDisplayFps);
  return 0;
}

}  // namespace camerasearchbench
