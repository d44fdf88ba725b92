/*
 * Turns an image into a feature vector, layer values or detection boxes by running a network held
 * by OpenCV's dnn or by ONNX Runtime. loadNetwork fills one of the two engine members, and whether
 * `onnxRuntime` is set then picks the branch in the other methods. An operation gives a blob to
 * setInputBlob, runs the forward pass and hands the output matrices to pooling, flattening or
 * decoding. The blob, its working buffers and the engine's pending input are members that the next
 * call overwrites, so setting the input and running must stay paired.
 */
#include "features/feature_extractor.h"

#include <opencv2/core/ocl.hpp>
#include <opencv2/core/utils/logger.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "common/messages.h"
#include "features/detection_decoding.h"
#include "features/extraction_steps.h"

namespace features {

namespace {

using Clock = std::chrono::steady_clock;

long long wholeMilliseconds(Clock::duration elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

}  // namespace

std::vector<std::size_t> openCvOutputOrder(const std::string& modelPath, const std::vector<std::string>& declared) {
  std::vector<std::size_t> order(declared.size());
  // Starts as the declared order, which is then the answer for the early return below.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The log level belongs to the whole process, so it is saved here and put back after the import,
  // whether or not that threw a cv::Exception.
  const cv::utils::logging::LogLevel logLevel = cv::utils::logging::getLogLevel();
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  std::vector<std::string> openCvNames;
  try {
    openCvNames = cv::dnn::readNetFromONNX(modelPath).getUnconnectedOutLayersNames();
  } catch (const cv::Exception&) {
  }
  cv::utils::logging::setLogLevel(logLevel);
  // Also catches a failed import, which leaves the name list empty.
  if (openCvNames.size() != declared.size()) return order;
  for (std::size_t i = 0; i < openCvNames.size(); ++i) {
    // For declared outputs a, b, c that OpenCV lists as b, c, a, the order becomes 1, 2, 0.
    const auto found = std::find(declared.begin(), declared.end(), openCvNames[i]);
    if (found == declared.end()) {
      // Earlier entries may already hold looked-up positions, so the whole order is reset; a
      // half-translated one could name an output twice and drop another.
      for (std::size_t j = 0; j < order.size(); ++j) order[j] = j;
      return order;
    }
    order[i] = static_cast<std::size_t>(found - declared.begin());
  }
  return order;
}

void printExtractionTimes(const ExtractionTimes& times) {
  std::cout << msg::kPreprocessTime << wholeMilliseconds(times.prepare) << msg::kMilliseconds << std::endl;
  std::cout << msg::kInferenceTime << wholeMilliseconds(times.inference) << msg::kMilliseconds << std::endl;
  std::cout << msg::kTotalTime << wholeMilliseconds(times.total) << msg::kMilliseconds << std::endl;
}

FeatureExtractor::FeatureExtractor(const std::string& modelPath, const std::string& classNamesPath)
    : FeatureExtractor(modelPath, classNamesPath, features::EngineOptions{}) {}

FeatureExtractor::FeatureExtractor(const std::string& modelPath, const std::string& classNamesPath,
                                   const features::EngineOptions& engine)
    : FeatureExtractor(modelPath, classNamesPath, engine, features::InputOptions{}) {}

// In the initialiser, the `input` passed to resolveInputOptions is the parameter, which hides the
// member of that name. The network is loaded before the class names, so a model that fails to load
// throws before the names file is opened.
FeatureExtractor::FeatureExtractor(const std::string& modelPath, const std::string& classNamesPath,
                                   const features::EngineOptions& engine, const features::InputOptions& input)
    : modelFile(modelPath), input(features::resolveInputOptions(input, modelPath)) {
  loadNetwork(engine, nullptr);
  loadClassNames(classNamesPath);
}

// The empty tag type keeps this private constructor apart from the public ones. `first.input`
// already has its size resolved, so it is copied as it stands. The backend is copied last because
// it is set on the network just loaded.
FeatureExtractor::FeatureExtractor(const FeatureExtractor& first, const features::EngineOptions& engine,
                                   InstanceLike)
    : modelFile(first.modelFile), input(first.input) {
  loadNetwork(engine, &first);
  copyBackendFrom(first);
}

FeatureExtractor FeatureExtractor::instanceLike(const FeatureExtractor& first, const features::EngineOptions& engine) {
  return FeatureExtractor(first, engine, InstanceLike{});
}

void FeatureExtractor::loadNetwork(const features::EngineOptions& engine, const FeatureExtractor* like) {
  if (engine.engine == features::Engine::OnnxRuntime) {
    features::OnnxRuntimeThreading threading{engine.threads, engine.spinning, engine.sharedPool};
    // One pool serves all the streams, so it gets their threads together: 2 threads for each of 4
    // streams make 8. A thread count of 0 or less is passed on unmultiplied.
    if (engine.sharedPool && engine.threads > 0) threading.intraOpThreads = engine.threads * std::max(1, engine.streams);
    // Has to precede the output order, which asks the loaded engine for its names. An instance
    // running on OpenCV has no order to lend, so the file is read in that case too.
    onnxRuntime.emplace(modelFile, threading);
    // Another instance of one network file has its outputs in the same
    // order: reading the file again through OpenCV's importer would only
    // cost the time.
    onnxRuntimeOrder = like && like->onnxRuntime ? like->onnxRuntimeOrder
                                                 : features::openCvOutputOrder(modelFile, onnxRuntime->outputNames());
  } else {
    net = cv::dnn::readNetFromONNX(modelFile);
  }
}

void FeatureExtractor::loadClassNames(const std::string& classNamesPath) {
  std::ifstream ifs(classNamesPath);
  std::string line;
  while (std::getline(ifs, line)) {
    // Text mode on Windows turns CR-LF into LF; do the same here. A line cut
    // short by the end of the file had no line feed, so keeps its CR.
    if (!ifs.eof() && !line.empty() && line.back() == '\r') line.pop_back();
    classNames.push_back(line);
  }
}

void FeatureExtractor::configureBackend() {
  if (cv::ocl::haveOpenCL()) {
    std::cout << msg::kOpenClEnabled << std::endl;
    return;
  }
  std::cout << msg::kOpenClMissing << std::endl;
  // With ONNX Runtime `net` is empty and there is nothing to set; `cpuBackendChosen` stays false.
  if (onnxRuntime) return;
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_DEFAULT);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  // Remembered so that copyBackendFrom can repeat the choice on another instance without asking
  // OpenCL or printing again.
  cpuBackendChosen = true;
}

void FeatureExtractor::copyBackendFrom(const FeatureExtractor& other) {
  // The flag is false when `other` found OpenCL, runs on ONNX Runtime or was never configured;
  // this network then keeps its settings as loaded.
  if (onnxRuntime || !other.cpuBackendChosen) return;
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_DEFAULT);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  cpuBackendChosen = true;
}

