// Times the steps of feature extraction, one image at a time, on the
// detector-shaped and the classifier-shaped test networks: reading the image,
// preparing the input (blob and setInput), inference, and flattening the
// outputs. Prints the median of each step in milliseconds, and OpenCV's
// thread count. The baseline later work is measured against.
#include <CLI/CLI.hpp>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "features/extraction_steps.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string modelsDir = MODELS_DIR;
  std::string image = std::string(OPENCV_SAMPLE_DATA_DIR) + "/fruits.jpg";
  int runs = 20;
};

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct StepTimes {
  std::vector<double> read, prepare, inference, flatten;
  size_t featureLength = 0;
};

// One pass of the steps extractFeatures is made of, timed one by one.
void timeOnce(cv::dnn::Net& net, const std::string& image, StepTimes& times) {
  Clock::time_point start = Clock::now();
  const cv::Mat picture = features::loadImage(image);
  times.read.push_back(millisecondsSince(start));

  start = Clock::now();
  net.setInput(features::makeInputBlob(picture, 640, 640), "", 1.0, cv::Scalar(0, 0, 0, 0));
  times.prepare.push_back(millisecondsSince(start));

  start = Clock::now();
  std::vector<cv::Mat> outputs;
  net.forward(outputs, net.getUnconnectedOutLayersNames());
  times.inference.push_back(millisecondsSince(start));

  start = Clock::now();
  times.featureLength = features::flattenOutputs(outputs).size();
  times.flatten.push_back(millisecondsSince(start));
}

void benchNetwork(const std::string& fileName, const Options& options) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX(options.modelsDir + "/" + fileName);
  StepTimes warmUp;
  timeOnce(net, options.image, warmUp);  // the first pass also sets the network up
  StepTimes times;
  for (int i = 0; i < options.runs; ++i) timeOnce(net, options.image, times);
  std::printf("%-18s features %8zu | median ms: read %8.3f  prepare %8.3f  inference %9.3f  flatten %8.3f"
              "  (first inference %.3f)\n",
              fileName.c_str(), times.featureLength, median(times.read), median(times.prepare),
              median(times.inference), median(times.flatten), warmUp.inference.front());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"Median time of each feature-extraction step on the test networks."};
  app.add_option("--models-dir", options.modelsDir, "Folder of the generated networks")->capture_default_str();
  app.add_option("--image", options.image, "Image file read on every run")->capture_default_str();
  app.add_option("--runs", options.runs, "Timed runs per network, after one warm-up run")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  std::printf("OpenCV %s, threads %d, image %s, %d runs\n", CV_VERSION, cv::getNumThreads(), options.image.c_str(),
              options.runs);
  try {
    for (const char* network : {"detector.onnx", "classifier45.onnx"}) benchNetwork(network, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "feature-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
