/*
 * Runs a network through OpenCV or ONNX Runtime behind one variant, and finds OpenCV targets and
 * backend names in a single table. openSession picks the variant's alternative, and the free
 * functions at the end forward to whichever session it holds. The usual order is setInput, infer,
 * then effectiveBackend and addLayerTimes, since on OpenCV those two read what the forward pass
 * left in the network.
 */
#include "benchmarks/model_bench/bench_session.h"

#include <opencv2/core/utility.hpp>

#include <stdexcept>

#include "features/feature_extractor.h"

namespace modelbench {

namespace {

struct BackendEntry {
  Backend backend;
  const char* name;
  int dnnTarget;  // with OpenCV's own backend (DNN_BACKEND_OPENCV)
};

// The table is searched by backend, by name and by target. Its order is the order of backendNames,
// and its first entry is what entryOf falls back to.
constexpr BackendEntry kBackends[] = {
    {Backend::Cpu, "cpu", cv::dnn::DNN_TARGET_CPU},
    {Backend::OpenCl, "opencl", cv::dnn::DNN_TARGET_OPENCL},
    {Backend::OpenClFp16, "opencl-fp16", cv::dnn::DNN_TARGET_OPENCL_FP16},
};

const BackendEntry& entryOf(Backend backend) {
  for (const BackendEntry& entry : kBackends) {
    if (entry.backend == backend) return entry;
  }
  return kBackends[0];
}

}  // namespace

const char* backendName(Backend backend) { return entryOf(backend).name; }

std::optional<Backend> backendNamed(const std::string& name) {
  for (const BackendEntry& entry : kBackends) {
    if (name == entry.name) return entry.backend;
  }
  return std::nullopt;
}

std::vector<std::string> backendNames() {
  std::vector<std::string> names;
  for (const BackendEntry& entry : kBackends) names.push_back(entry.name);
  return names;
}

OpenCvSession::OpenCvSession(const std::string& modelPath, Backend backend)
    : net_(cv::dnn::readNetFromONNX(modelPath)) {
  net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net_.setPreferableTarget(entryOf(backend).dnnTarget);
}

void OpenCvSession::setInput(const cv::Mat& blob) { net_.setInput(blob, "", 1.0, cv::Scalar(0, 0, 0, 0)); }

std::vector<cv::Mat> OpenCvSession::infer() {
  std::vector<cv::Mat> outputs;
  net_.forward(outputs, net_.getUnconnectedOutLayersNames());
  return outputs;
}

Backend OpenCvSession::effectiveBackend() const {
  // OpenCV sets every layer's target when it sets the network up; layer 0 is
  // the input layer.
  if (net_.getLayerNames().empty()) return Backend::Cpu;
  // The target is looked up backwards in the table: if opencl-fp16 was asked for and the layer
  // holds DNN_TARGET_OPENCL, the answer is OpenCl, which a caller can tell from what it asked for.
  const int target = const_cast<cv::dnn::Net&>(net_).getLayer(1)->preferableTarget;
  for (const BackendEntry& entry : kBackends) {
    if (entry.dnnTarget == target) return entry.backend;
  }
  return Backend::Cpu;
}

void OpenCvSession::addLayerTimes(std::vector<LayerTime>& times) {
  std::vector<double> ticks;
  net_.getPerfProfile(ticks);  // entry i is layer id i + 1, as getLayerNames lists them
  // An empty `times` is sized here on the first call, with names and types filled in once; later
  // calls only add. A vector of another size is replaced, which drops its sums.
  if (times.size() != ticks.size()) {
    times.assign(ticks.size(), LayerTime{});
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      const cv::Ptr<cv::dnn::Layer> layer = net_.getLayer(static_cast<int>(i + 1));
      times[i].name = layer->name;
      times[i].type = layer->type;
    }
  }
  // getTickFrequency is in ticks per second: at 1,000,000,000, a layer of 2,500,000 ticks adds 2.5
  // ms.
  const double ticksPerMillisecond = cv::getTickFrequency() / 1000.0;
  for (std::size_t i = 0; i < ticks.size(); ++i) times[i].milliseconds += ticks[i] / ticksPerMillisecond;
}

// `order_` is computed from `engine_`, so `engine_` must stay declared before it in the class.
OnnxRuntimeSession::OnnxRuntimeSession(const std::string& modelPath, int intraOpThreads)
    : engine_(modelPath, intraOpThreads), order_(features::openCvOutputOrder(modelPath, engine_.outputNames())) {}

std::vector<cv::Mat> OnnxRuntimeSession::infer() {
  const std::vector<cv::Mat> declared = engine_.run(input_);
  std::vector<cv::Mat> outputs;
  // With `order_` {2, 0}, the result is declared[2] followed by declared[0]; outputNames walks the
  // same list, so names and matrices stay paired.
  for (std::size_t position : order_) outputs.push_back(declared[position]);
  return outputs;
}

std::vector<std::string> OnnxRuntimeSession::outputNames() const {
  std::vector<std::string> names;
  for (std::size_t position : order_) names.push_back(engine_.outputNames()[position]);
  return names;
}

bool engineRunsOn(const std::string& engine, Backend backend) {
  // An unknown engine name also gives true here; openSession turns it down with its last throw.
  return engine != "onnxruntime" || backend == Backend::Cpu;
}

EngineSession openSession(const std::string& engine, const std::string& modelPath, Backend backend, int threads) {
  // Checked before the model is loaded, so an unsupported pair costs no load.
  if (!engineRunsOn(engine, backend)) throw std::invalid_argument(engine + " does not run on " + backendName(backend));
  // OpenCV's thread count is process-wide: the bench sets it with cv::setNumThreads.
  if (engine == "opencv") return EngineSession(std::in_place_type<OpenCvSession>, modelPath, backend);
  if (engine == "onnxruntime") return EngineSession(std::in_place_type<OnnxRuntimeSession>, modelPath, threads);
  throw std::invalid_argument("unknown engine " + engine);
}

void setInput(EngineSession& session, const cv::Mat& blob) {
  std::visit([&](auto& s) { s.setInput(blob); }, session);
}

std::vector<cv::Mat> infer(EngineSession& session) {
  return std::visit([](auto& s) { return s.infer(); }, session);
}

Backend effectiveBackend(const EngineSession& session) {
  return std::visit([](const auto& s) { return s.effectiveBackend(); }, session);
}

void addLayerTimes(EngineSession& session, std::vector<LayerTime>& times) {
  std::visit([&](auto& s) { s.addLayerTimes(times); }, session);
}

std::vector<std::string> outputNames(const EngineSession& session) {
  return std::visit([](const auto& s) { return s.outputNames(); }, session);
}

}  // namespace modelbench