void FeatureExtractor::runBlankInput() {
  // The shape lists height before width, as the blobs do.
  const cv::Mat blank(std::vector<int>{1, 3, input.height, input.width}, CV_32F, cv::Scalar(0));
  runBlob(blank);
}

cv::Mat FeatureExtractor::prepareInput(const std::string& imagePath) {
  cv::Mat image = features::loadImage(imagePath, input);
  setInputImage(image);
  return image;
}

void FeatureExtractor::setInputImage(const cv::Mat& image) {
  features::makeInputBlob(image, input, inputBuffers, inputBlob);
  setInputBlob(inputBlob);
}

void FeatureExtractor::setInputBlob(const cv::Mat& blob) {
  if (onnxRuntime) {
    // Assigning a cv::Mat shares its data instead of copying it, so the blob's values must not
    // change until the run has read them.
    onnxRuntimeInput = blob;
  } else {
    // Scale 1 and mean 0 leave the values alone: they were already scaled when the blob was built.
    net.setInput(blob, "", 1.0, cv::Scalar(0, 0, 0, 0));
  }
}

std::vector<cv::Mat> FeatureExtractor::forwardOutputs() {
  // A layer named for pooling takes the place of the output layers, and only OpenCV can give a
  // layer's values.
  if (!input.pooling.layer.empty()) {
    if (onnxRuntime) throw std::runtime_error(msg::kLayersNeedOpenCv);
    std::vector<cv::Mat> outputs;
    net.forward(outputs, std::vector<std::string>{openCvLayerName(input.pooling.layer)});
    return outputs;
  }
  if (onnxRuntime) {
    const std::vector<cv::Mat> declared = onnxRuntime->run(onnxRuntimeInput);
    // Drops this reference to the blob's data, so every run needs a setInputBlob before it.
    // `inputBlob` keeps its own reference, and with it the memory to reuse for the next image.
    onnxRuntimeInput.release();
    std::vector<cv::Mat> outputs;
    // An order of 1, 2, 0 puts declared output 1 first, then 2, then 0. Only matrix headers are
    // copied, not the values.
    for (std::size_t position : onnxRuntimeOrder) outputs.push_back(declared[position]);
    return outputs;
  }
  std::vector<cv::Mat> outputs;
  net.forward(outputs, net.getUnconnectedOutLayersNames());
  return outputs;
}

