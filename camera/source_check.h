// The reporting form of the camera check (camera-check with --source,
// --frames or --no-window): opens a source as camera-search takes it, prints
// what the capture reports about it (backend, size, frame rate, FOURCC),
// reads frames (shown in "Test Camera" unless headless) and prints the frame
// rate it measures every few seconds and at the end. Written over a capture
// factory and a display, as the plain check is; one thread only.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>

#include "camera/camera_check.h"
#include "camera/video_source.h"
#include "common/messages.h"

namespace camera {

inline constexpr const char* kCameraCheckProgram = "camera-check";
inline constexpr std::chrono::seconds kRateReportEvery{3};

struct SourceCheckSettings {
  long long frames = 0;  // frames to read; 0: until the source ends (or q)
  bool window = true;    // show the frames in "Test Camera"; q ends
  std::chrono::steady_clock::duration rateEvery = kRateReportEvery;
  bool quiet = false;    // no measured rate every rateEvery: the facts and the total only
};

// What a capture says about its source right after it opened. Sizes and
// rate are 0 when the backend does not say.
struct CaptureFacts {
  std::string source;   // "camera 0", or the file, pattern or URL as given
  std::string backend;  // OpenCV's name of the capture backend, e.g. V4L2, FFMPEG
  int width = 0;
  int height = 0;
  double framesPerSecond = 0;
  std::string fourcc;   // four characters, unprintable ones as '?'; "none" for 0
};

// The pixel format or codec code of CAP_PROP_FOURCC as its four characters.
inline std::string fourccText(double code) {
  const auto value = static_cast<unsigned int>(code);
  if (value == 0) return "none";
  std::string text;
  for (int shift = 0; shift < 32; shift += 8) {
    const char c = static_cast<char>((value >> shift) & 0xFF);
    text += (c >= 32 && c < 127) ? c : '?';
  }
  return text;
}

// Reads the facts from an open capture (needs get(property) and
// getBackendName(), as cv::VideoCapture has them).
template <class Capture>
CaptureFacts captureFacts(Capture& cap, const std::string& source) {
  CaptureFacts facts;
  facts.source = source;
  try {
    facts.backend = cap.getBackendName();
  } catch (const cv::Exception&) {
    facts.backend = "unknown";
  }
  facts.width = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_WIDTH));
  facts.height = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_HEIGHT));
  facts.framesPerSecond = cap.get(cv::CAP_PROP_FPS);
  facts.fourcc = fourccText(cap.get(cv::CAP_PROP_FOURCC));
  return facts;
}

// "camera 0: backend V4L2, 640x480, 30 fps, FOURCC YUYV"
inline std::string factsLine(const CaptureFacts& facts) {
  char rate[32];
  std::snprintf(rate, sizeof rate, "%g", facts.framesPerSecond);
  return facts.source + msg::kCheckBackend + facts.backend + ", " + std::to_string(facts.width) + "x" +
         std::to_string(facts.height) + ", " + rate + msg::kCheckFps + msg::kCheckFourcc + facts.fourcc;
}

// "measured: 29.9 fps (90 frames in 3.01 s)"
inline std::string rateLine(const char* prefix, long long frames, double seconds) {
  char text[96];
  const double rate = seconds > 0 ? frames / seconds : 0.0;
  std::snprintf(text, sizeof text, "%.1f fps (%lld frames in %.2f s)", rate, frames, seconds);
  return prefix + std::string(text);
}

// Counts frames and, every `every`, gives the rate since the last report.
class RateReporter {
 public:
  using Clock = std::chrono::steady_clock;
  RateReporter(Clock::time_point start, Clock::duration every) : start_(start), lastAt_(start), every_(every) {}

  // One frame read at `now`; true when a report is due, then `line` holds it.
  bool frameRead(Clock::time_point now, std::string& line) {
    ++frames_;
    ++sinceLast_;
    if (now - lastAt_ < every_) return false;
    line = rateLine(msg::kCheckMeasured, sinceLast_, seconds(now - lastAt_));
    lastAt_ = now;
    sinceLast_ = 0;
    return true;
  }
  long long frames() const { return frames_; }
  // The line for the whole run, from the start to `now`.
  std::string totalLine(Clock::time_point now) const {
    return rateLine(msg::kCheckTotal, frames_, seconds(now - start_));
  }

 private:
  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
  Clock::time_point start_;
  Clock::time_point lastAt_;
  Clock::duration every_;
  long long frames_ = 0;
  long long sinceLast_ = 0;
};

// How the source is named in the lines: "camera N" for a camera (the one
// that opened, after the fallback), else the text given.
inline std::string sourceName(const VideoSource& videoSource, int openedIndex) {
  return isCamera(videoSource) ? "camera " + std::to_string(openedIndex) : videoSource.text;
}

// Runs the reporting check on `videoSource`. Lines: the camera fallback's
// as in the plain check; the facts line once the source is open; a measured
// rate every settings.rateEvery (none when quiet) and a total at the end, on
// `out`. Returns 0
// after the asked frames were read, the source ended after at least one
// frame (with no frame count asked) or q was pressed; -1 when the source
// does not open, gives no frame, or ends before the asked count (each named
// on `err`).
template <class OpenCapture, class Display>
int runSourceCheck(OpenCapture openCapture, const VideoSource& videoSource, const SourceCheckSettings& settings,
                   Display& display, std::ostream& out, std::ostream& err) {
  using Clock = std::chrono::steady_clock;
  auto cap = openSource(openCapture, videoSource);
  int openedIndex = 0;
  if (!sourceIsOpen(cap, videoSource, kCameraCheckProgram, out, err, &openedIndex)) return kExitNoCamera;
  const std::string name = sourceName(videoSource, openedIndex);
  out << factsLine(captureFacts(cap, name)) << std::endl;

  RateReporter rate(Clock::now(), settings.rateEvery);
  bool quit = false;
  cv::Mat frame;
  std::string line;
  while (settings.frames == 0 || rate.frames() < settings.frames) {
    cap >> frame;
    if (frame.empty()) break;
    if (rate.frameRead(Clock::now(), line) && !settings.quiet) out << line << std::endl;
    if (!settings.window) continue;
    display.show(msg::kCameraWindow, frame);
    if (display.waitKey(kKeyPollMillis) == kQuitKey) {
      quit = true;
      break;
    }
  }
  const std::string total = rate.totalLine(Clock::now());
  cap.release();
  if (settings.window) display.destroyAllWindows();
  if (rate.frames() == 0) {
    err << kCameraCheckProgram << msg::kCheckNoFrame << name << std::endl;
    return kExitNoCamera;
  }
  out << total << std::endl;
  if (!quit && settings.frames > 0 && rate.frames() < settings.frames) {
    err << kCameraCheckProgram << ": " << name << msg::kCheckEndedAfter << rate.frames() << msg::kCheckOfAsked
        << settings.frames << msg::kCheckFramesAsked << std::endl;
    return kExitNoCamera;
  }
  return kExitPreviewEnded;
}

}  // namespace camera
