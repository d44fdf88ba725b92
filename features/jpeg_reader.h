// readPlainJpeg decodes the most common kind of photo, a plain JPEG file
// (8-bit, three YCbCr components, no EXIF rotation to apply), straight with
// libjpeg into 8-bit B, G, R: the very pixels cv::imread gives for it, in
// less than half of imread's time, since imread's own JPEG road costs about
// as much again as the decoding itself.
//
// It declines (returns nothing) for everything else: another format, a grey,
// RGB or CMYK JPEG, an EXIF orientation other than "as stored", a picture
// larger than OpenCV reads by default, or any warning or error of the
// decoder (a damaged or truncated file). The caller then reads the file with
// cv::imread, which does the rest, and prints what it prints. Memory running
// out is thrown (std::bad_alloc or cv::Exception). Safe on any thread.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <string>

namespace features {

std::optional<cv::Mat> readPlainJpeg(const std::string& path);

}  // namespace features
