// The camera check loop driven by a scripted camera and display, which log
// every call they receive, so each case pins the exact order of calls,
// the console lines and the exit code.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <chrono>
#include <sstream>
#include <type_traits>
#include <string>
#include <vector>

#include "camera/camera_check.h"
#include "camera/source_check.h"
#include "common/messages.h"

namespace {

using CallLog = std::vector<std::string>;

// Cases fill this positionally, so {true, false, 50, {113}} means camera 0 opens, camera 1 does
// not, 50 frames are on offer and the first key poll returns q. A field added anywhere but at the
// end shifts the values in the tables below.
struct CameraScript {
  bool camera0Opens = false;
  bool camera1Opens = false;
  int framesBeforeEmpty = 0;  // frames 1..n, then empty reads
  std::vector<int> keys;      // what successive waitKey calls return; -1 after
};

// A camera that opens or not as scripted and delivers 1x1 frames whose pixel
// holds the frame number. Not copyable, so a copy made by the loop would not
// compile.
class ScriptedCamera {
 public:
  // Script and log are held by reference and must outlive the camera. The log line written here
  // pairs with "destroy camera", so the expected lists also pin that one object serves the whole
  // run, fallback included.
  ScriptedCamera(const CameraScript& script, CallLog& log, int index, int backend)
      : script_(script), log_(log), index_(index) {
    log_.push_back("construct " + std::to_string(index) + " " + std::to_string(backend));
  }
  ~ScriptedCamera() { log_.push_back("destroy camera"); }
  ScriptedCamera(const ScriptedCamera&) = delete;
  ScriptedCamera& operator=(const ScriptedCamera&) = delete;

  // Every query is logged, so an extra or missing isOpened call in the check fails the comparison
  // even when the outcome is the same.
  bool isOpened() const {
    log_.push_back(opens(index_) ? "isOpened yes" : "isOpened no");
    return opens(index_);
  }
  // The fallback reopens this same object under another index. The result is returned but not
  // logged; the "isOpened" line after it in the expected calls shows what the check went on to
  // ask.
  bool open(int index, int backend) {
    log_.push_back("open " + std::to_string(index) + " " + std::to_string(backend));
    index_ = index;
    return opens(index_);
  }
  // Frame numbers start at 1 and are stored in one 8-bit pixel, which saturates at 255, so a
  // script that shows more frames than that would log wrong numbers. After the scripted count each
  // read releases the Mat, and the resulting empty() is what tells the loop that the source has
  // ended.
  ScriptedCamera& operator>>(cv::Mat& frame) {
    if (framesRead_ < script_.framesBeforeEmpty) {
      ++framesRead_;
      frame = cv::Mat(1, 1, CV_8UC1, cv::Scalar(framesRead_));
      log_.push_back("read " + std::to_string(framesRead_));
    } else {
      frame.release();
      log_.push_back("read empty");
    }
    return *this;
  }
  void release() { log_.push_back("release"); }
  // What the reporting check asks once the camera is open.
  std::string getBackendName() const { return "SCRIPTED"; }
  // Not logged, so reading the facts leaves no trace in the expected calls. These values come back
  // as "4x3, 25 fps, FOURCC YUYV" in the facts line.
  double get(int property) const {
    switch (property) {
      case cv::CAP_PROP_FRAME_WIDTH: return 4;
      case cv::CAP_PROP_FRAME_HEIGHT: return 3;
      case cv::CAP_PROP_FPS: return 25;
      case cv::CAP_PROP_FOURCC: return cv::VideoWriter::fourcc('Y', 'U', 'Y', 'V');
      default: return 0;
    }
  }

 private:
  // An index other than 0 and 1 never opens, which the factories below use for sources that are
  // not cameras.
  bool opens(int index) const {
    return (index == 0 && script_.camera0Opens) || (index == 1 && script_.camera1Opens);
  }

  const CameraScript& script_;
  CallLog& log_;
  int index_;
  int framesRead_ = 0;
};

class ScriptedDisplay {
 public:
  ScriptedDisplay(const CameraScript& script, CallLog& log) : script_(script), log_(log) {}

