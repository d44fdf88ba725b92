// The live search loop, written once over a capture and a display (as the
// camera check is) so that tests and benches can drive it with their own.
// The capture needs `>> cv::Mat&` (an empty matrix at the end) and release();
// the display needs show(title, image), waitKey(millis) and
// destroyAllWindows(), as camera::CameraOpenCvDisplay offers them.
// Queries run on the QueryWorker's thread; the loop itself runs on the
// calling thread, which must be the one that owns the window.
#pragma once

#include <opencv2/core.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "camera/camera_check.h"
#include "common/interruption.h"
#include "common/messages.h"
#include "live/live_report.h"
#include "live/live_view.h"
#include "live/query_worker.h"

namespace live {

inline constexpr int kFreezeKey = ' ';
inline constexpr int kSaveKey = 's';

struct LoopSettings {
  int every = 1;                                        // every N-th frame is a query (frames counted from 0)
  long long maxFrames = 0;                              // stop after this many frames read; 0: until the source ends
  bool waitForEachQuery = false;                        // headless only: reading waits for each query (repeatable runs)
  bool withDetector = false;                            // the queries report the detector's stage and boxes
  std::chrono::steady_clock::duration frameInterval{};  // window only: pace reading to this; 0: as fast as read
  std::string saveDirectory = ".";
  SameProductThreshold threshold;                       // hits at or above it show the same product
  bool holdAtEnd = false;                               // window only: when the source ends, keep the last
                                                        // frame and its results until q
};

inline constexpr int kHeldKeyPollMillis = 50;  // after the end of the source: no frame to wait for

// How a loop ended: normally (source ended, frame limit, q key) or because a
// query raised an error, whose text is `failure`.
struct LoopOutcome {
  LiveStats stats;
  std::string failure;
};

// Frames shown per second over the last second or so.
class FrameRateMeter {
 public:
  void frameShown(std::chrono::steady_clock::time_point now) {
    if (frames_ == 0) windowStart_ = now;
    ++frames_;
    const double seconds = std::chrono::duration<double>(now - windowStart_).count();
    if (seconds >= 1.0) {
      rate_ = (frames_ - 1) / seconds;
      frames_ = 1;
      windowStart_ = now;
    }
  }
  double rate() const { return rate_; }

