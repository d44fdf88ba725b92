// Where camera-search reads its frames from, one at a time: an
// image-sequence pattern ("frames/%04d.jpg") is read file by file with
// cv::imread, each frame at its own size; any other source goes through
// OpenCV's VideoCapture, whose frames must all keep the first frame's size
// (a change ends the reading, and failure() says so). Owns its capture.
// Not copyable; use from one thread.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <optional>
#include <string>

namespace live {

class FrameReader {
 public:
  // Reads through `capture` (already opened).
  explicit FrameReader(cv::VideoCapture capture);
  // Reads the files `pattern` names, from the first index from 0 to 999 whose
  // file exists, until the first index without a file.
  static FrameReader sequence(const std::string& pattern);

  FrameReader(FrameReader&&) = default;
  FrameReader& operator=(FrameReader&&) = default;
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // False for a sequence none of whose first 1000 files exists.
  bool hasFrames() const { return capture.has_value() || nextIndex < kFirstIndexesTried; }
  // The next frame, or an empty one at the end (or after a failure).
  FrameReader& operator>>(cv::Mat& frame);
  void release();
  // The size the source says its frames have: the capture's, or the first
  // image's of a sequence; 0 x 0 when it does not say.
  cv::Size reportedSize();
  // The source's frame rate; 0 when it does not say (an image sequence).
  double framesPerSecond();
  // Why the reading ended early: a file of the sequence that cannot be read,
  // a video frame of another size. Empty otherwise.
  const std::string& failure() const { return failureText; }

 private:
  static constexpr int kFirstIndexesTried = 1000;
  FrameReader() = default;
  std::string fileAt(int index) const;

  std::optional<cv::VideoCapture> capture;
  std::string pattern;
  int nextIndex = 0;
  cv::Size firstSize;
  cv::Mat pending;  // a sequence's first image, read for reportedSize
  long long framesRead = 0;
  std::string failureText;
};

// True when `pattern` holds exactly one integer conversion ("%d", "%04d"),
// "%%" aside: the only form an image-sequence pattern may take.
bool isSequencePattern(const std::string& pattern);

}  // namespace live
