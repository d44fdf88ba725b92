// Shared pieces of the feature-extraction tests: where the generated networks
// and the sample photos are, capturing standard output, making image files.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <stdexcept>
#include <string>

namespace featuretest {

inline std::string network(const std::string& fileName) { return std::string(MODELS_DIR) + "/" + fileName; }
inline std::string photo(const std::string& fileName) { return std::string(OPENCV_SAMPLE_DATA_DIR) + "/" + fileName; }

// Writes a `cols` x `rows` image of one BGR colour to `path` (format from the
// extension) and returns the path.
inline std::string writeImage(const std::string& path, int cols, int rows, cv::Scalar bgr = cv::Scalar(40, 90, 160)) {
  cv::Mat image(rows, cols, CV_8UC3, bgr);
  if (!cv::imwrite(path, image)) throw std::runtime_error("cannot write test image " + path);
  return path;
}

}  // namespace featuretest
