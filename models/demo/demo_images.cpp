/*
 * Turns one photo into altered JPEG copies, either by fixed changes or by changes drawn from a
 * seeded generator. Each writing function loads the photo as 8-bit BGR, passes it through the
 * helpers above it and saves the results with writeJpeg. The helpers leave the source pixels
 * untouched, so one loaded photo can feed several of them. In the random paths a single cv::RNG
 * goes by reference from view to view, so the order and number of draws are part of the output.
 * The first failed read or write ends the run with -1, and files already written stay in place.
 */
#include "models/demo/demo_images.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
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

// Each margin is truncated to whole pixels before it is taken off. A 1000x800 photo gives left 40,
// top 48, right 930 and bottom 776, so a region of 890x728.
cv::Rect cropRegion(const cv::Size& size) {
  const int left = static_cast<int>(size.width * kCropLeft);
  const int top = static_cast<int>(size.height * kCropTop);
  const int right = size.width - static_cast<int>(size.width * kCropRight);
  const int bottom = size.height - static_cast<int>(size.height * kCropBottom);
  return cv::Rect(left, top, right - left, bottom - top);
}

cv::Mat queryCopy(const cv::Mat& photo) {
  cv::Mat rescaled;
  cv::resize(photo(cropRegion(photo.size())), rescaled, cv::Size(), kRescale, kRescale,
             cv::INTER_AREA);
  cv::Mat brighter;
  // A depth of -1 keeps 8 bits per channel, so the sum saturates instead of wrapping: inputs of
  // 209 and above all end at 255.
  rescaled.convertTo(brighter, -1, kGain, kOffset);
  return brighter;
}

cv::Mat cropped(const cv::Mat& photo) {
  const int left = static_cast<int>(photo.cols * 0.12);
  const int right = photo.cols - static_cast<int>(photo.cols * 0.05);
  const int top = static_cast<int>(photo.rows * 0.08);
  const int bottom = photo.rows - static_cast<int>(photo.rows * 0.10);
  // The region alone would be a header sharing the photo's pixels; clone gives the result its own.
  return photo(cv::Rect(left, top, right - left, bottom - top)).clone();
}

