// demo-query-maker: writes a changed copy of a photo, the demo's query image.
// The copy is cropped a little (unevenly, so it is not just a zoom), rescaled
// and made brighter; the same input always gives the same output file.
//
// Usage: demo-query-maker INPUT OUTPUT
// Exit code 0 on success; -1 with a message naming the file on standard error
// when the input cannot be read or the output cannot be written.
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli/program_cli.h"
#include "common/messages.h"

namespace {

// Fractions of the width and height cut off each side.
constexpr double kCropLeft = 0.04;
constexpr double kCropRight = 0.07;
constexpr double kCropTop = 0.06;
constexpr double kCropBottom = 0.03;
// Size of the copy relative to the cropped region.
constexpr double kRescale = 0.8;
// Brightness change: out = in * kGain + kOffset, saturated to 0..255.
constexpr double kGain = 1.1;
constexpr double kOffset = 25.0;
constexpr int kJpegQuality = 92;

cv::Rect cropRegion(const cv::Size& size) {
  const int left = static_cast<int>(size.width * kCropLeft);
  const int top = static_cast<int>(size.height * kCropTop);
  const int right = size.width - static_cast<int>(size.width * kCropRight);
  const int bottom = size.height - static_cast<int>(size.height * kCropBottom);
  return cv::Rect(left, top, right - left, bottom - top);
}

cv::Mat changedCopy(const cv::Mat& photo) {
  cv::Mat rescaled;
  cv::resize(photo(cropRegion(photo.size())), rescaled, cv::Size(), kRescale, kRescale,
             cv::INTER_AREA);
  cv::Mat brighter;
  rescaled.convertTo(brighter, -1, kGain, kOffset);
  return brighter;
}

// cv::imwrite throws for a name without a known image extension and returns
// false when the file cannot be written; both count as a failed write.
bool writeJpeg(const std::string& path, const cv::Mat& image) {
  try {
    return cv::imwrite(path, image, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality});
  } catch (const cv::Exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  return cli::guardedMain("demo-query-maker", [&] {
    CLI::App app{msg::kQueryMakerDescription, "demo-query-maker"};
    std::string inputPath;
    std::string outputPath;
    app.add_option("INPUT", inputPath, "Photo to copy")->required()->check(cli::notEmpty());
    app.add_option("OUTPUT", outputPath, "JPEG file to write (replaced when it exists)")
        ->required()
        ->check(cli::notEmpty());
    cli::addVersionFlag(app);
    cli::setExamples(app, {"demo-query-maker photos/orange.jpg demo/3.jpg"});
    if (auto done = cli::parse(app, argc, argv)) return *done;

    const cv::Mat photo = cv::imread(inputPath, cv::IMREAD_COLOR);
    if (photo.empty()) {
      std::cerr << msg::kQueryMakerCannotRead << inputPath << std::endl;
      return -1;
    }
    if (!writeJpeg(outputPath, changedCopy(photo))) {
      std::cerr << msg::kQueryMakerCannotWrite << outputPath << std::endl;
      return -1;
    }
    return 0;
  });
}
