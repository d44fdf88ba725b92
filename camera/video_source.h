// Where camera-check and camera-search get their frames: a camera (by
// default camera 0, then camera 1, with the camera check's lines), a video
// file, an image-sequence pattern, or any URL or pipeline OpenCV's
// VideoCapture opens. Written over a capture factory, as the camera check
// is, so that tests can script cameras. Plain values and functions.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "camera/camera_check.h"
#include "common/messages.h"

namespace camera {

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

// Reads --source: empty is the default camera, a whole number (up to six
// digits) a camera index, an existing file or a pattern with '%' a file,
// anything else a stream.
inline VideoSource classifySource(const std::string& source) {
  VideoSource videoSource;
  videoSource.text = source;
  const bool wholeNumber = !source.empty() && source.size() <= 6 &&
                           source.find_first_not_of("0123456789") == std::string::npos;
  if (source.empty()) {
    videoSource.kind = SourceKind::DefaultCamera;
  } else if (wholeNumber) {
    videoSource.kind = SourceKind::Camera;
    videoSource.cameraIndex = std::stoi(source);
  } else if (source.find('%') != std::string::npos || std::filesystem::is_regular_file(source)) {
    videoSource.kind = SourceKind::File;
  } else {
    videoSource.kind = SourceKind::Stream;
  }
  return videoSource;
}

inline bool isCamera(const VideoSource& videoSource) {
  return videoSource.kind == SourceKind::DefaultCamera || videoSource.kind == SourceKind::Camera;
}

// A new capture on `videoSource`: `openCapture(index, backend)` for a camera,
// `openCapture(text, backend)` otherwise (for the real program both are
// cv::VideoCapture's constructors). The capture may not be open yet: see
// sourceIsOpen.
template <class OpenCapture>
auto openSource(OpenCapture& openCapture, const VideoSource& videoSource) {
  return isCamera(videoSource) ? openCapture(videoSource.cameraIndex, kAnyCaptureBackend)
                               : openCapture(videoSource.text, kAnyCaptureBackend);
}

// True when `cap`, made by openSource, is open. The default camera falls
// back to camera 1 with the camera check's lines on `out` and `err`; any
// other source that did not open is named on `err` as
// "<program>: cannot open the source <source>". `openedIndex`, when given,
// is set to the camera index that opened (for a camera source).
template <class Capture>
bool sourceIsOpen(Capture& cap, const VideoSource& videoSource, const char* program, std::ostream& out,
                  std::ostream& err, int* openedIndex = nullptr) {
  if (openedIndex != nullptr) *openedIndex = videoSource.cameraIndex;
  if (videoSource.kind == SourceKind::DefaultCamera) return openFallbackCamera(cap, out, err, openedIndex);
  if (cap.isOpened()) return true;
  err << program << msg::kCannotOpenSource << videoSource.text << std::endl;
  return false;
}

}  // namespace camera
