// The camera check: opens camera 0 (falling back to camera 1), shows its
// frames in the window "Test Camera" until the lower-case q key or an empty
// frame, then releases the camera and closes the windows. The check owns the
// capture and the one frame matrix it reuses; it is written once over a
// capture type and a display so that tests can script both. One thread only.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include <ostream>

#include "common/messages.h"
#include "machine/os.h"

namespace camera {

inline constexpr int kFirstCameraIndex = 0;
inline constexpr int kFallbackCameraIndex = 1;
inline constexpr int kAnyCaptureBackend = 0;  // cv::CAP_ANY: the library picks one
inline constexpr int kKeyPollMillis = 1;
inline constexpr int kQuitKey = 113;  // lower-case q only; Q (81) goes on
inline constexpr int kExitPreviewEnded = 0;
inline constexpr int kExitNoCamera = -1;

// The display of the real program: OpenCV's highgui. The first show creates
// the window with the library's default settings; window events are handled
// only inside waitKey.
struct CameraOpenCvDisplay {
  void show(const char* title, const cv::Mat& frame) const { cv::imshow(title, frame); }
  // Returns the code of a key pressed during the wait, or -1 for none.
  int waitKey(int millis) const { return cv::waitKey(millis); }
  void destroyAllWindows() const { cv::destroyAllWindows(); }
};

// True when there is a desktop for a window: on Linux an X or Wayland
// display named in the environment.
inline bool haveDisplay() { return machine::haveDisplay(); }

// Shows frames until the capture gives an empty one or the quit key comes.
// The key is polled only after the frame of the same pass was shown.
template <class Capture, class Display>
void showCameraFrames(Capture& cap, cv::Mat& frame, Display& display) {
  for (;;) {
    cap >> frame;
    if (frame.empty()) return;
    display.show(msg::kCameraWindow, frame);
    if (display.waitKey(kKeyPollMillis) == kQuitKey) return;
  }
}

// Given a capture made on camera 0: when it is not open, writes the fallback
// line to `out` and opens camera 1 on the same capture; when that fails too,
// writes the failure line to `err`. True when the capture is open at the end;
// then `openedIndex`, when given, is set to the camera that opened.
template <class Capture>
bool openFallbackCamera(Capture& cap, std::ostream& out, std::ostream& err, int* openedIndex = nullptr) {
  if (openedIndex != nullptr) *openedIndex = kFirstCameraIndex;
  if (cap.isOpened()) return true;
  out << msg::kCamera0Failed << std::endl;
  cap.open(kFallbackCameraIndex, kAnyCaptureBackend);
  if (openedIndex != nullptr) *openedIndex = kFallbackCameraIndex;
  if (cap.isOpened()) return true;
  err << msg::kAllCamerasFailed << std::endl;
  return false;
}

// Runs the whole check. `openCapture(index, backend)` returns a new capture
// opened on that camera (for the real program a cv::VideoCapture); the
// capture needs isOpened(), open(index, backend), `>> cv::Mat&` and
// release(). `display` needs show, waitKey and destroyAllWindows as above.
// The fallback line goes to `out`, the failure line to `err`.
// Returns 0 after the preview ended (q key or empty frame), -1 when neither
// camera opens; then no window was shown and none is destroyed.
template <class OpenCapture, class Display>
int runCameraCheck(OpenCapture openCapture, Display& display, std::ostream& out,
                   std::ostream& err) {
  auto cap = openCapture(kFirstCameraIndex, kAnyCaptureBackend);
  if (!openFallbackCamera(cap, out, err)) return kExitNoCamera;
  cv::Mat frame;
  showCameraFrames(cap, frame, display);
  cap.release();
  display.destroyAllWindows();
  return kExitPreviewEnded;  // destroys the frame, then the capture
}

}  // namespace camera
