/*
 * Hands out frames one at a time, from an open video capture when `capture` holds one and
 * otherwise from numbered image files. For files, sequence() finds the first index, fileAt() turns
 * an index into a name, and each read loads that file and moves the index on. Asking for the size
 * before the first read loads the first image early and keeps it in `pending`, from where the next
 * read takes it. Once failureText is set, every later read gives an empty frame.
 */
#include "live/frame_reader.h"

#include <opencv2/imgcodecs.hpp>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "common/messages.h"

namespace live {

namespace {

std::string sizeText(const cv::Size& size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

}  // namespace

// The pattern later serves as a snprintf format with one int argument, so "%s" or "%d_%d" must be
// refused here; "100%%" is refused too, as it has no conversion.
bool isSequencePattern(const std::string& pattern) {
  int conversions = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    if (j < pattern.size() && pattern[j] == '0') ++j;
    while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])) != 0) ++j;
    // At most three characters may stand between '%' and 'd': "%04d" gives j - i = 3 and passes,
    // "%0123d" gives 5 and fails.
    if (j >= pattern.size() || pattern[j] != 'd' || j - i > 4) return false;
    ++conversions;
    i = j;
  }
  return conversions == 1;
}

FrameReader::FrameReader(cv::VideoCapture opened) : capture(std::move(opened)) {}

FrameReader FrameReader::sequence(const std::string& pattern) {
  FrameReader reader;
  reader.pattern = pattern;
  std::error_code ignored;
  // With no file found the index stops at 1000, which hasFrames() takes as no frames. The
  // error_code overload makes a failed check count as absent instead of throwing.
  while (reader.nextIndex < kFirstIndexesTried && !std::filesystem::exists(reader.fileAt(reader.nextIndex), ignored)) {
    ++reader.nextIndex;
  }
  return reader;
}

std::string FrameReader::fileAt(int index) const {
  // The pattern was checked (isSequencePattern): one integer conversion.
  const int length = std::snprintf(nullptr, 0, pattern.c_str(), index);
  // The extra byte holds snprintf's terminating null; the resize below drops it again.
  std::string name(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(name.data(), name.size(), pattern.c_str(), index);
  name.resize(static_cast<std::size_t>(length));
  return name;
}

FrameReader& FrameReader::operator>>(cv::Mat& frame) {
  // Emptied first, so that each early return below signals the end to the caller.
  frame.release();
  if (!failureText.empty()) return *this;
  if (capture) {
    *capture >> frame;
    if (frame.empty()) return *this;
    if (framesRead++ == 0) firstSize = frame.size();
    if (frame.size() != firstSize) {
      // framesRead already counts this frame, so the third frame is reported as 2, counted from 0.
      failureText = msg::kLiveFrameSizeChanged + std::to_string(framesRead - 1) + ": " + sizeText(frame.size()) +
                    msg::kLiveFrameSizeFirst + sizeText(firstSize);
      frame.release();
    }
    return *this;
  }
  if (!hasFrames()) return *this;
  if (!pending.empty()) {
    frame = pending;
    pending.release();
    ++nextIndex;
    ++framesRead;
    return *this;
  }
  const std::string file = fileAt(nextIndex);
  std::error_code ignored;
  // A file that is absent ends the sequence normally; one that exists but does not load is a
  // failure.
  if (!std::filesystem::exists(file, ignored)) return *this;
  frame = cv::imread(file, cv::IMREAD_COLOR);
  if (frame.empty()) {
    failureText = msg::kCouldNotLoadImage + file;
    return *this;
  }
  ++nextIndex;
  ++framesRead;
  return *this;
}

void FrameReader::release() {
  if (capture) capture->release();
}

cv::Size FrameReader::reportedSize() {
  if (capture) {
    return {static_cast<int>(capture->get(cv::CAP_PROP_FRAME_WIDTH)), static_cast<int>(capture->get(cv::CAP_PROP_FRAME_HEIGHT))};
  }
  // If this load fails, `pending` stays empty and the next read tries the same file again and
  // records the failure.
  if (pending.empty() && framesRead == 0 && hasFrames()) pending = cv::imread(fileAt(nextIndex), cv::IMREAD_COLOR);
  return pending.size();
}

double FrameReader::framesPerSecond() { return capture ? capture->get(cv::CAP_PROP_FPS) : 0; }

}  // namespace live
