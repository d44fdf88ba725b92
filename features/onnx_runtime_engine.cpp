#include "features/onnx_runtime_engine.h"

#include <onnxruntime_cxx_api.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "common/messages.h"

namespace features {

namespace {

// The runtime environment: the runtime keeps one for the whole process. It
// is made on first use and released with the last session, so that a later
// session may have it made again with other global pools. The runtime's own
// log is kept quiet: its errors reach the caller as exceptions (and from
// there the program's own messages), its warnings are about graph rewriting
// and would bury the program's lines.
struct EnvironmentInUse {
  std::mutex mutex;
  std::weak_ptr<Ort::Env> environment;
  bool sharedPool = false;  // made with global thread pools
  int poolThreads = 0;
  bool spinning = false;
};

// "4 threads (spinning off)"
std::string poolText(int threads, bool spinning) {
  return std::to_string(threads) + msg::kOrtPoolSpinning + (spinning ? "on" : "off") + ")";
}

// The environment a session with `threading` runs in; throws
// std::runtime_error (without the network's name) when the one in use cannot
// serve it.
std::shared_ptr<Ort::Env> runtimeEnvironment(const OnnxRuntimeThreading& threading) {
  static EnvironmentInUse inUse;
  std::lock_guard<std::mutex> lock(inUse.mutex);
  if (std::shared_ptr<Ort::Env> environment = inUse.environment.lock()) {
    if (!threading.sharedPool) return environment;
    if (!inUse.sharedPool) throw std::runtime_error(msg::kOrtPoolNone);
    if (inUse.poolThreads == threading.intraOpThreads && inUse.spinning == threading.spinning) return environment;
    throw std::runtime_error(msg::kOrtPoolInUse + poolText(inUse.poolThreads, inUse.spinning) + msg::kOrtPoolAsked +
                             poolText(threading.intraOpThreads, threading.spinning));
  }
  std::shared_ptr<Ort::Env> environment;
  if (threading.sharedPool) {
    Ort::ThreadingOptions pools;
    if (threading.intraOpThreads > 0) pools.SetGlobalIntraOpNumThreads(threading.intraOpThreads);
    pools.SetGlobalInterOpNumThreads(1);
    pools.SetGlobalSpinControl(threading.spinning ? 1 : 0);
    environment = std::make_shared<Ort::Env>(pools, ORT_LOGGING_LEVEL_FATAL, "image-retrieval");
  } else {
    environment = std::make_shared<Ort::Env>(ORT_LOGGING_LEVEL_FATAL, "image-retrieval");
  }
  inUse.environment = environment;
  inUse.sharedPool = threading.sharedPool;
  inUse.poolThreads = threading.intraOpThreads;
  inUse.spinning = threading.spinning;
  return environment;
}

std::vector<std::string> names(const Ort::Session& session, bool inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  const std::size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
  std::vector<std::string> result;
  for (std::size_t i = 0; i < count; ++i) {
    Ort::AllocatedStringPtr name =
        inputs ? session.GetInputNameAllocated(i, allocator) : session.GetOutputNameAllocated(i, allocator);
    result.emplace_back(name.get());
  }
  return result;
}

bool isFloatTensor(const Ort::TypeInfo& info) {
  return info.GetONNXType() == ONNX_TYPE_TENSOR &&
         info.GetTensorTypeAndShapeInfo().GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}

// A copy of `value` (a float tensor) as a cv::Mat of the same shape.
cv::Mat toMat(const Ort::Value& value) {
  const Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
  std::vector<int> sizes;
  for (std::int64_t dimension : info.GetShape()) sizes.push_back(static_cast<int>(dimension));
  if (sizes.empty()) sizes.push_back(1);
  cv::Mat output(static_cast<int>(sizes.size()), sizes.data(), CV_32F);
  const float* values = value.GetTensorData<float>();
  std::copy(values, values + info.GetElementCount(), output.ptr<float>());
  return output;
}

}  // namespace

struct OnnxRuntimeEngine::Session {
  std::string modelPath;
  std::shared_ptr<Ort::Env> environment;  // before the session: it goes after it
  Ort::Session session{nullptr};
  std::vector<std::string> inputNames;
  std::vector<std::string> outputNames;
  std::vector<const char*> outputNamePointers;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
};

OnnxRuntimeEngine::OnnxRuntimeEngine(const std::string& modelPath, int intraOpThreads, bool spinning)
    : OnnxRuntimeEngine(modelPath, OnnxRuntimeThreading{intraOpThreads, spinning, false}) {}

OnnxRuntimeEngine::OnnxRuntimeEngine(const std::string& modelPath, const OnnxRuntimeThreading& threading)
    : session(std::make_unique<Session>()) {
  session->modelPath = modelPath;
  try {
    session->environment = runtimeEnvironment(threading);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(msg::kOrtCannotLoad + modelPath + e.what());
  }
  try {
    Ort::SessionOptions options;
    if (threading.sharedPool) {
      options.DisablePerSessionThreads();
    } else {
      if (threading.intraOpThreads > 0) options.SetIntraOpNumThreads(threading.intraOpThreads);
      // Idle intra-op threads sleep instead of spinning: while the gallery is
      // decoded ahead, spinning threads take the cores the decoders need
      // (index-bench: about 1.3 to 1.8 times the images per second at 15
      // threads with prefetch).
      options.AddConfigEntry("session.intra_op.allow_spinning", threading.spinning ? "1" : "0");
    }
    session->session = Ort::Session(*session->environment, modelPath.c_str(), options);
    session->inputNames = names(session->session, true);
    session->outputNames = names(session->session, false);
  } catch (const Ort::Exception& e) {
    throw std::runtime_error(msg::kOrtCannotLoad + modelPath + ": " + e.what());
  }
  if (session->inputNames.empty() || !isFloatTensor(session->session.GetInputTypeInfo(0))) {
    throw std::runtime_error(msg::kOrtCannotLoad + modelPath + msg::kOrtNoFloatInput);
  }
  for (std::size_t i = 0; i < session->outputNames.size(); ++i) {
    if (!isFloatTensor(session->session.GetOutputTypeInfo(i))) {
      throw std::runtime_error(msg::kOrtCannotLoad + modelPath + msg::kOrtNotFloatOutput + session->outputNames[i]);
    }
  }
  for (const std::string& name : session->outputNames) session->outputNamePointers.push_back(name.c_str());
}

OnnxRuntimeEngine::~OnnxRuntimeEngine() = default;
OnnxRuntimeEngine::OnnxRuntimeEngine(OnnxRuntimeEngine&&) noexcept = default;
OnnxRuntimeEngine& OnnxRuntimeEngine::operator=(OnnxRuntimeEngine&&) noexcept = default;

std::vector<cv::Mat> OnnxRuntimeEngine::run(const cv::Mat& blob) {
  if (!blob.isContinuous() || blob.depth() != CV_32F) {
    throw std::runtime_error(msg::kOrtRunFailed + session->modelPath + msg::kOrtBlobNotFloat);
  }
  std::vector<std::int64_t> shape;
  for (int i = 0; i < blob.dims; ++i) shape.push_back(blob.size[i]);
  try {
    // The tensor borrows the blob's memory: no copy of the input.
    Ort::Value input = Ort::Value::CreateTensor<float>(session->memory, const_cast<float*>(blob.ptr<float>()),
                                                       blob.total(), shape.data(), shape.size());
    const char* inputName = session->inputNames.front().c_str();
    std::vector<Ort::Value> values =
        session->session.Run(Ort::RunOptions{nullptr}, &inputName, &input, 1, session->outputNamePointers.data(),
                             session->outputNamePointers.size());
    std::vector<cv::Mat> outputs;
    outputs.reserve(values.size());
    for (const Ort::Value& value : values) outputs.push_back(toMat(value));
    return outputs;
  } catch (const Ort::Exception& e) {
    throw std::runtime_error(msg::kOrtRunFailed + session->modelPath + ": " + e.what());
  }
}

const std::vector<std::string>& OnnxRuntimeEngine::inputNames() const { return session->inputNames; }
const std::vector<std::string>& OnnxRuntimeEngine::outputNames() const { return session->outputNames; }

std::vector<std::int64_t> OnnxRuntimeEngine::inputShape(std::size_t index) const {
  return session->session.GetInputTypeInfo(index).GetTensorTypeAndShapeInfo().GetShape();
}

std::string OnnxRuntimeEngine::version() { return Ort::GetVersionString(); }

}  // namespace features
