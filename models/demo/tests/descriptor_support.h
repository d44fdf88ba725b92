// Runs the demo descriptor network on image files the way the feature
// extractor feeds it (blobFromImage: scale 1/255, 640x640 without keeping
// the aspect ratio, R,G,B order), for the demo's tests.
#pragma once

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>

namespace demotest {

inline constexpr int kDescriptorLength = 112;

// The network's output for the image at `path`, flattened (kDescriptorLength
// floats). Throws std::runtime_error naming the file when it cannot be read.
inline std::vector<float> descriptorOf(cv::dnn::Net& net, const std::string& path) {
  const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  if (image.empty()) throw std::runtime_error("cannot read image " + path);
  cv::Mat blob;
  cv::dnn::blobFromImage(image, blob, 1.0 / 255.0, cv::Size(640, 640), cv::Scalar(), true,
                         false, CV_32F);
  net.setInput(blob);
  const cv::Mat out = net.forward();
  const float* data = out.ptr<float>();
  return std::vector<float>(data, data + out.total());
}

// Euclidean distance of two vectors of one length; throws
// std::invalid_argument when the lengths differ.
inline float l2Distance(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) throw std::invalid_argument("vectors of different lengths");
  float sum = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum);
}

inline float l2Norm(const std::vector<float>& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

}  // namespace demotest
