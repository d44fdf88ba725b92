// Shared pieces of the feature-extraction tests: where the generated networks
// and the sample photos are, capturing standard output, making image files.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace featuretest {

inline std::string network(const std::string& fileName) { return std::string(MODELS_DIR) + "/" + fileName; }
inline std::string photo(const std::string& fileName) { return std::string(OPENCV_SAMPLE_DATA_DIR) + "/" + fileName; }

// Collects what is written to std::cout while it lives.
class CoutCapture {
 public:
  CoutCapture() : old_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(old_); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* old_;
};

// Writes a `cols` x `rows` image of one BGR colour to `path` (format from the
// extension) and returns the path.
inline std::string writeImage(const std::string& path, int cols, int rows, cv::Scalar bgr = cv::Scalar(40, 90, 160)) {
  cv::Mat image(rows, cols, CV_8UC3, bgr);
  if (!cv::imwrite(path, image)) throw std::runtime_error("cannot write test image " + path);
  return path;
}

}  // namespace featuretest
