#include "features/engine_options.h"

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

}  // namespace features
