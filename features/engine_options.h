// Which inference engine a FeatureExtractor runs its network with, and how
// many threads it may use. Plain values; safe on any thread.
//
// Both engines take the same input blob (makeInputBlob, extraction_steps.h)
// and give the network's outputs in the model's declared order, each in
// memory order, so the vectors agree to within float rounding.
#pragma once

#include <optional>
#include <string>

namespace features {

enum class Engine {
  OpenCv,       // OpenCV's dnn module (the default)
  OnnxRuntime,  // ONNX Runtime's CPU execution provider
};

struct EngineOptions {
  Engine engine = Engine::OpenCv;
  // Intra-op threads of ONNX Runtime; 0 leaves the library's own choice.
  // (OpenCV's thread count is process-wide: cv::setNumThreads.)
  int threads = 0;
};

// The name used on command lines: "opencv" or "onnxruntime".
const char* engineName(Engine engine);

// The engine called `name` ("opencv", "onnxruntime"); nothing for any other
// text (case-sensitive).
std::optional<Engine> engineFromName(const std::string& name);

// The accepted names, for usage texts: "opencv|onnxruntime".
const char* engineNames();

// The line a program prints about the engine in use, without a line feed:
// "Inference engine: onnxruntime 1.30.0, intra-op threads: N" (or "library
// default" for 0 threads). Empty for OpenCV, whose runs print what they
// always printed (its thread count is in the environment report).
std::string engineLine(const EngineOptions& options);

}  // namespace features
