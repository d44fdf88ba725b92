/*
 * Decodes one photo into an 8-bit BGR matrix, derives changed copies of it in memory and encodes
 * them as JPEG files. The fixed views depend on the constants and the photo alone. The random
 * views take their changes from a single generator handed on by reference from view to view, so
 * adding, removing or reordering a draw changes the views that follow. A photo that decodes to
 * nothing or a failed write ends the call with -1, and files written before the failure stay on
 * disk.
 */
#include "models/demo/demo_images.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/messages.h"

namespace demo {
namespace {

// The query copy. Fractions of the width and height cut off each side.
constexpr double kCropLeft = 0.04;
constexpr double kCropRight = 0.07;
constexpr double kCropTop = 0.06;
constexpr double kCropBottom = 0.03;
// Size of the copy relative to the cropped region.
constexpr double kRescale = 0.8;
// Brightness change: out = in * kGain + kOffset, saturated to 0..255.
constexpr double kGain = 1.1;
constexpr double kOffset = 25.0;
constexpr int kQueryQuality = 92;

// The changed views.
constexpr int kQuality = 90;
constexpr int kLowQuality = 12;
constexpr double kRotationDegrees = 7.0;
constexpr double kBlurSigma = 2.5;

// Each margin is truncated to whole pixels before it is subtracted. A 1000x500 photo gives left
// 40, top 30, right 930 and bottom 485, so a region of 890x455. A side of 10 pixels loses nothing,
// since 0.4 and 0.7 both truncate to 0.
cv::Rect cropRegion(const cv::Size& size) {
  const int left = static_cast<int>(size.width * kCropLeft);
  const int top = static_cast<int>(size.height * kCropTop);
  const int right = size.width - static_cast<int>(size.width * kCropRight);
  const int bottom = size.height - static_cast<int>(size.height * kCropBottom);
  return cv::Rect(left, top, right - left, bottom - top);
}

cv::Mat queryCopy(const cv::Mat& photo) {
  cv::Mat rescaled;
  // The region is a view into the photo's pixels, which resize only reads. The empty size makes
  // OpenCV work out the result from the two factors: 890x455 becomes 712x364.
  cv::resize(photo(cropRegion(photo.size())), rescaled, cv::Size(), kRescale, kRescale,
             cv::INTER_AREA);
  cv::Mat brighter;
  // The type -1 keeps the 8-bit depth, which is what makes values saturate: 200 becomes 245, while
  // 210 would give 256 and ends at 255.
  rescaled.convertTo(brighter, -1, kGain, kOffset);
  return brighter;
}

cv::Mat cropped(const cv::Mat& photo) {
  const int left = static_cast<int>(photo.cols * 0.12);
  const int right = photo.cols - static_cast<int>(photo.cols * 0.05);
  const int top = static_cast<int>(photo.rows * 0.08);
  const int bottom = photo.rows - static_cast<int>(photo.rows * 0.10);
  // The clone gives the result pixels of its own instead of a view that shares the photo's buffer.
  return photo(cv::Rect(left, top, right - left, bottom - top)).clone();
}

cv::Mat scaled(const cv::Mat& photo) {
  cv::Mat half;
  cv::resize(photo, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
  return half;
}

// With 0.75 and 60, levels 0..255 map to 60..251 and nothing clips. With 1.3 and -45, levels up to
// 34 end at 0 and levels from 231 at 255, so that detail is lost.
cv::Mat relit(const cv::Mat& photo, double gain, double offset) {
  cv::Mat changed;
  photo.convertTo(changed, -1, gain, offset);
  return changed;
}

cv::Mat rotated(const cv::Mat& photo) {
  const cv::Point2f centre(photo.cols / 2.0f, photo.rows / 2.0f);
  cv::Mat turned;
  // The result keeps the photo's size, so parts turned past the edge are cut off and the uncovered
  // corners are filled with mirrored pixels.
  cv::warpAffine(photo, turned, cv::getRotationMatrix2D(centre, kRotationDegrees, 1.0), photo.size(),
                 cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
  return turned;
}

cv::Mat blurred(const cv::Mat& photo) {
  cv::Mat soft;
  cv::GaussianBlur(photo, soft, cv::Size(0, 0), kBlurSigma);
  return soft;
}

// cv::imwrite throws for some failures (a name without a known image
// extension) and returns false for others; both count as a failed write.
bool writeJpeg(const std::string& path, const cv::Mat& image, int quality) {
  try {
    return cv::imwrite(path, image, {cv::IMWRITE_JPEG_QUALITY, quality});
  } catch (const cv::Exception&) {
    return false;
  }
}

// FNV-1a of `text`: a seed part that is the same on every platform.
std::uint64_t stableHash(const std::string& text) {
  std::uint64_t hash = 1469598103934665603ull;
  // Bytes are read as unsigned because plain char may be signed, and a byte above 127 would then
  // be sign-extended and flip the upper bits of the hash.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// One harder view: every change at once, each drawn from `rng`.
cv::Mat randomView(const cv::Mat& photo, cv::RNG& rng, int& quality) {
  const double degrees = rng.uniform(-30.0, 30.0);
  const cv::Point2f centre(photo.cols / 2.0f, photo.rows / 2.0f);
  cv::Mat turned;
  cv::warpAffine(photo, turned, cv::getRotationMatrix2D(centre, degrees, 1.0), photo.size(), cv::INTER_LINEAR,
                 cv::BORDER_REFLECT_101);
  const int width = std::max(1, static_cast<int>(turned.cols * rng.uniform(0.55, 0.9)));
  const int height = std::max(1, static_cast<int>(turned.rows * rng.uniform(0.55, 0.9)));
  // The upper bound of an integer draw is exclusive, so the + 1 keeps the last position reachable:
  // a crop 60 wide in 100 columns starts at 0..40.
  const int left = rng.uniform(0, turned.cols - width + 1);
  const int top = rng.uniform(0, turned.rows - height + 1);
  const double scale = rng.uniform(0.35, 1.0);
  cv::Mat resized;
  // Each side is held to at least 8 pixels, so a very small crop can be enlarged here: 20 * 0.35
  // gives 7, raised to 8.
  cv::resize(turned(cv::Rect(left, top, width, height)), resized,
             cv::Size(std::max(8, static_cast<int>(width * scale)), std::max(8, static_cast<int>(height * scale))),
             0, 0, cv::INTER_AREA);
  std::vector<cv::Mat> channels;
  cv::split(resized, channels);
  for (cv::Mat& channel : channels) channel.convertTo(channel, -1, rng.uniform(0.7, 1.3), rng.uniform(-35.0, 35.0));
  cv::Mat shifted;
  cv::merge(channels, shifted);
  // Sigma is drawn only when the blur is chosen, so the number of draws differs between views.
  if (rng.uniform(0.0, 1.0) < 0.5) cv::GaussianBlur(shifted, shifted, cv::Size(0, 0), rng.uniform(1.0, 3.5));
  quality = rng.uniform(25, 91);
  return shifted;
}

}  // namespace

int writeRandomViews(const std::string& inputPath, const std::string& folder, int count, int seed) {
  const cv::Mat photo = cv::imread(inputPath, cv::IMREAD_COLOR);
  if (photo.empty()) {
    std::cerr << msg::kViewMakerCannotRead << inputPath << std::endl;
    return -1;
  }
  // Without a slash the search gives npos, and npos + 1 wraps to 0, which keeps the whole path as
  // the name.
  const std::string name = inputPath.substr(inputPath.find_last_of('/') + 1);
  // Going through 32 unsigned bits first stops a negative seed from being sign-extended: -1
  // changes the lower half of the hash and leaves the upper half alone.
  cv::RNG rng(stableHash(name) ^ static_cast<std::uint64_t>(static_cast<std::uint32_t>(seed)));
  // A count of zero or less writes nothing and still returns 0. A larger count leaves the earlier
  // views as they were, because the draws don't depend on it.
  for (int i = 1; i <= count; ++i) {
    int quality = kQuality;
    const cv::Mat view = randomView(photo, rng, quality);
    const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
    const std::string path = folder + "/random-" + number + ".jpg";
    if (!writeJpeg(path, view, quality)) {
      std::cerr << msg::kViewMakerCannotWrite << path << std::endl;
      return -1;
    }
  }
  return 0;
}

int writeQueryCopy(const std::string& inputPath, const std::string& outputPath) {
  const cv::Mat photo = cv::imread(inputPath, cv::IMREAD_COLOR);
  if (photo.empty()) {
    std::cerr << msg::kQueryMakerCannotRead << inputPath << std::endl;
    return -1;
  }
  if (!writeJpeg(outputPath, queryCopy(photo), kQueryQuality)) {
    std::cerr << msg::kQueryMakerCannotWrite << outputPath << std::endl;
    return -1;
  }
  return 0;
}

int writeChangedViews(const std::string& inputPath, const std::string& folder) {
  const cv::Mat photo = cv::imread(inputPath, cv::IMREAD_COLOR);
  if (photo.empty()) {
    std::cerr << msg::kViewMakerCannotRead << inputPath << std::endl;
    return -1;
  }
  // The views are all computed before the first write. The last entry shares the photo's pixels,
  // as its change comes from the JPEG quality alone.
  const std::vector<std::pair<std::string, cv::Mat>> views = {
      {"crop.jpg", cropped(photo)},          {"scale.jpg", scaled(photo)},
      {"light.jpg", relit(photo, 0.75, 60)}, {"dark.jpg", relit(photo, 1.3, -45)},
      {"rotate.jpg", rotated(photo)},        {"blur.jpg", blurred(photo)},
      {"jpeg.jpg", photo},
  };
  for (const auto& [name, image] : views) {
    const int quality = name == "jpeg.jpg" ? kLowQuality : kQuality;
    if (!writeJpeg(folder + "/" + name, image, quality)) {
      std::cerr << msg::kViewMakerCannotWrite << folder << "/" << name << std::endl;
      return -1;
    }
  }
  return 0;
}

}  // namespace demo
