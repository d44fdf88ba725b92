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

#include <optional>
#include <string>
#include <variant>
#include <vector>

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
inline const std::vector<std::string> kEngineNames = {"opencv"};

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

using EngineSession = std::variant<OpenCvSession>;

// A session of the engine `engine` (one of kEngineNames) on `backend` with
// `threads` worker threads (0: the engine's default). Throws what the
// engine throws when the model cannot be loaded; std::invalid_argument for
// a name not in kEngineNames.
EngineSession openSession(const std::string& engine, const std::string& modelPath, Backend backend, int threads);

// The calls of a session, whichever engine it holds.
void setInput(EngineSession& session, const cv::Mat& blob);
std::vector<cv::Mat> infer(EngineSession& session);
Backend effectiveBackend(const EngineSession& session);
void addLayerTimes(EngineSession& session, std::vector<LayerTime>& times);
std::vector<std::string> outputNames(const EngineSession& session);

}  // namespace modelbench
