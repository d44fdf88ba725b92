#include "features/engine_options.h"

#include <opencv2/core.hpp>

#include <algorithm>

#include "common/messages.h"
#include "features/onnx_runtime_engine.h"

namespace features {

const char* engineName(Engine engine) { return engine == Engine::OnnxRuntime ? "onnxruntime" : "opencv"; }

std::optional<Engine> engineFromName(const std::string& name) {
  for (Engine engine : {Engine::OpenCv, Engine::OnnxRuntime}) {
    if (name == engineName(engine)) return engine;
  }
  return std::nullopt;
}

const char* engineNames() { return "opencv|onnxruntime"; }

std::string engineLine(const EngineOptions& options) {
  if (options.engine != Engine::OnnxRuntime) return {};
  return std::string(msg::kEngineLinePrefix) + engineName(options.engine) + " " + OnnxRuntimeEngine::version() +
         msg::kEngineThreads + (options.threads > 0 ? std::to_string(options.threads) : msg::kEngineThreadsDefault);
}

StreamPlan planStreams(const EngineOptions& options, int allowedCpus) {
  StreamPlan plan;
  plan.allowedCpus = std::max(1, allowedCpus);
  plan.batch = std::max(1, options.batch);
  plan.streamsGiven = options.streams > 0;
  // Rule (index-bench figures, docs/figures/streams.md): on a batch-1
  // convolution network a second intra-op thread gains less than a second
  // instance, and instances of one thread each did best with nearly every
  // allowed processor, one in eight (rounded down) left to the decode
  // threads (the streams decode too when those fall behind): on 2, 5 and 15
  // processors, with both engines and on both the generated and the real
  // network.
  const int share = plan.allowedCpus - plan.allowedCpus / 8;
  if (options.streams > 0) {
    plan.streams = options.streams;
    plan.threads = options.threads > 0 ? options.threads : std::max(1, plan.allowedCpus / plan.streams);
  } else if (options.threads > 0) {
    plan.threads = options.threads;
    plan.streams = std::max(1, share / plan.threads);
  } else {
    plan.streams = share;
    plan.threads = 1;
  }
  // OpenCV's pool is process-wide and serves every OpenCV instance: --threads,
  // when given, is its size (as with one stream), for either engine; without
  // it an OpenCV run with several streams gets a pool of one stream's
  // threads (a larger pool was no faster, one of all processors slowest).
  if (options.threads > 0) {
    plan.openCvThreads = options.threads;
  } else if (options.engine == Engine::OpenCv && plan.streams > 1) {
    plan.openCvThreads = plan.threads;
  }
  return plan;
}

std::string engineLine(const EngineOptions& options, const StreamPlan& plan, bool announce) {
  if (options.engine != Engine::OnnxRuntime && !announce) return {};
  const std::string version =
      options.engine == Engine::OnnxRuntime ? OnnxRuntimeEngine::version() : std::string(CV_VERSION);
  std::string line = std::string(msg::kEngineLinePrefix) + engineName(options.engine) + " " + version + ", " +
                     std::to_string(plan.streams) + (plan.streams == 1 ? msg::kEngineStream : msg::kEngineStreams) +
                     std::to_string(plan.threads) + (plan.threads == 1 ? msg::kEngineThread : msg::kEngineThreadsEach);
  if (plan.batch > 1) line += msg::kEngineBatch + std::to_string(plan.batch);
  return line + ", " + std::to_string(plan.allowedCpus) +
                (plan.allowedCpus == 1 ? msg::kEngineCpuAllowed : msg::kEngineCpusAllowed);
}

}  // namespace features
