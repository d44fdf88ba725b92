// The steps FeatureExtractor's operations are made of, as free functions, so
// that bench programs can time each one on its own. Plain functions of their
// arguments; safe on any thread.
#pragma once

#include <opencv2/core.hpp>

#include <exception>
#include <string>
#include <vector>

#include "common/feature_types.h"
#include "features/input_options.h"

namespace features {

// The image at `imagePath`, read in colour: 3 channels, 8 bits, B, G, R.
// Throws std::runtime_error "Could not load image: " + imagePath when the
// file is missing, unreadable or cannot be decoded.
cv::Mat loadImage(const std::string& imagePath);
// As above, decoded as `input.decode` says: with reduced decoding a plain
// JPEG photo at least twice the input size (input.width x input.height) in
// both directions comes at libjpeg's reduced scale that still covers it
// (jpeg_reader.h); every other file as above, in full.
cv::Mat loadImage(const std::string& imagePath, const InputOptions& input);

// True when `error` says memory ran out: std::bad_alloc, OpenCV's
// cv::Exception with code cv::Error::StsNoMem ("Insufficient memory"), or
// an error that carries either's text or ONNX Runtime's ("Failed to
// allocate memory"), as the engines' wrapped errors do.
bool isOutOfMemory(const std::exception& error);

// The network input for `image`: a 1x3x(inputHeight)x(inputWidth) blob of
// 32-bit floats, the image resized without keeping its aspect ratio, channels
// in R, G, B order, values scaled by 1/255. OpenCV errors pass through.
cv::Mat makeInputBlob(const cv::Mat& image, int inputWidth, int inputHeight);

// The working matrices of input preparation, kept from one image to the next
// so that preparing images of one size allocates nothing after the first.
// One set per thread: not to be shared between threads.
struct InputBuffers {
  cv::Mat resized;  // the image at the network's input size, 8 bits, B, G, R
  cv::Mat scaled;   // the same as 32-bit floats scaled by 1/255
  cv::Mat colour;   // an image of another layout made 3-channel 8-bit
};

// As makeInputBlob above, with the same values bit for bit, but written into
// `blob` (reused when it already has the blob's shape) through `buffers`.
// Images other than 3-channel 8-bit ones take makeInputBlob's road.
void makeInputBlob(const cv::Mat& image, int inputWidth, int inputHeight, InputBuffers& buffers, cv::Mat& blob);

// The network input for `image` under the input contract `input` (its size
// resolved, input_options.h): a 1x3x(input.height)x(input.width) blob of
// 32-bit floats, written into `blob` through `buffers`. With the default
// preprocessing the values are those of makeInputBlob above, bit for bit.
// Other images than 3-channel 8-bit ones are first made so (grey and BGRA
// to BGR, other depths saturated to 8 bits). OpenCV errors pass through.
void makeInputBlob(const cv::Mat& image, const InputOptions& input, InputBuffers& buffers, cv::Mat& blob);
cv::Mat makeInputBlob(const cv::Mat& image, const InputOptions& input);

// All elements of `outputs` (32-bit float matrices of any number of
// dimensions), matrix after matrix, each in memory order:
// sum of outputs[i].total() floats.
FeatureVector flattenOutputs(const std::vector<cv::Mat>& outputs);

// The layers whose values extractBackboneFeatures returns: every name of
// `layerNames`, in order, that contains "backbone", "conv" or "stage"
// (case-sensitive, anywhere in the name). When none does, the one name at
// position size / 2. Empty when `layerNames` is empty.
std::vector<std::string> selectBackboneLayers(const std::vector<std::string>& layerNames);

}  // namespace features
