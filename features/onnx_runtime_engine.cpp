#include "features/onnx_runtime_engine.h"

#include <onnxruntime_cxx_api.h>

#include <stdexcept>

#include "common/messages.h"

namespace features {

namespace {

// One runtime environment for the whole process, made on first use. The
// runtime's own log is kept quiet: its errors reach the caller as exceptions
// (and from there the program's own messages), its warnings are about graph
// rewriting and would bury the program's lines.
Ort::Env& runtimeEnvironment() {
  static Ort::Env environment(ORT_LOGGING_LEVEL_FATAL, "image-retrieval");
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
  Ort::Session session{nullptr};
  std::vector<std::string> inputNames;
  std::vector<std::string> outputNames;
  std::vector<const char*> outputNamePointers;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
};

OnnxRuntimeEngine::OnnxRuntimeEngine(const std::string& modelPath, int intraOpThreads, bool spinning)
    : session(std::make_unique<Session>()) {
  session->modelPath = modelPath;
  try {
    Ort::SessionOptions options;
    if (intraOpThreads > 0) options.SetIntraOpNumThreads(intraOpThreads);
    // Idle intra-op threads sleep instead of spinning: while the gallery is
    // decoded ahead, spinning threads take the cores the decoders need
    // (index-bench: about 1.3 to 1.8 times the images per second at 15
    // threads with prefetch).
    options.AddConfigEntry("session.intra_op.allow_spinning", spinning ? "1" : "0");
    session->session = Ort::Session(runtimeEnvironment(), modelPath.c_str(), options);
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
