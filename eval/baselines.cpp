/*
 * Turns an image into a short float vector without a network. baselineVector chooses the routine,
 * the routine lays its figures out in one row, and unitLength scales them and copies them into a
 * FeatureVector. Nothing is kept between calls.
 */
#include "eval/baselines.h"

#include <opencv2/imgproc.hpp>

namespace eval {

namespace {

constexpr int kHistogramBins = 8;
constexpr int kTinySide = 16;

// `values` divided by their L2 norm; left as they are when the norm is 0.
FeatureVector unitLength(const cv::Mat& values) {
  cv::Mat normalised;
  const double norm = cv::norm(values, cv::NORM_L2);
  if (norm > 0) {
    normalised = values / norm;
  } else {
    normalised = values.clone();
  }
  // Quotient and clone are newly allocated, hence continuous, as reshaping to one row needs.
  const cv::Mat flat = normalised.reshape(1, 1);
  return FeatureVector(flat.begin<float>(), flat.end<float>());
}

}  // namespace

const char* baselineName(Baseline baseline) {
  // A third enumerator would be named tiny-image here and computed as one in baselineVector unless
  // both gain a case.
  return baseline == Baseline::HsvHistogram ? "hsv-hist" : "tiny-image";
}

std::optional<Baseline> baselineNamed(const std::string& name) {
  if (name == "hsv-hist") return Baseline::HsvHistogram;
  if (name == "tiny-image") return Baseline::TinyImage;
  return std::nullopt;
}

FeatureVector hsvHistogram(const cv::Mat& image) {
  cv::Mat hsv;
  cv::cvtColor(image, hsv, cv::COLOR_BGR2HSV);
  const int channels[] = {0, 1, 2};
  const int bins[] = {kHistogramBins, kHistogramBins, kHistogramBins};
  // OpenCV's 8-bit hue runs from 0 to 179.
  const float hueRange[] = {0, 180};
  // Upper ends are exclusive, so 256 keeps 255. Hue 100, saturation 200, value 255 fall in bins 4,
  // 6, 7: element 4 * 64 + 6 * 8 + 7 = 311.
  const float fullRange[] = {0, 256};
  const float* ranges[] = {hueRange, fullRange, fullRange};
  cv::Mat histogram;
  cv::calcHist(&hsv, 1, channels, cv::Mat(), histogram, 3, bins, ranges);
  // calcHist gives an 8 x 8 x 8 matrix; its bins lie one after another.
  const cv::Mat flat(1, kHistogramBins * kHistogramBins * kHistogramBins, CV_32F, histogram.ptr<float>());
  return unitLength(flat);
}

FeatureVector tinyImage(const cv::Mat& image) {
  cv::Mat grey;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  cv::Mat tiny;
  cv::resize(grey, tiny, cv::Size(kTinySide, kTinySide), 0, 0, cv::INTER_AREA);
  cv::Mat values;
  tiny.convertTo(values, CV_32F, 1.0 / 255.0);
  // A uniform image becomes all zeros here, the case unitLength leaves undivided.
  values -= cv::mean(values)[0];
  return unitLength(values.reshape(1, 1));
}

FeatureVector baselineVector(Baseline baseline, const cv::Mat& image) {
  return baseline == Baseline::HsvHistogram ? hsvHistogram(image) : tinyImage(image);
}

}  // namespace eval
