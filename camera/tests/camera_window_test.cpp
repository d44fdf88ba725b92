// The camera check loop with OpenCV's real window on a real X server (Xvfb)
// and a frame source drawn by the test. While the preview runs, the source
// finds the window "Test Camera" with xdotool, focuses it and types keys into
// it one at a time; the display records every key code the real waitKey
// returns, so each key can be tied to what the preview did after it.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_check.h"
#include "common/messages.h"
#include "testsupport/run_process.h"
#include "testsupport/xvfb_display.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Keys as xdotool names them, with the code cv::waitKey should return.
// Shift arrives as a key of its own (XK_Shift_L, masked to its low byte).
struct KeyStep {
  const char* xdotoolKey;
  int expectedCode;
  bool endsPreview;
};

constexpr auto kWholeRunLimit = std::chrono::seconds(40);
constexpr auto kKeyArrivalLimit = std::chrono::seconds(5);
constexpr auto kFindWindowLimit = std::chrono::seconds(15);
constexpr auto kSettleAfterFocus = milliseconds(300);
constexpr int kFramesShownAfterKey = 20;  // the preview must go on this long

// The Qt build of highgui reports letter keys in lower case whatever the
// Shift state, so Shift+Q comes back as 113; GTK and Win32 report 81.
bool highguiReportsLetterCase() {
  const std::string info = cv::getBuildInformation();
  auto gui = info.find("GUI:");
  if (gui == std::string::npos) return true;
  std::string line = info.substr(gui, info.find('\n', gui) - gui);
  return line.find("QT") == std::string::npos;
}

// Drives one preview: finds and focuses the window, sends the keys in turn
// and collects the codes the display saw after each key was sent.
class KeySession {
 public:
  explicit KeySession(std::vector<KeyStep> steps)
      : steps_(std::move(steps)), codesAfterStep_(steps_.size()) {}

  // Called before each frame. Returns false when the preview has to be ended
  // by the source because it outlived its limits (a fault the test reports).
  bool beforeFrame() {
    auto now = Clock::now();
    if (now - start_ > kWholeRunLimit) return fail("the preview ran past the whole-run limit");
    if (windowId_.empty()) return findWindow(now);
    if (stepsSent_ == 0) {
      if (now >= focusedAt_ + kSettleAfterFocus) sendNextKey(now);
      return true;
    }
    const KeyStep& current = steps_[stepsSent_ - 1];
    bool arrived = currentStepSawExpectedCode();
    if (!arrived && now - sentAt_ > kKeyArrivalLimit) {
      return fail(std::string("no key code ") + std::to_string(current.expectedCode) +
                  " came back for " + current.xdotoolKey);
    }
    if (current.endsPreview) return true;  // the loop should end on its own
    if (arrived && framesSinceSent_ >= kFramesShownAfterKey && stepsSent_ < steps_.size()) {
      sendNextKey(now);
    }
    return true;
  }
  void frameShown() { ++framesSinceSent_; }
  void keySeen(int code) {
    if (stepsSent_ > 0) codesAfterStep_[stepsSent_ - 1].push_back(code);
  }

  const std::string& failure() const { return failure_; }
  size_t stepsSent() const { return stepsSent_; }
  const std::vector<int>& codesAfterStep(size_t i) const { return codesAfterStep_[i]; }

 private:
  bool fail(const std::string& why) {
    if (failure_.empty()) failure_ = why;
    return false;
  }
  bool findWindow(Clock::time_point now) {
    if (now - start_ > kFindWindowLimit) return fail("no window named \"Test Camera\" appeared");
    if (++framesWithoutWindow_ % 5 != 0) return true;
    windowId_ = testsupport::focusWindowNow("Test Camera");
    if (windowId_.empty()) return true;
    focusedAt_ = now;
    return true;
  }
  void sendNextKey(Clock::time_point now) {
    testsupport::xdotool({"key", steps_[stepsSent_].xdotoolKey});
    ++stepsSent_;
    sentAt_ = now;
    framesSinceSent_ = 0;
  }
  bool currentStepSawExpectedCode() const {
    const auto& codes = codesAfterStep_[stepsSent_ - 1];
    return std::find(codes.begin(), codes.end(), steps_[stepsSent_ - 1].expectedCode) !=
           codes.end();
  }

