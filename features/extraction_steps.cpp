#include "features/extraction_steps.h"

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <stdexcept>

#include "common/messages.h"

namespace features {

cv::Mat loadImage(const std::string& imagePath) {
  cv::Mat image = cv::imread(imagePath, cv::IMREAD_COLOR);
  if (image.empty()) throw std::runtime_error(msg::kCouldNotLoadImage + imagePath);
  return image;
}

cv::Mat makeInputBlob(const cv::Mat& image, int inputWidth, int inputHeight) {
  cv::Mat blob;
  cv::dnn::blobFromImage(image, blob, 1.0 / 255.0, cv::Size(inputWidth, inputHeight), cv::Scalar(0, 0, 0, 0),
                         /*swapRB=*/true, /*crop=*/false, CV_32F);
  return blob;
}

void makeInputBlob(const cv::Mat& image, int inputWidth, int inputHeight, InputBuffers& buffers, cv::Mat& blob) {
  // The steps of cv::dnn::blobFromImage for one 8-bit image, each into a
  // matrix that outlives the call: resize (bilinear) at 8 bits, convert to
  // float and scale (one rounding, as blobFromImage's convert-then-scale),
  // then split into the blob's planes with red and blue swapped.
  if (image.type() != CV_8UC3) {
    blob = makeInputBlob(image, inputWidth, inputHeight);  // other layouts: OpenCV's own road
    return;
  }
  const cv::Size size(inputWidth, inputHeight);
  const cv::Mat* resized = &image;
  if (image.size() != size) {
    cv::resize(image, buffers.resized, size, 0, 0, cv::INTER_LINEAR);
    resized = &buffers.resized;
  }
  resized->convertTo(buffers.scaled, CV_32F, 1.0 / 255.0);

  const int shape[] = {1, 3, inputHeight, inputWidth};
  blob.create(4, shape, CV_32F);
  std::vector<cv::Mat> planes;
  for (int c = 0; c < 3; ++c) planes.emplace_back(inputHeight, inputWidth, CV_32F, blob.ptr<float>(0, c));
  std::swap(planes[0], planes[2]);  // B, G, R pixels into R, G, B planes
  cv::split(buffers.scaled, planes);
}

FeatureVector flattenOutputs(const std::vector<cv::Mat>& outputs) {
  size_t count = 0;
  for (const cv::Mat& output : outputs) count += output.total();
  FeatureVector features;
  features.reserve(count);
  // The network's outputs are continuous, so memory order is row-major order.
  for (const cv::Mat& output : outputs) {
    const float* values = output.ptr<float>();
    features.insert(features.end(), values, values + output.total());
  }
  return features;
}

std::vector<std::string> selectBackboneLayers(const std::vector<std::string>& layerNames) {
  std::vector<std::string> selected;
  for (const std::string& name : layerNames) {
    bool matches = name.find("backbone") != std::string::npos || name.find("conv") != std::string::npos ||
                   name.find("stage") != std::string::npos;
    if (matches) selected.push_back(name);
  }
  if (selected.empty() && !layerNames.empty()) selected.push_back(layerNames[layerNames.size() / 2]);
  return selected;
}

}  // namespace features