 private:
  std::chrono::steady_clock::time_point windowStart_;
  long long frames_ = 0;
  double rate_ = 0;
};

// Without a window: every due frame is queried; with `waitForEachQuery` the
// next frame is read only after the query's result came, otherwise a busy
// worker takes the newest frame next. Each result goes to `onResult` in the
// order the queries finished.
template <class Capture>
LoopOutcome runHeadlessLoop(Capture& cap, QueryWorker& worker, const LoopSettings& settings,
                            const std::function<void(const QueryResult&)>& onResult) {
  LoopOutcome outcome;
  auto collect = [&] {
    for (const QueryResult& result : worker.takeFinished()) {
      outcome.stats.queries.push_back(result.times);
      onResult(result);
    }
    outcome.failure = worker.failure();
    return outcome.failure.empty();
  };
  cv::Mat frame;
  while (settings.maxFrames == 0 || outcome.stats.framesRead < settings.maxFrames) {
    // Ctrl-C ends the loop as the end of the source does.
    if (interruption::requested()) break;
    cap >> frame;
    if (frame.empty()) break;
    const long long index = outcome.stats.framesRead++;
    if (index % settings.every == 0) {
      worker.submit(index, frame);
      if (settings.waitForEachQuery) worker.waitIdle();
    }
    if (!collect()) return outcome;
  }
  worker.waitIdle();
  collect();
  cap.release();
  return outcome;
}

// A line that confirms what a key did, or says what failed (`failed`).
struct Note {
  std::string line;
  bool failed = false;
};

// Saves the results shown (or, before the first result, the live frame
// alone) into the save directory; returns the line that says where, or what
// failed.
inline Note saveShown(const std::optional<QueryResult>& shown, const cv::Mat& liveFrame, long long liveIndex,
                      const LoopSettings& settings) {
  QueryResult bare;
  if (!shown) {
    bare.frameIndex = liveIndex;
    bare.frame = liveFrame.clone();
    bare.queryRegion = cv::Rect(cv::Point(0, 0), liveFrame.size());
  }
  const QueryResult& result = shown ? *shown : bare;
  const std::string text = resultText(result, settings.withDetector, settings.threshold);
  const std::string caption = "frame " + std::to_string(result.frameIndex) + " | " +
                              (shown ? queryTimesText(*shown, settings.withDetector) : msg::kLiveNoQueryYet);
  try {
    const SavedResult saved = saveResult(result, caption, text, settings.saveDirectory, settings.threshold);
    return {std::string(msg::kLiveSaved) + saved.imagePath + ", " + saved.textPath, false};
  } catch (const std::exception& e) {
    return {std::string(msg::kLiveSaveFailed) + e.what(), true};
  }
}

// What the window writes beside the pictures in each state.
inline ViewText viewText(double framesPerSecond, const QueryResult* shown, const LoopSettings& settings, bool frozen,
                         bool ended) {
  ViewText text;
  text.status = statusLine(framesPerSecond, shown, settings.withDetector, frozen, settings.threshold);
  text.legend = ended ? msg::kLiveLegendEnded : frozen ? msg::kLiveLegendFrozen : msg::kLiveLegend;
  text.banner = ended ? msg::kLiveEndedBanner : frozen ? msg::kLiveFrozenBanner : "";
  return text;
}

// With the window "Camera Search": every pass reads a frame, hands every due
// frame to the worker (never waiting for it), shows the frame with the
// latest results and polls the keyboard: q ends, space freezes and unfreezes
// the results shown (no new queries while frozen), s saves the results shown
// with their frame. `onNote` gets the lines that confirm a key's effect.
// With settings.holdAtEnd, when the source ends the last frame is queried
// (unless frozen), and it stays with its results until q; s still saves.
template <class Capture, class Display>
LoopOutcome runWindowLoop(Capture& cap, Display& display, QueryWorker& worker, const LoopSettings& settings,
                          const std::function<void(const Note&)>& onNote) {
  using Clock = std::chrono::steady_clock;
  LoopOutcome outcome;
  std::optional<QueryResult> shown;
  bool frozen = false;
  bool sourceEnded = false;
  FrameRateMeter meter;
  Clock::time_point nextFrameAt = Clock::now();
  cv::Mat frame;
  cv::Mat lastFrame;
  long long lastIndex = -1;
  long long lastSubmitted = -1;
  auto takeResults = [&] {
    for (QueryResult& result : worker.takeFinished()) {
      outcome.stats.queries.push_back(result.times);
      if (!frozen) shown = std::move(result);
    }
    outcome.failure = worker.failure();
    return outcome.failure.empty();
  };
  auto followKey = [&](int key, const cv::Mat& liveFrame, long long liveIndex) {
    if (key == kFreezeKey && !sourceEnded) {
      frozen = !frozen;
      onNote({frozen ? msg::kLiveFrozen : msg::kLiveUnfrozen, false});
    } else if (key == kSaveKey) {
      onNote(saveShown(shown, liveFrame, liveIndex, settings));
    }
  };
  bool quit = false;
  while (settings.maxFrames == 0 || outcome.stats.framesRead < settings.maxFrames) {
    if (interruption::requested()) break;
    cap >> frame;
    if (frame.empty()) {
      sourceEnded = true;
      break;
    }
    const long long index = outcome.stats.framesRead++;
    if (!frozen && index % settings.every == 0) {
      worker.submit(index, frame);
      lastSubmitted = index;
    }
    if (!takeResults()) break;

    meter.frameShown(Clock::now());
    const QueryResult* last = shown ? &*shown : nullptr;
    display.show(msg::kLiveWindow, composeView(frame, last, viewText(meter.rate(), last, settings, frozen, false),
                                               settings.threshold));
    lastFrame = frame.clone();
    lastIndex = index;
    const int key = display.waitKey(camera::kKeyPollMillis);
    if (key == camera::kQuitKey) {
      quit = true;
      break;
    }
    followKey(key, frame, index);
    if (settings.frameInterval > Clock::duration::zero()) {
      nextFrameAt += settings.frameInterval;
      const Clock::time_point now = Clock::now();
      if (nextFrameAt > now)
        std::this_thread::sleep_until(nextFrameAt);
      else
        nextFrameAt = now;  // running late: do not try to catch up
    }
  }
  if (!quit && sourceEnded && settings.holdAtEnd && outcome.failure.empty() && !lastFrame.empty()) {
    // The results shown are those of the last frame: it is queried unless
    // it was (or the results are frozen).
    if (!frozen && lastSubmitted != lastIndex) worker.submit(lastIndex, lastFrame);
    worker.waitIdle();
    onNote({msg::kLiveSourceEnded, false});
    while (takeResults() && !interruption::requested()) {
      const QueryResult* last = shown ? &*shown : nullptr;
      display.show(msg::kLiveWindow, composeView(lastFrame, last, viewText(meter.rate(), last, settings, frozen, true),
                                                 settings.threshold));
      const int key = display.waitKey(kHeldKeyPollMillis);
      if (key == camera::kQuitKey) break;
      followKey(key, lastFrame, lastIndex);
    }
  }
  worker.dropWaiting();
  worker.waitIdle();
  for (const QueryResult& result : worker.takeFinished()) outcome.stats.queries.push_back(result.times);
  cap.release();
  display.destroyAllWindows();
  return outcome;
}

}  // namespace live