  std::vector<KeyStep> steps_;
  std::vector<std::vector<int>> codesAfterStep_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point focusedAt_;
  Clock::time_point sentAt_;
  std::string windowId_;
  std::string failure_;
  size_t stepsSent_ = 0;
  int framesWithoutWindow_ = 0;
  int framesSinceSent_ = 0;
};

// Frames drawn here, about 100 a second, numbered so a screenshot shows motion.
class DrawnCamera {
 public:
  explicit DrawnCamera(KeySession& session) : session_(session) {}
  DrawnCamera(const DrawnCamera&) = delete;
  DrawnCamera& operator=(const DrawnCamera&) = delete;

  bool isOpened() const { return true; }
  bool open(int, int) { return true; }
  void release() {}
  DrawnCamera& operator>>(cv::Mat& frame) {
    if (!session_.beforeFrame()) {
      frame.release();
      return *this;
    }
    ++frameNumber_;
    frame.create(240, 320, CV_8UC3);
    frame.setTo(cv::Scalar(40, (frameNumber_ * 3) % 256, 200));
    cv::putText(frame, "frame " + std::to_string(frameNumber_), cv::Point(20, 130),
                cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(255, 255, 255), 2);
    std::this_thread::sleep_for(milliseconds(10));
    return *this;
  }

 private:
  KeySession& session_;
  int frameNumber_ = 0;
};

// OpenCV's display, telling the session what it showed and which keys came.
class RecordingDisplay {
 public:
  explicit RecordingDisplay(KeySession& session) : session_(session) {}
  void show(const char* title, const cv::Mat& frame) {
    real_.show(title, frame);
    session_.frameShown();
  }
  int waitKey(int millis) {
    int code = real_.waitKey(millis);
    if (code != -1) session_.keySeen(code);
    return code;
  }
  void destroyAllWindows() { real_.destroyAllWindows(); }

 private:
  camera::CameraOpenCvDisplay real_;
  KeySession& session_;
};

std::string codesText(const std::vector<int>& codes) {
  std::string text;
  for (int code : codes) text += std::to_string(code) + " ";
  return text.empty() ? "none" : text;
}

// Runs the check with the real window and `steps`; every step but the last
// must leave the preview running, the last one must end it.
void expectPreviewFollows(const std::vector<KeyStep>& steps) {
  // The window is this process's own: the process's server.
  testsupport::processDisplay();
  KeySession session(steps);
  RecordingDisplay display(session);
  std::ostringstream out, err;
  auto openCamera = [&](int, int) { return DrawnCamera(session); };

  int exitCode = camera::runCameraCheck(openCamera, display, out, err);

  EXPECT_EQ(session.failure(), "");
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
  ASSERT_EQ(session.stepsSent(), steps.size())
      << "the preview ended after " << session.stepsSent() << " of the keys";
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& codes = session.codesAfterStep(i);
    SCOPED_TRACE(std::string("after key ") + steps[i].xdotoolKey + ", codes seen: " +
                 codesText(codes));
    EXPECT_NE(std::find(codes.begin(), codes.end(), steps[i].expectedCode), codes.end());
    if (!steps[i].endsPreview) {
      EXPECT_EQ(std::find(codes.begin(), codes.end(), camera::kQuitKey), codes.end());
    } else {
      ASSERT_FALSE(codes.empty());
      EXPECT_EQ(codes.back(), camera::kQuitKey);
    }
  }
}

TEST(CameraWindow, OnlyLowerCaseQEndsThePreview) {
  std::vector<KeyStep> steps = {
      {"Escape", 27, false},
      {"a", 'a', false},
      {"shift", 225, false},
  };
  if (highguiReportsLetterCase()) steps.push_back({"Q", 'Q', false});
  steps.push_back({"q", 'q', true});
  expectPreviewFollows(steps);
}

// Debian's OpenCV 4.6 draws its windows with Qt, whose highgui returns letter
// keys in lower case: Shift+Q comes back as 113 and so ends the preview, as a
// press of q does. This pins that behaviour of the library on this platform.
TEST(CameraWindow, QtHighguiReportsShiftQAsLowerCaseQ) {
  if (highguiReportsLetterCase()) GTEST_SKIP() << "this highgui reports upper-case Q as 81";
  expectPreviewFollows({{"Escape", 27, false}, {"Q", 'q', true}});
}

}  // namespace