FeatureVector FeatureExtractor::runOutputs() { return features::imageVector(forwardOutputs(), input.pooling); }

FeatureVector FeatureExtractor::extractFeatures(const std::string& imagePath) {
  ExtractionTimes times;
  FeatureVector features = extractFeatures(imagePath, times);
  // Reached only after the extraction succeeded, so a failing image prints no times.
  printExtractionTimes(times);
  return features;
}

FeatureVector FeatureExtractor::extractFeatures(const std::string& imagePath, ExtractionTimes& times) {
  const Clock::time_point start_time = Clock::now();
  const cv::Mat image = features::loadImage(imagePath, input);
  times.read = Clock::now() - start_time;
  // The start from before the read is passed on, so that `prepare` and `total` include reading the
  // file.
  return extractTimed(image, start_time, times);
}

FeatureVector FeatureExtractor::extractFeatures(const cv::Mat& image, ExtractionTimes& times) {
  times.read = {};
  // The clock starts here because the image is already in memory; preparation is then the blob
  // alone.
  return extractTimed(image, Clock::now(), times);
}

FeatureVector FeatureExtractor::extractTimed(const cv::Mat& image, std::chrono::steady_clock::time_point start_time,
                                             ExtractionTimes& times) {
  setInputImage(image);
  const Clock::time_point start_time2 = Clock::now();
  FeatureVector features = runOutputs();
  const Clock::time_point start_time3 = Clock::now();
  // The total is taken from the end points, not summed, so it may exceed
  // the sum of the two parts by a millisecond.
  times.prepare = start_time2 - start_time;
  times.inference = start_time3 - start_time2;
  // Parts of 10.6 ms and 20.6 ms print as 10 and 20, while their total of 31.2 ms prints as 31.
  times.total = start_time3 - start_time;
  return features;
}

FeatureVector FeatureExtractor::extractFromBlob(const cv::Mat& blob, ExtractionTimes& times,
                                                std::chrono::steady_clock::duration preparedIn,
                                                std::chrono::steady_clock::duration readIn) {
  const Clock::time_point start_time = Clock::now();
  setInputBlob(blob);
  const Clock::time_point start_time2 = Clock::now();
  FeatureVector features = runOutputs();
  const Clock::time_point start_time3 = Clock::now();
  // The blob was made before this call, so its time is added on: 8 ms of preparation, 1 ms of
  // handing over and 30 ms of inference give a `prepare` of 9 ms and a `total` of 39 ms. Time the
  // blob spent waiting in between is not counted.
  times.prepare = preparedIn + (start_time2 - start_time);
  times.inference = start_time3 - start_time2;
  times.total = preparedIn + (start_time3 - start_time);
  times.read = readIn;
  return features;
}

std::vector<FeatureVector> FeatureExtractor::extractBatchFromBlobs(const std::vector<cv::Mat>& blobs,
                                                                  ExtractionTimes& times) {
  if (blobs.empty()) return {};
  const Clock::time_point start_time = Clock::now();
  // The batch: blob after blob along the first dimension, each 1xCxHxW.
  std::vector<int> shape(blobs.front().size.p, blobs.front().size.p + blobs.front().dims);
  // Only the first dimension changes: four blobs of 1x3x640x640 make a batch of 4x3x640x640.
  shape[0] = static_cast<int>(blobs.size());
  cv::Mat batch(shape, CV_32F);
  const std::size_t perImage = blobs.front().total();
  for (std::size_t k = 0; k < blobs.size(); ++k) {
    // The copy below reads `perImage` floats in one run from each blob, so a blob of another size,
    // with gaps between its rows or of another element type must be turned away first.
    if (blobs[k].total() != perImage || !blobs[k].isContinuous() || blobs[k].depth() != CV_32F) {
      throw std::runtime_error(msg::kBatchBlobsDiffer);
    }
    // Blob k lands at k * `perImage`: at 1x3x640x640 that is 1,228,800 floats each, so blob 2
    // starts at 2,457,600.
    std::copy(blobs[k].ptr<float>(), blobs[k].ptr<float>() + perImage, batch.ptr<float>() + k * perImage);
  }
  setInputBlob(batch);
  const Clock::time_point start_time2 = Clock::now();
  const std::vector<cv::Mat> outputs = forwardOutputs();
  // The clock stops before the outputs are split and pooled, whereas the single-image paths count
  // pooling as inference, since runOutputs does both.
  const Clock::time_point start_time3 = Clock::now();
  times.prepare = start_time2 - start_time;
  times.inference = start_time3 - start_time2;
  times.total = start_time3 - start_time;
  times.read = {};

  // Each output is B x ...: image k's part is the k-th of B equal slices.
  return features::imageVectors(outputs, input.pooling, static_cast<int>(blobs.size()));
}