cv::Mat scaled(const cv::Mat& photo) {
  cv::Mat half;
  cv::resize(photo, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
  return half;
}

// Works on 8-bit levels with saturation. With 0.75 and 60 the range 0-255 maps to 60-251 and
// nothing clips; with 1.3 and -45, levels up to 34 fall to 0 and those from 231 up reach 255.
cv::Mat relit(const cv::Mat& photo, double gain, double offset) {
  cv::Mat changed;
  photo.convertTo(changed, -1, gain, offset);
  return changed;
}

cv::Mat rotated(const cv::Mat& photo) {
  const cv::Point2f centre(photo.cols / 2.0f, photo.rows / 2.0f);
  cv::Mat turned;
  // The output keeps the photo's size, so corners that turn out of the frame are lost, and the
  // gaps are filled with pixels mirrored at the edge.
  cv::warpAffine(photo, turned, cv::getRotationMatrix2D(centre, kRotationDegrees, 1.0), photo.size(),
                 cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
  return turned;
}

cv::Mat blurred(const cv::Mat& photo) {
  cv::Mat soft;
  // A zero kernel size makes OpenCV derive it from the sigma.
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
  // Reading bytes as unsigned char matters for non-ASCII names: a signed char above 127 would be
  // sign-extended and alter the upper bits of the hash.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// One harder view: every change at once, each drawn from `rng`.
cv::Mat randomView(const cv::Mat& photo, cv::RNG& rng, int& quality) {
  // Adding, removing or moving a draw changes this view and all later ones from the same
  // generator.
  const double degrees = rng.uniform(-30.0, 30.0);
  const cv::Point2f centre(photo.cols / 2.0f, photo.rows / 2.0f);
  cv::Mat turned;
  cv::warpAffine(photo, turned, cv::getRotationMatrix2D(centre, degrees, 1.0), photo.size(), cv::INTER_LINEAR,
                 cv::BORDER_REFLECT_101);
  const int width = std::max(1, static_cast<int>(turned.cols * rng.uniform(0.55, 0.9)));
  const int height = std::max(1, static_cast<int>(turned.rows * rng.uniform(0.55, 0.9)));
  // The integer form of uniform excludes its upper bound, so the + 1 lets the crop touch the right
  // edge: 1000 columns and a width of 600 give a left of 0 to 400.
  const int left = rng.uniform(0, turned.cols - width + 1);
  const int top = rng.uniform(0, turned.rows - height + 1);
  const double scale = rng.uniform(0.35, 1.0);
  cv::Mat resized;
  cv::resize(turned(cv::Rect(left, top, width, height)), resized,
             cv::Size(std::max(8, static_cast<int>(width * scale)), std::max(8, static_cast<int>(height * scale))),
             0, 0, cv::INTER_AREA);
  std::vector<cv::Mat> channels;
  cv::split(resized, channels);
  // Gain and offset are drawn anew for each channel, which shifts the colour balance as well as
  // the brightness.
  for (cv::Mat& channel : channels) channel.convertTo(channel, -1, rng.uniform(0.7, 1.3), rng.uniform(-35.0, 35.0));
  cv::Mat shifted;
  cv::merge(channels, shifted);
  // The sigma is drawn only when the blur is chosen, so views use up different numbers of draws.
  if (rng.uniform(0.0, 1.0) < 0.5) cv::GaussianBlur(shifted, shifted, cv::Size(0, 0), rng.uniform(1.0, 3.5));
  // The upper bound is excluded, so the quality is 25 to 90. It goes back through the reference
  // for the caller to save with.
  quality = rng.uniform(25, 91);
  return shifted;
}

// A mild view of a product: what a shopper's photo of the same product
// changes, never its colours one channel apart from the others.
cv::Mat mildView(const cv::Mat& product, cv::RNG& rng, int& quality) {
  const double degrees = rng.uniform(-6.0, 6.0);
  const cv::Point2f centre(product.cols / 2.0f, product.rows / 2.0f);
  cv::Mat turned;
  cv::warpAffine(product, turned, cv::getRotationMatrix2D(centre, degrees, 1.0), product.size(), cv::INTER_LINEAR,
                 cv::BORDER_REFLECT_101);
  const int width = std::max(1, static_cast<int>(turned.cols * rng.uniform(0.8, 0.95)));
  const int height = std::max(1, static_cast<int>(turned.rows * rng.uniform(0.8, 0.95)));
  const int left = rng.uniform(0, turned.cols - width + 1);
  const int top = rng.uniform(0, turned.rows - height + 1);
  const double scale = rng.uniform(0.4, 1.0);
  cv::Mat resized;
  cv::resize(turned(cv::Rect(left, top, width, height)), resized,
             cv::Size(std::max(8, static_cast<int>(width * scale)), std::max(8, static_cast<int>(height * scale))),
             0, 0, cv::INTER_AREA);
  cv::Mat lit;
  // One call covers all three channels, so they share the same gain and offset.
  resized.convertTo(lit, -1, rng.uniform(0.85, 1.15), rng.uniform(-20.0, 20.0));
  if (rng.uniform(0.0, 1.0) < 1.0 / 3.0) cv::GaussianBlur(lit, lit, cv::Size(0, 0), rng.uniform(0.8, 2.0));
  quality = rng.uniform(50, 91);
  return lit;
}

// Only the hue channel changes; saturation and value are kept, so pure greys, with no saturation,
// stay as they are.
cv::Mat recoloured(const cv::Mat& photo) {
  cv::Mat hsv;
  cv::cvtColor(photo, hsv, cv::COLOR_BGR2HSV);
  std::vector<cv::Mat> channels;
  cv::split(hsv, channels);
  // OpenCV's 8-bit hue runs 0-179: 45 is a quarter turn.
  cv::Mat hue;
  channels[0].convertTo(hue, CV_16U);
  hue += cv::Scalar(45);
  for (int y = 0; y < hue.rows; ++y) {
    auto* row = hue.ptr<std::uint16_t>(y);
    // Wraps hues past the end of the circle: 150 + 45 = 195 becomes 15. The result is below 180
    // and fits 8 bits again.
    for (int x = 0; x < hue.cols; ++x) row[x] = static_cast<std::uint16_t>(row[x] % 180);
  }
  hue.convertTo(channels[0], CV_8U);
  cv::merge(channels, hsv);
  cv::Mat bgr;
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  return bgr;
}

cv::Mat relabelled(const cv::Mat& photo) {
  // Copying a cv::Mat shares its pixels, so drawing without clone would put the label on the
  // original too.
  cv::Mat labelled = photo.clone();
  // On a 1200x800 photo the label is 400x200 at (60, 560), which leaves 40 rows free below it.
  const cv::Rect label(photo.cols / 20, photo.rows - photo.rows / 4 - photo.rows / 20, photo.cols / 3, photo.rows / 4);
  cv::rectangle(labelled, label, cv::Scalar(255, 255, 255), cv::FILLED);
  const cv::Point a(label.x + label.width / 6, label.y + label.height / 5);
  const cv::Point b(label.x + label.width * 5 / 6, label.y + label.height * 4 / 5);
  const int thickness = std::max(2, label.height / 8);
  // Two diagonals form a cross inside the label; the colour is in BGR order, a dark red.
  cv::line(labelled, a, b, cv::Scalar(40, 30, 160), thickness);
  cv::line(labelled, cv::Point(a.x, b.y), cv::Point(b.x, a.y), cv::Scalar(40, 30, 160), thickness);
  return labelled;
}

cv::Mat recropped(const cv::Mat& photo) {
  // Leaves out a fifth on each side: 1000x800 gives 600x480 at (200, 160).
  const cv::Rect middle(photo.cols / 5, photo.rows / 5, photo.cols * 3 / 5, photo.rows * 3 / 5);
  cv::Mat enlarged;
  cv::resize(photo(middle), enlarged, photo.size(), 0, 0, cv::INTER_LINEAR);
  return enlarged;
}

std::string twoDigits(int i) { return (i < 10 ? "0" : "") + std::to_string(i); }

}  // namespace

int writeProductViews(const std::string& inputPath, const std::string& gallery, int views, int seed) {
  const cv::Mat photo = cv::imread(inputPath, cv::IMREAD_COLOR);
  if (photo.empty()) {
    std::cerr << msg::kViewMakerCannotRead << inputPath << std::endl;
    return -1;
  }
  // Without a slash, find_last_of returns npos and npos + 1 wraps to 0, so the whole path is the
  // name.
  const std::string name = inputPath.substr(inputPath.find_last_of('/') + 1);
  const std::string stem = name.substr(0, name.find_last_of('.'));
  // Going through 32 bits first keeps a negative seed from being sign-extended: -1 flips only the
  // low half of the hash.
  cv::RNG rng(stableHash(name) ^ static_cast<std::uint64_t>(static_cast<std::uint32_t>(seed)));
  const std::vector<std::pair<std::string, cv::Mat>> products = {
      {"original", photo}, {"recoloured", recoloured(photo)}, {"relabelled", relabelled(photo)},
      {"recropped", recropped(photo)}};
  // The generator runs on across the products, so changing `views` also changes the views of every
  // product after the first.
  for (const auto& [kind, product] : products) {
    const std::string folder = gallery + "/" + stem + "-" + kind;
    std::error_code error;
    // A folder that already exists is no error. A real failure is kept in `error` and reported in
    // the write loop with the path of product.jpg.
    std::filesystem::create_directory(folder, error);
    std::vector<std::pair<std::string, cv::Mat>> files = {{folder + "/product.jpg", product}};
    // Runs parallel to `files`: entry i is the quality of file i, with the product itself at 0.
    std::vector<int> qualities = {kQuality};
    for (int i = 1; i <= views; ++i) {
      int quality = kQuality;
      files.emplace_back(folder + "/view-" + twoDigits(i) + ".jpg", mildView(product, rng, quality));
      qualities.push_back(quality);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (error || !writeJpeg(files[i].first, files[i].second, qualities[i])) {
        std::cerr << msg::kViewMakerCannotWrite << files[i].first << std::endl;
        return -1;
      }
    }
  }
  return 0;
}

int writeRandomViews(const std::string& inputPath, const std::string& folder, int count, int seed) {
  const cv::Mat photo = cv::imread(inputPath, cv::IMREAD_COLOR);
  if (photo.empty()) {
    std::cerr << msg::kViewMakerCannotRead << inputPath << std::endl;
    return -1;
  }
  const std::string name = inputPath.substr(inputPath.find_last_of('/') + 1);
  cv::RNG rng(stableHash(name) ^ static_cast<std::uint64_t>(static_cast<std::uint32_t>(seed)));
  // View i depends only on the draws before it, so a larger count repeats the same first views and
  // adds more. A count of zero or less writes nothing and returns 0.
  for (int i = 1; i <= count; ++i) {
    int quality = kQuality;
    const cv::Mat view = randomView(photo, rng, quality);
    const std::string path = folder + "/random-" + twoDigits(i) + ".jpg";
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
  // All the views are built in memory before the first is written; the jpeg.jpg entry shares the
  // photo's pixels.
  const std::vector<std::pair<std::string, cv::Mat>> views = {
      {"crop.jpg", cropped(photo)},          {"scale.jpg", scaled(photo)},
      {"light.jpg", relit(photo, 0.75, 60)}, {"dark.jpg", relit(photo, 1.3, -45)},
      {"rotate.jpg", rotated(photo)},        {"blur.jpg", blurred(photo)},
      {"jpeg.jpg", photo},
  };
  for (const auto& [name, image] : views) {
    // The low quality is chosen by file name, so this text must match the entry in the list above.
    const int quality = name == "jpeg.jpg" ? kLowQuality : kQuality;
    if (!writeJpeg(folder + "/" + name, image, quality)) {
      std::cerr << msg::kViewMakerCannotWrite << folder << "/" << name << std::endl;
      return -1;
    }
  }
  return 0;
}

}  // namespace demo
