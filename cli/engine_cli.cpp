/*
 * Registers shared options on a CLI11 app, each bound by reference to a variable of the caller.
 * The parse writes into those variables later, so they must outlive it, and an option that is not
 * given leaves its variable alone. The group set on an option decides the heading helpText prints
 * it under.
 */
#include "cli/engine_cli.h"

#include "cli/program_cli.h"
#include "features/engine_options.h"
#include "machine/machine_limits.h"

namespace cli {

void addEngineOptions(CLI::App& app, std::string& engineName, int& threads) {
  using features::Engine;
  // The default is captured here, so `engineName` must hold it before this call.
  app.add_option("--engine", engineName, std::string("Inference engine: ") + features::engineNames())
      ->check(oneOf({features::engineName(Engine::OpenCv), features::engineName(Engine::OnnxRuntime)}))
      ->capture_default_str()
      ->group(group::kEngine);
  // No default is captured: the caller's 0 lies outside the accepted 1 to 1024, so it can still
  // mean "not given" after the parse.
  app.add_option("--threads", threads,
                 "Inference threads of each stream: OpenCV's pool (shared by its streams) and ONNX Runtime's "
                 "intra-op threads (default: the allowed processors shared out among the streams)")
      ->check(integerIn(1, 1024))
      ->group(group::kEngine);
}

void addPrefetchOptions(CLI::App& app, int& prefetch, int& decodeThreads) {
  // Here 0 is a real choice, so "not given" needs a value below the range, such as -1.
  app.add_option("--prefetch", prefetch,
                 "Gallery images read and prepared ahead of the network, 0 for none; refused when it does not fit "
                 "in half the memory left (default: twice the decode threads, lowered to fit)")
      ->check(integerIn(0, 1024))
      ->group(group::kIndexing);
  app.add_option("--decode-threads", decodeThreads,
                 "Threads that read and prepare gallery images ahead (default: a quarter of the allowed processors, at "
                 "least 1)")
      ->check(integerIn(1, 1024))
      ->group(group::kIndexing);
}

void addStreamOptions(CLI::App& app, int& streams, int& batch) {
  // The upper limit is worked out when the option is added: 8 allowed processors give 32.
  app.add_option("--streams", streams,
                 "Network instances that index side by side, each with --threads threads; 1 runs one instance "
                 "(default: the allowed processors less one in eight, rounded down, one thread each)")
      ->check(integerIn(1, 4LL * machine::allowedCpus()))
      ->group(group::kEngine);
  app.add_option("--batch", batch,
                 "Images per forward pass of each stream; above 1 needs a network with a dynamic batch size")
      ->check(integerIn(1, 1024))
      ->capture_default_str()
      ->group(group::kEngine);
}

}  // namespace cli
