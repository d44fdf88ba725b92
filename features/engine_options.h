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
  // Intra-op threads of ONNX Runtime, per network instance; 0 leaves the
  // library's own choice, or, for a run that plans its streams
  // (planStreams), the plan's. (OpenCV's thread count is process-wide:
  // cv::setNumThreads.)
  int threads = 0;
  // Network instances that run side by side while a gallery is indexed;
  // 0: as many as planStreams picks for the allowed processors.
  int streams = 0;
  // Images per forward pass (more than 1 needs a network whose batch size
  // is dynamic).
  int batch = 1;
  // ONNX Runtime's idle intra-op threads spin instead of sleeping (off: the
  // measured faster choice, docs/figures/streams.md; for benches).
  bool spinning = false;
  // ONNX Runtime's instances share one process-wide intra-op pool of
  // streams x threads threads instead of each having a pool of `threads`
  // (off: the measured faster choice, docs/figures/streams.md; for benches).
  bool sharedPool = false;
};

// What an indexing run uses: `streams` network instances with `threads`
// threads each, on `allowedCpus` processors, `batch` images per pass.
struct StreamPlan {
  int streams = 1;
  int threads = 1;
  int batch = 1;
  int allowedCpus = 1;
  // The stream count was given (--streams): refused rather than lowered
  // when it does not fit in memory.
  bool streamsGiven = false;
  // The count for cv::setNumThreads (process-wide): OpenCV's instances
  // share one pool. 0: leave OpenCV's own count.
  int openCvThreads = 0;
};

// The streams and threads for `options` on `allowedCpus` processors; values
// given (above 0) are kept, the others chosen: with nothing given, the
// allowed processors less one in eight (rounded down), of one thread each; with
// only `threads`, as many streams of them as fit in that share (at least
// one); with only `streams`, the allowed processors shared out among them
// (see the rule in the .cpp, from index-bench figures).
StreamPlan planStreams(const EngineOptions& options, int allowedCpus);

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

// The line of an indexing run with `plan`: "Inference engine: onnxruntime
// 1.30.0, 7 streams x 2 threads, 15 CPUs allowed" (", batch B" added for a
// batch above 1). For OpenCV ("opencv 4.6.0, ...") only when `announce`
// (streams or batch asked for): otherwise empty, so the run with no options
// prints what it always printed.
std::string engineLine(const EngineOptions& options, const StreamPlan& plan, bool announce);

}  // namespace features