  // Reads back the number that the camera stored in the pixel, so "show Test Camera 3" proves that
  // the third frame read is the one displayed. The at<uchar> access depends on the CV_8UC1 frames
  // made above.
  void show(const char* title, const cv::Mat& frame) {
    log_.push_back(std::string("show ") + title + " " + std::to_string(frame.at<uchar>(0, 0)));
  }
  int waitKey(int millis) {
    // Once the scripted keys run out the answer is -1, which is what OpenCV returns when no key
    // was pressed.
    int key = nextKey_ < script_.keys.size() ? script_.keys[nextKey_] : -1;
    ++nextKey_;
    log_.push_back("waitKey " + std::to_string(millis) + " -> " + std::to_string(key));
    return key;
  }
  void destroyAllWindows() { log_.push_back("destroyAllWindows"); }

 private:
  const CameraScript& script_;
  CallLog& log_;
  size_t nextKey_ = 0;
};

// Expected calls, in pieces.
CallLog opensCamera0() { return {"construct 0 0", "isOpened yes"}; }
// There is one construct line only: camera 1 is opened on the object that failed for camera 0, and
// isOpened is asked again afterwards.
CallLog opensCamera1() { return {"construct 0 0", "isOpened no", "open 1 0", "isOpened yes"}; }
// One turn of the windowed loop: read, show, then a single poll of 1 ms. The key is logged
// unmasked, so a wide code such as 0x10071 appears in full as 65649.
CallLog shown(int frameNumber, int key) {
  std::string n = std::to_string(frameNumber);
  return {"read " + n, "show Test Camera " + n, "waitKey 1 -> " + std::to_string(key)};
}
// The order matters: the capture is released before the windows go, and the object itself dies
// last, when the check returns. Headless runs have no destroyAllWindows call and spell out their
// own ending.
CallLog closes() { return {"release", "destroyAllWindows", "destroy camera"}; }

CallLog join(std::initializer_list<CallLog> pieces) {
  CallLog all;
  for (const auto& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

struct CameraCase {
  const char* name;
  CameraScript script;
  CallLog expectedCalls;
  std::string expectedOut;
  std::string expectedErr;
  int expectedExit;
};

// Built from the constants that the check prints, so rewording a message does not break these
// cases; the newline comes from the std::endl after it.
const std::string kFallbackLine = std::string(msg::kCamera0Failed) + "\n";
const std::string kFailureLine = std::string(msg::kAllCamerasFailed) + "\n";

TEST(CameraCheck, FollowsTheScriptedCameraAndKeys) {
  // 113 is lower-case q, the one key that ends the preview. In 0x10071 the low byte is 0x71, also
  // 113, so that case fails if the key code is ever masked to its low byte before the comparison.
  const std::vector<CameraCase> cases = {
      {"camera 0 opens, q on the first frame",
       {true, false, 50, {113}},
       join({opensCamera0(), shown(1, 113), closes()}), "", "", 0},
      {"camera 0 fails, camera 1 opens",
       {false, true, 50, {113}},
       join({opensCamera1(), shown(1, 113), closes()}), kFallbackLine, "", 0},
      {"both cameras fail: no window, nothing destroyed",
       {false, false, 50, {113}},
       {"construct 0 0", "isOpened no", "open 1 0", "isOpened no", "destroy camera"},
       kFallbackLine, kFailureLine, -1},
      {"no frame on the first read: no window, no key poll, still closed",
       {true, false, 0, {113}},
       join({opensCamera0(), {"read empty"}, closes()}), "", "", 0},
      {"q after three frames",
       {true, false, 50, {-1, -1, 113}},
       join({opensCamera0(), shown(1, -1), shown(2, -1), shown(3, 113), closes()}), "", "", 0},
      {"Q, Escape, Shift, a and a wide key code do not end it",
       {true, false, 50, {81, 27, 225, 'a', 0x10071, 113}},
       join({opensCamera0(), shown(1, 81), shown(2, 27), shown(3, 225), shown(4, 'a'),
             shown(5, 0x10071), shown(6, 113), closes()}),
       "", "", 0},
      {"the camera stops before any q",
       {false, true, 2, {81, -1}},
       join({opensCamera1(), shown(1, 81), shown(2, -1), {"read empty"}, closes()}),
       kFallbackLine, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallLog log;
    ScriptedDisplay display(c.script, log);
    std::ostringstream out, err;
    // Returns the camera as a temporary, which C++17 builds directly in the caller's variable;
    // that is why a type without copy or move can be used here.
    auto openCamera = [&](int index, int backend) {
      return ScriptedCamera(c.script, log, index, backend);
    };

    int exitCode = camera::runCameraCheck(openCamera, display, out, err);

    EXPECT_EQ(exitCode, c.expectedExit);
    // The camera lives inside the check, so "destroy camera" is already in the log by the time the
    // lists are compared.
    EXPECT_EQ(log, c.expectedCalls);
    EXPECT_EQ(out.str(), c.expectedOut);
    EXPECT_EQ(err.str(), c.expectedErr);
  }
}

// The reporting form: the facts line once the camera is open, a rate line
// for every frame (reports due at once), the total, and the ends it takes.
TEST(SourceCheck, ReportsTheFactsAndEndsAsAsked) {
  struct Case {
    const char* name;
    CameraScript script;
    std::string source;
    // The cases give frames, window and rateEvery in that order and leave quiet at its default of
    // false.
    camera::SourceCheckSettings settings;
    CallLog expectedCalls;
    std::string expectedOutStart;  // the lines before the rate lines
    int rateLines;                 // "measured:" lines, then one "read:" line (none after no frame)
    std::string expectedErr;
    int expectedExit;
  };
  // A zero interval, not a point in time. The elapsed time is never below zero on a steady clock,
  // so a report falls due on each frame and the number of rate lines does not depend on the
  // machine's speed.
  const auto now = std::chrono::steady_clock::duration::zero();
  const std::string camera0Facts = "camera 0: backend SCRIPTED, 4x3, 25 fps, FOURCC YUYV\n";
  const std::vector<Case> cases = {
      {"headless, three frames asked",
       {true, false, 50, {}}, "", {3, false, now},
       join({opensCamera0(), {"read 1", "read 2", "read 3"}, {"release", "destroy camera"}}),
       camera0Facts, 3, "", 0},
      {"the fallback camera is the one named",
       {false, true, 50, {}}, "", {1, false, now},
       join({opensCamera1(), {"read 1"}, {"release", "destroy camera"}}),
       kFallbackLine + "camera 1: backend SCRIPTED, 4x3, 25 fps, FOURCC YUYV\n", 1, "", 0},
      {"camera 1 asked for by index opens only camera 1",
       {true, true, 50, {}}, "1", {1, false, now},
       {"construct 1 0", "isOpened yes", "read 1", "release", "destroy camera"},
       "camera 1: backend SCRIPTED, 4x3, 25 fps, FOURCC YUYV\n", 1, "", 0},
      {"window: q ends before the count",
       {true, false, 50, {-1, 113}}, "0", {10, true, now},
       join({{"construct 0 0", "isOpened yes"}, shown(1, -1), shown(2, 113), closes()}),
       camera0Facts, 2, "", 0},
      {"no frame comes",
       {true, false, 0, {}}, "", {5, false, now},
       join({opensCamera0(), {"read empty", "release", "destroy camera"}}),
       camera0Facts, 0, "camera-check: no frame came from camera 0\n", -1},
      {"the source ends before the count",
       {true, false, 2, {}}, "", {5, false, now},
       join({opensCamera0(), {"read 1", "read 2", "read empty", "release", "destroy camera"}}),
       camera0Facts, 2, "camera-check: camera 0 ended after 2 of the 5 frames asked\n", -1},
      {"no count: the end of the source is a normal end",
       {true, false, 2, {}}, "", {0, false, now},
       join({opensCamera0(), {"read 1", "read 2", "read empty", "release", "destroy camera"}}),
       camera0Facts, 2, "", 0},
      {"no camera opens",
       {false, false, 50, {}}, "", {5, false, now},
       {"construct 0 0", "isOpened no", "open 1 0", "isOpened no", "destroy camera"},
       kFallbackLine, -1, kFailureLine, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallLog log;
    ScriptedDisplay display(c.script, log);
    std::ostringstream out, err;
    // Generic because the source is opened either by camera index or by another type. The if
    // constexpr is needed since the camera's constructor takes an int and the first branch would
    // not compile for text; decay strips the const reference before the types are compared.
    auto openCapture = [&](const auto& where, int backend) {
      if constexpr (std::is_same_v<std::decay_t<decltype(where)>, int>) {
        return ScriptedCamera(c.script, log, where, backend);
      } else {
        return ScriptedCamera(c.script, log, -1, backend);
      }
    };

    const int exitCode =
        camera::runSourceCheck(openCapture, camera::classifySource(c.source), c.settings, display, out, err);

    EXPECT_EQ(exitCode, c.expectedExit);
    EXPECT_EQ(log, c.expectedCalls);
    EXPECT_EQ(err.str(), c.expectedErr);
    const std::string printed = out.str();
    // Has to be an ASSERT: if the output is shorter than the expected start, the substr on the
    // next line would throw instead of reporting a failure.
    ASSERT_EQ(printed.substr(0, c.expectedOutStart.size()), c.expectedOutStart) << printed;
    std::istringstream rest(printed.substr(c.expectedOutStart.size()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(rest, line);) lines.push_back(line);
    // Three rate lines mean four lines in all, counting the total. Both 0 (opened, but no frame)
    // and -1 (nothing opened) expect no further line.
    const std::size_t expectedLines = c.rateLines < 0 ? 0 : c.rateLines + (c.rateLines > 0 ? 1 : 0);
    // Guards the indexing below. The speeds vary from run to run, so only the prefixes and frame
    // counts of these lines are checked.
    ASSERT_EQ(lines.size(), expectedLines) << printed;
    for (int i = 0; i < c.rateLines; ++i) {
      EXPECT_EQ(lines[i].rfind("measured: ", 0), 0u) << lines[i];
      // The reporter resets its interval count after each report, so with a report per frame the
      // count is 1 every time.
      EXPECT_NE(lines[i].find(" fps (1 frames in "), std::string::npos) << lines[i];
    }
    if (c.rateLines > 0) {
      EXPECT_EQ(lines.back().rfind("read: ", 0), 0u) << lines.back();
      // The total uses the counter that is never reset, so after three reports of one frame it
      // still says 3.
      EXPECT_NE(lines.back().find("(" + std::to_string(c.rateLines) + " frames in "), std::string::npos)
          << lines.back();
    }
  }
}

// Quiet: the facts line and the rate of the whole run, none in between.
TEST(SourceCheck, QuietPrintsTheFactsAndTheTotalOnly) {
  CallLog log;
  const CameraScript script{true, false, 50, {}};
  ScriptedDisplay display(script, log);
  std::ostringstream out, err;
  auto openCapture = [&](const auto& where, int backend) {
    if constexpr (std::is_same_v<std::decay_t<decltype(where)>, int>) {
      return ScriptedCamera(script, log, where, backend);
    } else {
      return ScriptedCamera(script, log, -1, backend);
    }
  };
  // The interval is zero here too, so a report is due on each of the three frames and only the
  // quiet flag keeps them from being printed.
  const camera::SourceCheckSettings settings{3, false, std::chrono::steady_clock::duration::zero(), true};
  EXPECT_EQ(camera::runSourceCheck(openCapture, camera::classifySource(""), settings, display, out, err), 0);
  std::istringstream printed(out.str());
  std::vector<std::string> lines;
  for (std::string line; std::getline(printed, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << out.str();
  EXPECT_EQ(lines[0], "camera 0: backend SCRIPTED, 4x3, 25 fps, FOURCC YUYV");
  EXPECT_EQ(lines[1].rfind("read: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("(3 frames in "), std::string::npos) << lines[1];
  EXPECT_EQ(err.str(), "");
}

TEST(SourceCheck, FourccAndFactsRead) {
  // OpenCV packs the first character into the lowest byte, and fourccText reads from that end, so
  // the letters come back in order.
  EXPECT_EQ(camera::fourccText(cv::VideoWriter::fourcc('M', 'J', 'P', 'G')), "MJPG");
  EXPECT_EQ(camera::fourccText(0), "none");
  // Lowest byte first this is 0x41, 0x03, 0x02, 0x01: an A followed by three control codes, each
  // replaced by a question mark.
  EXPECT_EQ(camera::fourccText(0x01020341), "A???") << "unprintable bytes";
  // A fractional rate shows that %g keeps the decimals of 29.97, while the whole rates in the
  // cases above print without any.
  camera::CaptureFacts facts{"clip.avi", "FFMPEG", 320, 240, 29.97, "MJPG"};
  EXPECT_EQ(camera::factsLine(facts), "clip.avi: backend FFMPEG, 320x240, 29.97 fps, FOURCC MJPG");
}

}  // namespace
