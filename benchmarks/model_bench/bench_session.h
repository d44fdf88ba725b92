// The engines and backends the model bench runs a network on, and one loaded
// network ready to run ("session"). A session owns its network; not copyable
// (movable); use from one thread.
//
// Engines are plain classes with the same members (setInput, infer,
// effectiveBackend, addLayerTimes, outputNames); EngineSession holds any one
// of them, and the free functions below pass each call on. A further engine
// is one more class with those members, one more alternative of
// EngineSession, its name in kEngineNames and one branch in openSession.
#pragma once

#include <opencv2/dnn.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "features/onnx_runtime_engine.h"

namespace modelbench {

// Where an engine runs the network.
enum class Backend { Cpu, OpenCl, OpenClFp16 };

// "cpu", "opencl", "opencl-fp16".
const char* backendName(Backend backend);

// The backend called `name`, nothing for an unknown name.
std::optional<Backend> backendNamed(const std::string& name);

// Every backend name, in the order above.
std::vector<std::string> backendNames();

// The engines this program can run, by name.
inline const std::vector<std::string> kEngineNames = {"opencv", "onnxruntime"};

// Whether the engine `engine` (one of kEngineNames) can run on `backend`:
// OpenCV on all three, ONNX Runtime on the CPU only.
bool engineRunsOn(const std::string& engine, Backend backend);

// One layer's time summed over forward passes, from the engine's profile.
struct LayerTime {
  std::string name;
  std::string type;
  double milliseconds = 0;
};

// OpenCV's dnn module on one backend/target pair.
class OpenCvSession {
 public:
  // Loads the network at `modelPath` for `backend`. Throws cv::Exception
  // when the model cannot be read or parsed.
  OpenCvSession(const std::string& modelPath, Backend backend);
  OpenCvSession(const OpenCvSession&) = delete;
  OpenCvSession& operator=(const OpenCvSession&) = delete;
  OpenCvSession(OpenCvSession&&) = default;
  OpenCvSession& operator=(OpenCvSession&&) = default;

  // Gives the network its input, as FeatureExtractor does (input name "",
  // scale 1, mean 0).
  void setInput(const cv::Mat& blob);

  // The forward pass over the output layers, one matrix per output layer
  // in the order of the output-layer names. OpenCV errors pass through.
  std::vector<cv::Mat> infer();

  // The backend OpenCV really ran after the first infer(): it falls back to
  // the CPU, or from fp16 to fp32, where it finds the device unsuitable,
  // without an error.
  Backend effectiveBackend() const;

  // Adds the last forward pass's per-layer times to `times` (resized to one
  // entry per layer, in the order of getLayerNames).
  void addLayerTimes(std::vector<LayerTime>& times);

  // The names of the output layers, in the order infer() returns them.
  std::vector<std::string> outputNames() const { return net_.getUnconnectedOutLayersNames(); }

  cv::dnn::Net& net() { return net_; }

 private:
  cv::dnn::Net net_;
};

// ONNX Runtime (its CPU execution provider) with the extractor's output
// order: the outputs come in the order OpenCV lists them
// (features::openCvOutputOrder), so a vector agrees with OpenCV's.
class OnnxRuntimeSession {
 public:
  // Loads the network at `modelPath` with `intraOpThreads` intra-op threads
  // (0: the runtime's default). Throws std::runtime_error "ONNX Runtime
  // cannot load the network <path>: ..." when it cannot.
  OnnxRuntimeSession(const std::string& modelPath, int intraOpThreads);

  // Keeps `blob` (a header sharing its data) for the next infer().
  void setInput(const cv::Mat& blob) { input_ = blob; }

  // The forward pass: one matrix per output, in OpenCV's order. Throws
  // std::runtime_error "ONNX Runtime failed on the network <path>: ...".
  std::vector<cv::Mat> infer();

  // Always the CPU.
  Backend effectiveBackend() const { return Backend::Cpu; }

  // ONNX Runtime gives no per-layer times here: leaves `times` as it is.
  void addLayerTimes(std::vector<LayerTime>& times) { (void)times; }

  // The output names, in the order infer() returns them.
  std::vector<std::string> outputNames() const;

 private:
  features::OnnxRuntimeEngine engine_;
  std::vector<std::size_t> order_;  // declared position of each output, in OpenCV's order
  cv::Mat input_;
};

using EngineSession = std::variant<OpenCvSession, OnnxRuntimeSession>;

// A session of the engine `engine` (one of kEngineNames) on `backend` with
// `threads` worker threads (0: the engine's default; OpenCV's count is
// process-wide and set by the caller, ONNX Runtime's is its intra-op
// threads). Throws what the engine throws when the model cannot be loaded
// (cv::Exception from OpenCV, std::runtime_error from ONNX Runtime);
// std::invalid_argument for a name not in kEngineNames or a backend the
// engine does not run on (engineRunsOn).
EngineSession openSession(const std::string& engine, const std::string& modelPath, Backend backend, int threads);

// The calls of a session, whichever engine it holds.
void setInput(EngineSession& session, const cv::Mat& blob);
std::vector<cv::Mat> infer(EngineSession& session);
Backend effectiveBackend(const EngineSession& session);
void addLayerTimes(EngineSession& session, std::vector<LayerTime>& times);
std::vector<std::string> outputNames(const EngineSession& session);

}  // namespace modelbench