std::vector<cv::Mat> FeatureExtractor::runBlob(const cv::Mat& blob) {
  setInputBlob(blob);
  return forwardOutputs();
}

std::string FeatureExtractor::openCvLayerName(const std::string& layer) const {
  if (onnxRuntime) return {};
  // The name as given is tried before the prefixed one, so a full OpenCV name is found as it
  // stands. getLayerId gives a negative number for a name the network lacks.
  for (const std::string& name : {layer, std::string(msg::kOpenCvOnnxLayerPrefix) + layer}) {
    if (net.getLayerId(name) >= 0) return name;
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> FeatureExtractor::layers() const {
  std::vector<std::pair<std::string, std::string>> listed;
  if (onnxRuntime) return listed;
  cv::dnn::Net& network = const_cast<cv::dnn::Net&>(net);  // getLayer is not const in OpenCV 4.6
  for (const std::string& name : network.getLayerNames()) listed.emplace_back(name, network.getLayer(name)->type);
  return listed;
}

std::map<std::string, std::vector<std::string>> FeatureExtractor::layerConsumers() const {
  std::map<std::string, std::vector<std::string>> consumers;
  if (onnxRuntime) return consumers;
  cv::dnn::Net& network = const_cast<cv::dnn::Net&>(net);  // getLayerInputs is not const in OpenCV 4.6
  for (const std::string& name : network.getLayerNames()) {
    // Turns each layer's list of inputs round: a layer fed by two others is entered under both. A
    // layer that feeds nothing gets no key.
    for (const cv::Ptr<cv::dnn::Layer>& input : network.getLayerInputs(network.getLayerId(name))) {
      consumers[input->name].push_back(name);
    }
  }
  return consumers;
}

std::vector<cv::Mat> FeatureExtractor::runLayers(const cv::Mat& blob, const std::vector<std::string>& names) {
  if (onnxRuntime) throw std::runtime_error(msg::kLayersNeedOpenCv);
  std::vector<std::string> resolved;
  for (const std::string& name : names) {
    // All names are resolved before the input is set, so an unknown one throws without touching
    // the network.
    resolved.push_back(openCvLayerName(name));
    if (resolved.back().empty()) throw std::runtime_error(msg::kModelPrefix + modelFile + msg::kNoLayerPrefix + name + msg::kNoLayerSuffix);
  }
  setInputBlob(blob);
  std::vector<cv::Mat> outputs;
  net.forward(outputs, resolved);
  return outputs;
}

FeatureVector FeatureExtractor::extractBackboneFeatures(const std::string& imagePath) {
  // Checked before the image is read, so the wrong engine is reported even when the file is
  // missing.
  if (onnxRuntime) throw std::runtime_error(msg::kBackboneNeedsOpenCv);
  prepareInput(imagePath);
  const std::vector<std::string> backboneLayers = features::selectBackboneLayers(net.getLayerNames());
  if (backboneLayers.empty()) return {};  // a network without layers
  std::vector<cv::Mat> outputs;
  // One pass returns all the chosen layers, in the order of `backboneLayers`, which fixes the
  // order of the values in the vector.
  net.forward(outputs, backboneLayers);
  return features::flattenOutputs(outputs);
}

std::vector<std::vector<float>> FeatureExtractor::extractRoiFeatures(const std::string& imagePath,
                                                                     const features::DetectionThresholds& thresholds) {
  return extractRoiFeatures(features::loadImage(imagePath, input), thresholds);
}

std::vector<std::vector<float>> FeatureExtractor::extractRoiFeatures(const cv::Mat& image,
                                                                     const features::DetectionThresholds& thresholds) {
  setInputImage(image);
  const std::vector<cv::Mat> outputs = forwardOutputs();
  // Decoding gets the picture's own size beside the network's input size. cv::Size takes width
  // first, the reverse of the blob's height and width.
  return features::decodeDetections(outputs, image.size(), cv::Size(input.width, input.height), thresholds);
}

}  // namespace features
