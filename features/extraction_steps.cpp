#include "features/extraction_steps.h"

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>

#include "common/messages.h"
#include "features/jpeg_reader.h"

namespace features {

cv::Mat loadImage(const std::string& imagePath) {
  InputOptions full;
  full.decode = Decode::Full;
  return loadImage(imagePath, full);
}

cv::Mat loadImage(const std::string& imagePath, const InputOptions& input) {
  const cv::Size cover = input.decode == Decode::Reduced ? cv::Size(input.width, input.height) : cv::Size();
  if (std::optional<cv::Mat> photo = readPlainJpeg(imagePath, cover)) return std::move(*photo);
  cv::Mat image = cv::imread(imagePath, cv::IMREAD_COLOR);
  if (image.empty()) throw std::runtime_error(msg::kCouldNotLoadImage + imagePath);
  return image;
}

bool isOutOfMemory(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return true;
  if (const auto* openCv = dynamic_cast<const cv::Exception*>(&error)) return openCv->code == cv::Error::StsNoMem;
  const std::string text = error.what();
  for (const char* sign : {"(-4:Insufficient memory)", "std::bad_alloc", "Failed to allocate memory"}) {
    if (text.find(sign) != std::string::npos) return true;
  }
  return false;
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

namespace {

// `image` as 3-channel 8-bit B, G, R: itself when it already is one.
const cv::Mat& asColour8(const cv::Mat& image, cv::Mat& converted) {
  if (image.type() == CV_8UC3) return image;
  cv::Mat eightBit = image;
  if (image.depth() != CV_8U) image.convertTo(eightBit, CV_8U);
  if (eightBit.channels() == 1) {
    cv::cvtColor(eightBit, converted, cv::COLOR_GRAY2BGR);
  } else if (eightBit.channels() == 4) {
    cv::cvtColor(eightBit, converted, cv::COLOR_BGRA2BGR);
  } else {
    converted = eightBit;
  }
  return converted;
}

// Which part of the image is resized, to what size, and where that lies in
// the blob's plane: the whole image to the whole plane for stretch; the
// whole image to a smaller size inside the plane for letterbox; for
// centre-crop the centre part of the image of the plane's shape (cut
// before anything is scaled, so a long thin picture costs no more than its
// own pixels) to the whole plane.
struct Fitting {
  cv::Rect crop;  // in the image
  cv::Size resized;
  cv::Rect placed;  // in the plane
};

Fitting fittingOf(cv::Size image, const InputOptions& input) {
  const cv::Size plane(input.width, input.height);
  const cv::Rect whole(cv::Point(), image);
  if (input.resize == Resize::Stretch || image.width <= 0 || image.height <= 0) {
    return {whole, plane, cv::Rect(cv::Point(), plane)};
  }
  const double scaleX = static_cast<double>(plane.width) / image.width;
  const double scaleY = static_cast<double>(plane.height) / image.height;
  if (input.resize == Resize::Letterbox) {
    const double scale = std::min(scaleX, scaleY);
    const cv::Size resized(std::clamp(static_cast<int>(std::lround(image.width * scale)), 1, plane.width),
                           std::clamp(static_cast<int>(std::lround(image.height * scale)), 1, plane.height));
    const cv::Point at((plane.width - resized.width) / 2, (plane.height - resized.height) / 2);
    return {whole, resized, cv::Rect(at, resized)};
  }
  const double scale = std::max(scaleX, scaleY);
  const cv::Size kept(std::clamp(static_cast<int>(std::lround(plane.width / scale)), 1, image.width),
                      std::clamp(static_cast<int>(std::lround(plane.height / scale)), 1, image.height));
  const cv::Point from((image.width - kept.width) / 2, (image.height - kept.height) / 2);
  return {cv::Rect(from, kept), plane, cv::Rect(cv::Point(), plane)};
}

bool allEqual(const std::array<double, 3>& values) { return values[0] == values[1] && values[1] == values[2]; }

}  // namespace

void makeInputBlob(const cv::Mat& image, const InputOptions& input, InputBuffers& buffers, cv::Mat& blob) {
  if (hasDefaultPreprocessing(input)) {
    makeInputBlob(image, input.width, input.height, buffers, blob);
    return;
  }
  const cv::Mat& colour = asColour8(image, buffers.colour);
  const Fitting fitting = fittingOf(colour.size(), input);
  const cv::Mat cropped = colour(fitting.crop);
  cv::Mat kept = cropped;
  if (cropped.size() != fitting.resized) {
    cv::resize(cropped, buffers.resized, fitting.resized, 0, 0, cv::INTER_LINEAR);
    kept = buffers.resized;
  }

  // (p - mean) / std per colour; the pixels are B, G, R.
  if (allEqual(input.mean) && allEqual(input.std)) {
    kept.convertTo(buffers.scaled, CV_32F, 1.0 / input.std[0], -input.mean[0] / input.std[0]);
  } else {
    kept.convertTo(buffers.scaled, CV_32F);
    cv::subtract(buffers.scaled, cv::Scalar(input.mean[2], input.mean[1], input.mean[0]), buffers.scaled);
    cv::multiply(buffers.scaled, cv::Scalar(1.0 / input.std[2], 1.0 / input.std[1], 1.0 / input.std[0]),
                 buffers.scaled);
  }

  const int shape[] = {1, 3, input.height, input.width};
  blob.create(4, shape, CV_32F);
  if (fitting.placed.size() != cv::Size(input.width, input.height)) blob.setTo(cv::Scalar(0));
  std::vector<cv::Mat> planes;
  for (int c = 0; c < 3; ++c) {
    planes.push_back(cv::Mat(input.height, input.width, CV_32F, blob.ptr<float>(0, c))(fitting.placed));
  }
  if (!input.bgr) std::swap(planes[0], planes[2]);  // B, G, R pixels into R, G, B planes
  cv::split(buffers.scaled, planes);
}

cv::Mat makeInputBlob(const cv::Mat& image, const InputOptions& input) {
  InputBuffers buffers;
  cv::Mat blob;
  makeInputBlob(image, input, buffers, blob);
  return blob;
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
