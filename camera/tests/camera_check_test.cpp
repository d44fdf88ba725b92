// The camera check loop driven by a scripted camera and display, which log
// every call they receive, so each case pins the exact order of calls,
// the console lines and the exit code.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "camera/camera_check.h"
#include "common/messages.h"

namespace {

using CallLog = std::vector<std::string>;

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
  ScriptedCamera(const CameraScript& script, CallLog& log, int index, int backend)
      : script_(script), log_(log), index_(index) {
    log_.push_back("construct " + std::to_string(index) + " " + std::to_string(backend));
  }
  ~ScriptedCamera() { log_.push_back("destroy camera"); }
  ScriptedCamera(const ScriptedCamera&) = delete;
  ScriptedCamera& operator=(const ScriptedCamera&) = delete;

  bool isOpened() const {
    log_.push_back(opens(index_) ? "isOpened yes" : "isOpened no");
    return opens(index_);
  }
  bool open(int index, int backend) {
    log_.push_back("open " + std::to_string(index) + " " + std::to_string(backend));
    index_ = index;
    return opens(index_);
  }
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

 private:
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

  void show(const char* title, const cv::Mat& frame) {
    log_.push_back(std::string("show ") + title + " " + std::to_string(frame.at<uchar>(0, 0)));
  }
  int waitKey(int millis) {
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
CallLog opensCamera1() { return {"construct 0 0", "isOpened no", "open 1 0", "isOpened yes"}; }
CallLog shown(int frameNumber, int key) {
  std::string n = std::to_string(frameNumber);
  return {"read " + n, "show Test Camera " + n, "waitKey 1 -> " + std::to_string(key)};
}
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

const std::string kFallbackLine = std::string(msg::kCamera0Failed) + "\n";
const std::string kFailureLine = std::string(msg::kAllCamerasFailed) + "\n";

TEST(CameraCheck, FollowsTheScriptedCameraAndKeys) {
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
    auto openCamera = [&](int index, int backend) {
      return ScriptedCamera(c.script, log, index, backend);
    };

    int exitCode = camera::runCameraCheck(openCamera, display, out, err);

    EXPECT_EQ(exitCode, c.expectedExit);
    EXPECT_EQ(log, c.expectedCalls);
    EXPECT_EQ(out.str(), c.expectedOut);
    EXPECT_EQ(err.str(), c.expectedErr);
  }
}

}  // namespace
