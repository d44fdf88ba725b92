// Where a live search gets its frames: a camera (by default camera 0, then
// camera 1, with the camera check's lines), a video file, an image-sequence
// pattern, or any URL or pipeline OpenCV's VideoCapture opens. Written over a
// capture factory, as the camera check is, so that tests can script cameras.
#pragma once

#include <ostream>
#include <string>

#include "camera/camera_check.h"
#include "common/messages.h"

namespace live {

enum class SourceKind {
  DefaultCamera,  // camera 0, falling back to camera 1 (as camera-check)
  Camera,         // one camera index
  File,           // a video file or an image-sequence pattern: read at its own pace, repeatable
  Stream,         // anything else OpenCV opens: a URL, a GStreamer pipeline
};

struct VideoSource {
  SourceKind kind = SourceKind::DefaultCamera;
  int cameraIndex = 0;
  std::string text;  // as given
};

// Reads --source: empty is the default camera, a whole number a camera
// index, an existing file or a pattern with '%' a file, anything else a stream.
VideoSource classifySource(const std::string& source);

// A new capture on `videoSource`: `openCapture(index, backend)` for a camera,
// `openCapture(text, backend)` otherwise (for the real program both are
// cv::VideoCapture's constructors). The capture may not be open yet: see
// sourceIsOpen.
template <class OpenCapture>
auto openSource(OpenCapture& openCapture, const VideoSource& videoSource) {
  const bool camera = videoSource.kind == SourceKind::DefaultCamera || videoSource.kind == SourceKind::Camera;
  return camera ? openCapture(videoSource.cameraIndex, camera::kAnyCaptureBackend)
                : openCapture(videoSource.text, camera::kAnyCaptureBackend);
}

// True when `cap`, made by openSource, is open. The default camera falls
// back to camera 1 with the camera check's lines on `out` and `err`; any
// other source that did not open is named on `err`.
template <class Capture>
bool sourceIsOpen(Capture& cap, const VideoSource& videoSource, std::ostream& out, std::ostream& err) {
  if (videoSource.kind == SourceKind::DefaultCamera) return camera::openFallbackCamera(cap, out, err);
  if (cap.isOpened()) return true;
  err << msg::kLiveCannotOpenSource << videoSource.text << std::endl;
  return false;
}

}  // namespace live
