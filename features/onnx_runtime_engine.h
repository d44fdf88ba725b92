// OnnxRuntimeEngine runs one ONNX network with ONNX Runtime (CPU execution
// provider) on input blobs made by makeInputBlob (extraction_steps.h). It owns
// the runtime session; the process-wide runtime environment is shared by all
// engines and lives as long as one of them. Not copyable (movable). run() may
// be called from one thread at a time per engine.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace features {

// How the intra-op work of a session is spread over threads.
struct OnnxRuntimeThreading {
  // Intra-op threads of the session's own pool; with `sharedPool`, the size
  // of the one pool all sessions share. 0 leaves the runtime's own default.
  int intraOpThreads = 0;
  // Idle intra-op threads spin rather than sleep.
  bool spinning = false;
  // The session runs on the process's one global intra-op pool (the
  // runtime's global thread pools) instead of a pool of its own.
  bool sharedPool = false;
};

class OnnxRuntimeEngine {
 public:
  // Loads the network at `modelPath`. `intraOpThreads` > 0 sets the runtime's
  // intra-op thread count; 0 leaves its own default. Throws
  // std::runtime_error "ONNX Runtime cannot load the network <path>: <the
  // runtime's text>" when the file is missing or is no network the runtime
  // can run, and when the network has no float input or output.
  // `spinning`: idle intra-op threads spin rather than sleep.
  OnnxRuntimeEngine(const std::string& modelPath, int intraOpThreads = 0, bool spinning = false);
  // As above, with `threading`. A shared pool is made with the first session
  // that asks for one and kept while sessions live; asking for a shared pool
  // of another size or spinning while sessions of the first live throws
  // std::runtime_error "ONNX Runtime cannot load the network <path>: ...".
  OnnxRuntimeEngine(const std::string& modelPath, const OnnxRuntimeThreading& threading);
  ~OnnxRuntimeEngine();
  OnnxRuntimeEngine(const OnnxRuntimeEngine&) = delete;
  OnnxRuntimeEngine& operator=(const OnnxRuntimeEngine&) = delete;
  OnnxRuntimeEngine(OnnxRuntimeEngine&&) noexcept;
  OnnxRuntimeEngine& operator=(OnnxRuntimeEngine&&) noexcept;

  // Runs the network with `blob` (continuous 32-bit floats, e.g. 1x3x640x640)
  // as its first input. Returns one 32-bit float matrix per output, in the
  // model's declared order, with the output's shape (a scalar becomes one
  // element). The blob is only read during the call. Throws std::runtime_error
  // "ONNX Runtime failed on the network <path>: <text>" when the run fails.
  std::vector<cv::Mat> run(const cv::Mat& blob);

  // The model's input and output names, in declared order.
  const std::vector<std::string>& inputNames() const;
  const std::vector<std::string>& outputNames() const;
  // The declared shape of input `index` (-1 for a dimension left open).
  std::vector<std::int64_t> inputShape(std::size_t index = 0) const;

  // The runtime's version, e.g. "1.30.0".
  static std::string version();

 private:
  struct Session;
  std::unique_ptr<Session> session;
};

}  // namespace features
