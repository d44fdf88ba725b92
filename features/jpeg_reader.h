// readPlainJpeg decodes the most common kind of photo, a plain JPEG file
// (8-bit, three YCbCr components, no EXIF rotation to apply), straight with
// libjpeg into 8-bit B, G, R: the very pixels cv::imread gives for it, in
// less than half of imread's time, since imread's own JPEG road costs about
// as much again as the decoding itself.
//
// It declines (returns nothing) for every file whose pixels it cannot prove
// to be imread's: another format, a grey, RGB or CMYK JPEG, an APP1 segment
// that imread could read as an EXIF orientation other than "as stored"
// (whatever its first six bytes say, since imread does not look at them),
// a picture larger than imread's limits (OPENCV_IO_MAX_IMAGE_WIDTH, _HEIGHT
// and _PIXELS, read as imread reads them), a marker structure it does not
// follow cleanly, or any warning or error of the decoder (a damaged or
// truncated file). The caller then reads the file with cv::imread, which
// does the rest, and prints what it prints. The file is streamed, never
// read whole, and the segments kept are bounded (a few APP1 segments of at
// most 64 kB). Memory running out is thrown (std::bad_alloc or
// cv::Exception). Safe on any thread.
//
// With a size to cover, a plain photo at least twice that size in both
// directions is decoded at a reduced scale (libjpeg's 1/2, 1/4 or 1/8,
// the scaled inverse DCT): the smallest of them that still covers the size.
// Those pixels are no longer imread's, and are meant to be resized further.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <string>

namespace features {

std::optional<cv::Mat> readPlainJpeg(const std::string& path);
std::optional<cv::Mat> readPlainJpeg(const std::string& path, cv::Size cover);

// The denominator of the scale a `photo` is decoded at to cover `cover`:
// the largest of 8, 4 and 2 with d x cover inside the photo in both
// directions, so that the picture libjpeg gives (photo / d, rounded up) is
// never smaller than `cover`; 1 (full size) when none is, or `cover` is empty.
int reducedScaleDenominator(cv::Size photo, cv::Size cover);

}  // namespace features
