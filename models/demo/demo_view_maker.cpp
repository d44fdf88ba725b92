// demo-view-maker: writes changed views of one photo, the labelled folders of
// the evaluation demo. Into the output folder (which must exist) it writes,
// each as a JPEG (quality 90 unless said otherwise):
//   crop.jpg    an uneven crop (12% left, 5% right, 8% top, 10% bottom)
//   scale.jpg   half the size
//   light.jpg   brighter and lower in contrast (x 0.75 + 60)
//   dark.jpg    darker and higher in contrast (x 1.3 - 45)
//   rotate.jpg  turned by 7 degrees, the corners filled by the border
//   blur.jpg    a Gaussian blur (sigma 2.5)
//   jpeg.jpg    JPEG quality 12
// The same input always gives the same files.
//
// Usage: demo-view-maker <input image> <output folder>
// Exit code 0 on success; 1 with a message naming the file on standard error
// when the input cannot be read or a view cannot be written.
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli/program_cli.h"
#include "common/messages.h"

namespace {

constexpr int kQuality = 90;
constexpr int kLowQuality = 12;
constexpr double kRotationDegrees = 7.0;
constexpr double kBlurSigma = 2.5;

cv::Mat cropped(const cv::Mat& photo) {
  const int left = static_cast<int>(photo.cols * 0.12);
  const int right = photo.cols - static_cast<int>(photo.cols * 0.05);
  const int top = static_cast<int>(photo.rows * 0.08);
  const int bottom = photo.rows - static_cast<int>(photo.rows * 0.10);
  return photo(cv::Rect(left, top, right - left, bottom - top)).clone();
}

cv::Mat scaled(const cv::Mat& photo) {
  cv::Mat half;
  cv::resize(photo, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
  return half;
}

cv::Mat relit(const cv::Mat& photo, double gain, double offset) {
  cv::Mat changed;
  photo.convertTo(changed, -1, gain, offset);
  return changed;
}

cv::Mat rotated(const cv::Mat& photo) {
  const cv::Point2f centre(photo.cols / 2.0f, photo.rows / 2.0f);
  cv::Mat turned;
  cv::warpAffine(photo, turned, cv::getRotationMatrix2D(centre, kRotationDegrees, 1.0), photo.size(),
                 cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
  return turned;
}

cv::Mat blurred(const cv::Mat& photo) {
  cv::Mat soft;
  cv::GaussianBlur(photo, soft, cv::Size(0, 0), kBlurSigma);
  return soft;
}

// cv::imwrite throws for some failures and returns false for others; both
// count as a failed write.
bool writeJpeg(const std::string& path, const cv::Mat& image, int quality) {
  try {
    return cv::imwrite(path, image, {cv::IMWRITE_JPEG_QUALITY, quality});
  } catch (const cv::Exception&) {
    return false;
  }
}

}  // namespace

int makeViews(const std::string& inputPath, const std::string& folder) {
  const cv::Mat photo = cv::imread(inputPath, cv::IMREAD_COLOR);
  if (photo.empty()) {
    std::cerr << msg::kViewMakerCannotRead << inputPath << std::endl;
    return -1;
  }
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

int main(int argc, char** argv) {
  return cli::guardedMain("demo-view-maker", [&] {
    CLI::App app{msg::kViewMakerDescription, "demo-view-maker"};
    std::string inputPath;
    std::string folder;
    app.add_option("INPUT", inputPath, "Photo to change")->required()->check(cli::notEmpty());
    app.add_option("FOLDER", folder, "Existing folder for the seven views (files replaced when they exist)")
        ->required()
        ->check(cli::notEmpty());
    cli::addVersionFlag(app);
    cli::setExamples(app, {"mkdir -p views/orange && demo-view-maker photos/orange.jpg views/orange"});
    if (auto done = cli::parse(app, argc, argv)) return *done;
    return makeViews(inputPath, folder);
  });
}
