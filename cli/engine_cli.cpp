#include "cli/engine_cli.h"

#include "cli/program_cli.h"
#include "features/engine_options.h"

namespace cli {

void addEngineOptions(CLI::App& app, std::string& engineName, int& threads) {
  using features::Engine;
  app.add_option("--engine", engineName, std::string("Inference engine: ") + features::engineNames())
      ->check(oneOf({features::engineName(Engine::OpenCv), features::engineName(Engine::OnnxRuntime)}))
      ->capture_default_str()
      ->group(group::kEngine);
  app.add_option("--threads", threads,
                 "Threads for OpenCV and for ONNX Runtime's inference (default: each library's own)")
      ->check(integerIn(1, 1024))
      ->group(group::kEngine);
}

void addPrefetchOptions(CLI::App& app, int& prefetch, int& decodeThreads) {
  app.add_option("--prefetch", prefetch,
                 "Gallery images read and prepared ahead of the network, 0 for none (default: twice the decode "
                 "threads)")
      ->check(integerIn(0, 1024))
      ->group(group::kIndexing);
  app.add_option("--decode-threads", decodeThreads,
                 "Threads that read and prepare gallery images ahead (default: a quarter of the cores, at least 1)")
      ->check(integerIn(1, 1024))
      ->group(group::kIndexing);
}

}  // namespace cli
