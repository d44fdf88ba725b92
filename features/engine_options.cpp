#include "features/engine_options.h"

namespace features {

const char* engineName(Engine engine) { return engine == Engine::OnnxRuntime ? "onnxruntime" : "opencv"; }

std::optional<Engine> engineFromName(const std::string& name) {
  for (Engine engine : {Engine::OpenCv, Engine::OnnxRuntime}) {
    if (name == engineName(engine)) return engine;
  }
  return std::nullopt;
}

const char* engineNames() { return "opencv|onnxruntime"; }

}  // namespace features
